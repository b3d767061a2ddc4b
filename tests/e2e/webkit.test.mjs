// Recipients without WebRTC, end to end: WebKitGTK (the engine Safari uses; this
// build has no WebRTC at all) driven through WebKit's WebDriver, and Firefox with
// WebRTC switched off by preference. The page asks for the relay at once, the
// real app takes it, and every file saved is compared by SHA-256; a zip is
// unpacked with unzip(1). WebKit also sends a file to a request ("Receive files…"). No peer connection is made, so loopback is enough.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { finishShare, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipient, receivedOutcome, submitPassphrase } from './lib/browser.mjs';
import { writeRandomTree } from './lib/files.mjs';
import { startServer } from './lib/server.mjs';
import { launchWebKit } from './lib/webkit.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-webkit-test-'));
// The page's states are saved here when asked, for docs/.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;
const MiB = 1024 * 1024;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const RELAY_ROUTE = 'Coming through the relay server, still end-to-end encrypted: the server cannot read it.';
const RELAY_FOOTER = 'End-to-end encrypted • Through the relay';

let server;
let app;
let webkit;
const appLog = [];
const single = path.join(work, 'film.mov');
const folder = path.join(work, 'Fotos 2026');
const folderFiles = [];

before(async () => {
  writeFileSync(single, randomBytes(20 * MiB + 5));
  folderFiles.push(
    ...writeRandomTree(folder, [
      ['Straße/Ünïcödé 日本.jpg', 300_000],
      ['Straße/tief/ñ.bin', 2_500_000],
      ['leer.txt', 0],
      ['zuerst.txt', 12],
    ]),
  );
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  await app.client.Runtime.consoleAPICalled(({ args }) => appLog.push(args.map((a) => a.value ?? a.description ?? '').join(' ')));
  webkit = await launchWebKit();
});

after(async () => {
  await webkit?.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

const outcome = receivedOutcome;

/** What the sender's window says of the route while the recipient is connected. */
async function appRoute() {
  return waitFor(async () => {
    const [line, footer] = await Promise.all([app.text('.transfer-route'), app.text('.footer p')]);
    return line && { line, footer };
  }, "the route in the app's window");
}

test('WebKit without WebRTC: one file over the relay, streamed to disk, byte-identical; both ends name the relay', async () => {
  const link = await app.share([single]);
  const { page, text, downloaded, close } = await webkit.open(link, { width: 1024, height: 800 });
  try {
    assert.equal(await page.evaluate(() => typeof RTCPeerConnection), 'undefined', 'this WebKit has no WebRTC');
    await page.waitForSelector('#offer:not([hidden])');
    assert.equal(await text('#route'), RELAY_ROUTE);
    assert.equal(await text('#footer'), RELAY_FOOTER);
    assert.deepEqual(await appRoute(), {
      line: 'Through the relay server, still end-to-end encrypted: the server cannot read it',
      footer: RELAY_FOOTER,
    });
    assert.ok(appLog.some((line) => line.includes('Relay asked for without an offer')), 'the app took a request with no offer');
    assert.equal(await text('#save-download'), 'Download');
    await page.click('#save-download');
    assert.deepEqual(await outcome(page), { saved: ['film.mov'] });
    const [download] = await downloaded(1);
    assert.equal(download.name, 'film.mov');
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(single)));
    if (SHOTS) writeFileSync(path.join(SHOTS, 'receive-done-webkit-desktop.png'), await page.screenshot());
    await finishShare(app);
  } finally {
    await close();
  }
});

test("WebKit without WebRTC, in a phone's width: a dropped folder as one zip over the relay, every file byte-identical", async () => {
  const link = await app.share([folder], { drop: true });
  const { page, text, downloaded, close } = await webkit.open(link, { width: 360, height: 740 });
  try {
    // MiniBrowser's window is no narrower than about 450 px; the page must fit it without sideways scrolling.
    const { width } = await page.rect();
    assert.ok(width < 500, `window ${width} px wide`);
    await page.waitForSelector('#offer:not([hidden])');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'no sideways scrolling');
    assert.equal(await text('#save-download'), 'Download as zip');
    if (SHOTS) writeFileSync(path.join(SHOTS, 'receive-offer-webkit-phone.png'), await page.screenshot());
    await page.click('#save-download');
    const result = await outcome(page);
    assert.equal(result.error, undefined);
    const [zip] = await downloaded(1);
    assert.equal(zip.name, 'Fotos 2026.zip');
    const unpacked = path.join(work, 'unpacked');
    rmSync(unpacked, { recursive: true, force: true });
    execFileSync('unzip', ['-q', zip.file, '-d', unpacked]);
    for (const file of folderFiles) {
      const relative = path.relative(work, file);
      assert.equal(sha256(readFileSync(path.join(unpacked, relative))), sha256(readFileSync(file)), relative);
    }
    assert.equal(await text('#status'), '4 files received.');
    assert.equal(await text('#footer'), RELAY_FOOTER);
    if (SHOTS) writeFileSync(path.join(SHOTS, 'receive-done-webkit-phone.png'), await page.screenshot());
    await finishShare(app);
  } finally {
    await close();
  }
});

