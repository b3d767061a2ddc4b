// Shares beyond one recipient and one link, end to end with the real app and real
// browsers: a passphrase (wrong, then right, on both paths, in Chromium and
// Firefox); a link for anyone, served to three browsers at once while one of them
// is killed; a line and a limit of downloads; a limit of time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { finishShare, launchApp, waitFor } from './lib/app.mjs';
import { CHROMIUM_ARGS, launchRecipient, receivedOutcome, submitPassphrase } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-recipients-'));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const file = path.join(work, 'Vertrag.pdf');
const big = path.join(work, 'Jahresbericht.mkv');
const PASSPHRASE = 'Crème brûlée at nine';
const WRONG_PASSPHRASE = 'That passphrase does not open these files. Check it with the sender and try again.';
const LINK_MISMATCH =
  'This link does not match the share: part of it is missing or mistyped. Copy the whole link again, or ask the sender for a new one.';
const report = [];
// Both ends' passphrase views are saved here when asked, for docs/.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;

let server;
let app;
const recipients = {};

before(async () => {
  writeFileSync(file, randomBytes(2 * 1024 * 1024 + 5));
  writeFileSync(big, randomBytes(160 * 1024 * 1024 + 7));
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  recipients.chromium = await launchRecipient('chromium');
  recipients.firefox = await launchRecipient('firefox');
});

after(async () => {
  for (const recipient of Object.values(recipients)) await recipient.close();
  if (process.env.FERRYHOLD_APP_LOG) writeFileSync(process.env.FERRYHOLD_APP_LOG, app?.stderr ?? '');
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
  if (report.length) console.log(report.join('\n'));
});

/** The app's window into docs/ when screenshots are asked for. */
async function shot(name) {
  if (!SHOTS) return;
  const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
  writeFileSync(path.join(SHOTS, `${name}.png`), Buffer.from(data, 'base64'));
}

/** Types the passphrase into the drop zone's field, shares the file, and returns the link with the query. */
async function share(passphrase, query) {
  await app.setPassphrase(passphrase);
  const url = new URL(await app.share([file]));
  url.search = query;
  return url.href;
}

// What one guess costs in this engine: PBKDF2 with the page's rounds (PASSPHRASE_ITERATIONS).
const ROUNDS = 600_000;
const derivationMs = (page) =>
  page.evaluate(async (iterations) => {
    const secret = await crypto.subtle.importKey('raw', new TextEncoder().encode('a guess'), 'PBKDF2', false, ['deriveBits']);
    const started = performance.now();
    await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: new Uint8Array(32), iterations }, secret, 256);
    return Math.round(performance.now() - started);
  }, ROUNDS);

async function typePassphrase(page, passphrase) {
  await page.waitForSelector('#passphrase:not([hidden])', { timeout: 20_000 });
  await submitPassphrase(page, passphrase);
}

for (const [engine, relay] of [
  ['chromium', false],
  ['chromium', true],
  ['firefox', false],
  ['firefox', true],
]) {
  const over = relay ? 'the relay' : 'the direct path';
  test(`${engine} over ${over}: the page asks for the passphrase, refuses a wrong one, and the right one opens the file`, async () => {
    const link = await share(PASSPHRASE, relay ? '?relay' : '');
    assert.match(link, /#[A-Za-z0-9_-]{43},[0-9a-f]{8},RP$/);
    assert.equal(
      await app.text('.passphrase-note'),
      'Recipients need the passphrase too: send it another way.',
    );
    const shots = SHOTS && engine === 'chromium' && !relay;
    if (shots) await shot('waiting-passphrase');
    const { page, text, downloaded, close } = await recipients[engine].open(link, shots ? { viewport: { width: 390, height: 844 } } : {});
    if (!relay) report.push(`${engine}: one passphrase derivation takes ${await derivationMs(page)} ms`);
    await typePassphrase(page, 'creme brulee at nine');
    await page.waitForSelector('#passphrase-error:not([hidden])', { timeout: 30_000 });
    if (shots) await page.screenshot({ path: path.join(SHOTS, 'receive-passphrase-phone.png') });
    assert.equal(await text('#passphrase-error'), WRONG_PASSPHRASE);
    assert.equal(await text('#status'), 'Enter the passphrase the sender gave you.');
    // The sender's window still waits for its recipient: a wrong guess costs it nothing.
    assert.match(await app.text('.share-status'), /Waiting for recipient/);

    // Typed again as a person might: decomposed accents, a space at the end.
    const started = Date.now();
    await typePassphrase(page, `${PASSPHRASE.normalize('NFD')} `);
    await page.waitForSelector('#offer:not([hidden])', { timeout: 30_000 });
    report.push(`${engine} over ${over}: passphrase to the offer in ${Date.now() - started} ms`);
    assert.match(await text('#route'), relay ? /through the relay/ : /straight from the sender/);
    await page.click('#save-download');
    assert.deepEqual(await receivedOutcome(page), { saved: ['Vertrag.pdf'] });
    const [download] = await downloaded(1);
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(file)));
    await finishShare(app);
    await close();
  });
}

