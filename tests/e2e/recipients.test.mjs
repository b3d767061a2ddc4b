// A share with a passphrase, end to end: the real app shares with one set in its
// window, a real browser asks for it, a wrong one is refused in the page's words
// and may be tried again, the right one receives the file byte-identical; on the
// direct path and on the relay, in Chromium and Firefox.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { finishShare, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipient, receivedOutcome, submitPassphrase } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-recipients-'));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const file = path.join(work, 'Vertrag.pdf');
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
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  recipients.chromium = await launchRecipient('chromium');
  recipients.firefox = await launchRecipient('firefox');
});

after(async () => {
  for (const recipient of Object.values(recipients)) await recipient.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
  if (report.length) console.log(report.join('\n'));
});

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
    if (shots) {
      const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
      writeFileSync(path.join(SHOTS, 'waiting-passphrase.png'), Buffer.from(data, 'base64'));
    }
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