test('WebKit: a link whose share has ended says so in the page\'s words', async () => {
  const link = await app.share([single]);
  await app.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Cancel').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
  const { text, close } = await webkit.open(link, { width: 1024, height: 800 });
  try {
    const shown = await waitFor(async () => {
      const status = await text('#status');
      return status !== 'Connecting to the sender…' && status !== 'Connecting…' && status;
    }, 'the page to give up', 30_000);
    assert.equal(shown, 'This share has ended: the sender cancelled it or closed Ferryhold. Ask them to share the files again.');
  } finally {
    await close();
  }
});

// Without WebRTC the page asks for the relay with no offer: a wrong passphrase must
// be told as such there too, not left unanswered.
test('WebKit without WebRTC: a wrong passphrase is told as such, and the right one opens the file over the relay', async () => {
  await app.setPassphrase('vier zufällige Wörter hier');
  const link = await app.share([single]);
  const { page, text, downloaded, close } = await webkit.open(link, { width: 1024, height: 800 });
  const type = (words) => submitPassphrase(page, words);
  try {
    await page.waitForSelector('#passphrase:not([hidden])');
    await type('vier zufällige worter hier');
    await page.waitForSelector('#passphrase-error:not([hidden])', 30_000);
    assert.equal(await text('#passphrase-error'), 'That passphrase does not open these files. Check it with the sender and try again.');
    await type('vier zufällige Wörter hier');
    await page.waitForSelector('#offer:not([hidden])', 30_000);
    assert.equal(await text('#route'), RELAY_ROUTE);
    await page.click('#save-download');
    assert.deepEqual(await outcome(page), { saved: ['film.mov'] });
    const [download] = await downloaded(1);
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(single)));
    await finishShare(app);
  } finally {
    await close();
  }
});

test('Firefox with WebRTC switched off takes the same way: one file over the relay, byte-identical', async () => {
  const firefox = await launchRecipient('firefox', { prefs: { 'media.peerconnection.enabled': false } });
  try {
    const link = await app.share([single]);
    const { page, text, downloaded, close } = await firefox.open(link);
    assert.equal(await page.evaluate(() => typeof RTCPeerConnection), 'undefined', 'WebRTC is switched off');
    await page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
    assert.equal(await text('#route'), RELAY_ROUTE);
    assert.equal(await text('#footer'), RELAY_FOOTER);
    await page.click('#save-download');
    assert.deepEqual(await outcome(page), { saved: ['film.mov'] });
    const [download] = await downloaded(1);
    assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(single)));
    await finishShare(app);
    await close();
  } finally {
    await firefox.close();
  }
});

test('WebKit without WebRTC sends a file to a request over the relay, byte-identical', async () => {
  const into = path.join(work, 'received-from-webkit');
  const { page, text, close } = await webkit.open(await app.openRequest(into), { width: 1024, height: 800 });
  try {
    await page.upload('#files-input', single);
    await page.waitForSelector('#send:not([disabled])');
    await page.click('#send');
    await waitFor(() => app.evaluate(`!!document.querySelector('.request-accept')`), 'the offer', 30_000);
    await app.evaluate(`document.querySelector('.request-accept').click()`);
    await waitFor(() => app.text('.request-saved'), 'the file saved', 120_000);
    assert.equal(await page.evaluate(() => window.__ferryholdSent.then(() => 'sent')), 'sent');
    assert.equal(await text('#route'), 'Going through the relay server, still end-to-end encrypted: the server cannot read it.');
    assert.equal(sha256(readFileSync(path.join(into, 'film.mov'))), sha256(readFileSync(single)));
    await app.evaluate(`document.querySelector('.request-close').click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
  } finally {
    await close();
  }
});