test('a passphrase share opened by a page that ignores the passphrase gets nothing: the link alone does not match', async () => {
  const link = await share(PASSPHRASE, '');
  // The same link with the flag of a share without a passphrase: the key alone.
  const { page, close } = await recipients.chromium.open(link.replace(/,RP$/, ',R'));
  assert.deepEqual(await receivedOutcome(page), { error: LINK_MISMATCH });
  assert.match(await app.text('.share-status'), /Waiting for recipient/);
  await close();
  await app.evaluate(`document.querySelector('.share-panel .btn-text').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
});

test('the next share starts without the passphrase, its link is as it always was, and the page asks for none', async () => {
  assert.equal(await app.evaluate(`document.querySelector('#share-passphrase').value`), '');
  const url = new URL(await app.share([file]));
  const link = url.href;
  assert.match(link, /,R$/);
  assert.equal(await app.text('.passphrase-note'), null);
  const { page, close } = await recipients.chromium.open(link);
  await page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
  assert.equal(await page.evaluate(() => document.querySelector('#passphrase').hidden), true);
  await page.click('#save-download');
  assert.deepEqual(await receivedOutcome(page), { saved: ['Vertrag.pdf'] });
  await finishShare(app);
  await close();
});

// ---- a link for anyone ----

const ENDED_BY = (limit) => `This share has ended: it was limited to ${limit}.`;
const rowsOf = () =>
  app.evaluate(`[...document.querySelectorAll('.recipient')].map((row) => ({
    name: row.querySelector('.recipient-name').textContent,
    route: row.querySelector('.recipient-route')?.textContent ?? null,
    percent: Number(row.querySelector('.recipient-percent').textContent.replace('%', '')),
    state: row.querySelector('.recipient-state').textContent,
  }))`);

/** Shares `paths` for anyone with the link, with the limits given by their select values. */
async function shareWithAnyone(paths, { downloads = '0', expiry = '0' } = {}) {
  await app.choose('#share-recipients', 'anyone');
  await app.choose('#share-downloads', downloads);
  await app.choose('#share-expiry', expiry);
  return app.share(paths);
}

async function backToDropZone() {
  await app.evaluate(`document.querySelector('.ended-panel .btn-primary').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
  await app.choose('#share-recipients', 'one');
  await app.choose('#share-expiry', '0');
}

test('three recipients at once, two Chromium (one on the relay) and Firefox: one is killed mid-transfer, the others receive the file byte-identical', async () => {
  const link = await shareWithAnyone([big]);
  assert.equal((await app.text('.share-status')).trim(), 'Waiting for recipients');
  // The one to be killed runs in a browser of its own, marked so that it can be found.
  const { chromium } = (await import('./lib/app.mjs')).requireFromPage('playwright-core');
  const doomed = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, '--ferryhold-doomed'] });
  const doomedPage = await (await doomed.newContext({ acceptDownloads: true })).newPage();
  await doomedPage.goto(link);
  const relayed = await recipients.chromium.open(`${link.replace('#', '?relay#')}`);
  // On a fast machine the relay carries the whole file before the other two are a few
  // per cent in: its page is made as slow as a phone's, so that all three are under way together.
  await (await relayed.page.context().newCDPSession(relayed.page)).send('Emulation.setCPUThrottlingRate', { rate: 10 });
  const firefox = await recipients.firefox.open(link);
  const started = Date.now();
  for (const page of [doomedPage, relayed.page, firefox.page]) {
    await page.waitForSelector('#offer:not([hidden])', { timeout: 30_000 });
    await page.click('#save-download');
  }
  await waitFor(async () => {
    const rows = await rowsOf();
    return rows.length === 3 && rows.every((row) => row.state === 'Receiving' && row.percent >= 3) && rows;
  }, 'all three receiving', 60_000);
  assert.deepEqual((await rowsOf()).map((row) => row.route).sort(), ['direct', 'direct', 'relay']);
  await shot('recipients');
  assert.match(await app.text('.recipients-count'), /^3 receiving$/);
  execFileSync('pkill', ['-KILL', '-f', '--', '--ferryhold-doomed']);
  await doomed.close().catch(() => {});

  for (const { page, downloaded } of [relayed, firefox]) {
    assert.deepEqual(await receivedOutcome(page), { saved: ['Jahresbericht.mkv'] });
    const [download] = await downloaded(1);
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(big)));
  }
  const seconds = (Date.now() - started) / 1000;
  report.push(`three recipients at once: ${((2 * 160) / seconds).toFixed(0)} MB/s received together by the two that finished (${seconds.toFixed(1)} s)`);
  // The killed one is waited for a while, as a lost recipient always is; the others are done.
  const rows = await waitFor(async () => {
    const now = await rowsOf();
    return now.filter((row) => row.state === 'Received').length === 2 && now.some((row) => /Connection lost/.test(row.state)) && now;
  }, 'two received and one lost', 60_000);
  assert.equal(rows.length, 3);
  assert.match(await app.text('.recipients-count'), /^2 received$/);
  await app.evaluate(`document.querySelector('.end-share').click()`);
  await waitFor(() => app.text('.ended-title'), 'the share to end');
  assert.equal(await app.text('.ended-summary'), 'Sent to 2 recipients');
  assert.equal(await app.text('.ended-reason'), null);
  await relayed.close();
  await firefox.close();
  await backToDropZone();
});

test('a limit of two downloads: a third recipient waits in line, then hears on both ends that the share ended', async () => {
  const link = await shareWithAnyone([file], { downloads: '2' });
  const first = await recipients.chromium.open(link);
  const second = await recipients.firefox.open(link.replace('#', '?relay#'));
  for (const { page } of [first, second]) await page.waitForSelector('#offer:not([hidden])', { timeout: 30_000 });
  // Both places the limit allows are taken (their users are choosing where to save).
  const third = await recipients.chromium.open(link);
  await waitFor(async () => /^Waiting in line/.test((await third.text('#status')) ?? ''), 'the third page to wait in line', 30_000);
  assert.equal(
    await third.text('#status'),
    'Waiting in line: the sender is serving other recipients first. Your download starts by itself.',
  );
  assert.match(await app.text('.recipients-count'), /^2 receiving · 1 in line$/);
  for (const { page } of [first, second]) await page.click('#save-download');
  for (const { page, downloaded } of [first, second]) {
    assert.deepEqual(await receivedOutcome(page), { saved: ['Vertrag.pdf'] });
    const [download] = await downloaded(1);
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(file)));
  }
  assert.deepEqual(await receivedOutcome(third.page), { error: ENDED_BY('2 downloads') });
  await waitFor(() => app.text('.ended-title'), 'the share to end');
  assert.equal(await app.text('.ended-summary'), 'Sent to 2 recipients');
  assert.equal(await app.text('.ended-reason'), ENDED_BY('2 downloads'));
  await shot('share-ended');
  // A page opened after the end is told the same by the sender, which still listens.
  const late = await recipients.firefox.open(link);
  assert.deepEqual(await receivedOutcome(late.page), { error: ENDED_BY('2 downloads') });
  for (const each of [first, second, third, late]) await each.close();
  await backToDropZone();
});

test('a limit of time: a share nobody opened in time ends, and a page opened after it says so', async () => {
  // The tests' builds offer a limit of 6 seconds besides the real ones.
  await app.choose('#share-expiry', '6');
  const link = await app.share([file]);
  await waitFor(() => app.text('.ended-title'), 'the share to end on time', 30_000);
  assert.equal(await app.text('.ended-reason'), ENDED_BY('6 seconds'));
  assert.equal(await app.text('.ended-summary'), 'Nobody received the files');
  const late = await recipients.chromium.open(link);
  assert.deepEqual(await receivedOutcome(late.page), { error: ENDED_BY('6 seconds') });
  await late.close();
  await backToDropZone();
});
