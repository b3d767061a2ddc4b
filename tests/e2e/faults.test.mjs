// Faults in the middle of a transfer, on a real link: the app and the server in
// one network namespace, the recipient's Chromium in another, joined by a veth
// that nftables can cut. For each fault and path: what each end shows, and an
// upper bound on how long until it shows it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchApp, waitFor } from './lib/app.mjs';
import { launchRecipientBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const PEER_NS = process.env.FERRYHOLD_PEER_NS;
if (!PEER_NS) throw new Error('run through desktop.sh --peer');
const MiB = 1024 * 1024;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-faults-'));

// The receive page's texts, as the recipient reads them.
const PAGE = {
  senderGone: 'The sender closed the connection.',
  senderCancelled: 'The sender cancelled the transfer.',
  cancelled: 'Cancelled. Nothing more will be received.',
  serverLost: 'The connection to the server was lost. Check your network, then open the link again.',
  peerLost: 'The connection to the sender was lost. Check your network, then open the link again.',
  stalled: 'Nothing has arrived from the sender for 30 seconds. Check your network, then open the link again.',
  shareEnded: 'This share has ended: the sender cancelled it or closed Ferryhold. Ask them to share the files again.',
  busy: 'Someone else is already receiving this share. Ask the sender to share the files again for you.',
};

let server;
let forwarder;
let app;
let browser;

// The recipient's side reaches the server at 127.0.0.1:8787, as the built link
// says, through a forwarder in its own namespace, so its traffic crosses the veth.
function startForwarder() {
  return spawn('ip', ['netns', 'exec', PEER_NS, 'socat', 'TCP-LISTEN:8787,bind=127.0.0.1,fork,reuseaddr', 'TCP:10.77.0.1:8787'], {
    stdio: 'ignore',
  });
}

const startOurServer = () => startServer({ address: '0.0.0.0' });

function nft(...args) {
  execFileSync('ip', ['netns', 'exec', PEER_NS, 'nft', ...args]);
}
/** Drops every packet on the veth, both ways. */
function cutLink() {
  nft('add table inet fault');
  nft('add chain inet fault in { type filter hook input priority 0 ; policy accept ; }');
  nft('add chain inet fault out { type filter hook output priority 0 ; policy accept ; }');
  nft('add rule inet fault in iifname "v1" drop');
  nft('add rule inet fault out oifname "v1" drop');
}
function healLink() {
  nft('delete table inet fault');
}

function writeRandom(name, size) {
  const file = path.join(work, name);
  writeFileSync(file, '');
  for (let left = size; left > 0; left -= 8 * MiB) writeFileSync(file, randomBytes(Math.min(left, 8 * MiB)), { flag: 'a' });
  return file;
}

before(async () => {
  server = await startOurServer();
  forwarder = startForwarder();
  app = await launchApp();
  await app.invoke('window.show');
});

after(async () => {
  await browser?.close().catch(() => {});
  await app?.close();
  await server?.stop();
  forwarder?.kill();
  rmSync(work, { recursive: true, force: true });
});

/** Kills every Chromium process of the recipient's namespace at once, as a crash would. */
function killBrowser() {
  const pids = execFileSync('ip', ['netns', 'pids', PEER_NS], { encoding: 'utf8' }).split('\n').filter(Boolean);
  for (const pid of pids) {
    let name = '';
    try {
      name = readFileSync(`/proc/${pid}/comm`, 'utf8');
    } catch {
      continue;
    }
    if (name.startsWith('chrom')) process.kill(Number(pid), 'SIGKILL');
  }
  browser = undefined;
}

async function freshBrowser() {
  await browser?.close().catch(() => {});
  browser = await launchRecipientBrowser({ netns: PEER_NS });
}

/** The app's window as its user sees it: the panel and its text. */
function appView() {
  return app.evaluate(`(() => {
    const q = (s) => document.querySelector(s);
    if (q('.error-panel')) return { panel: 'error', text: q('.error-message').textContent };
    if (q('.success-panel')) return { panel: 'finished', text: q('.success-subtitle').textContent };
    if (q('.transfer-panel')) return { panel: 'transferring', text: q('.progress-text').textContent };
    if (q('.share-panel')) return { panel: 'waiting', text: q('.share-status').textContent.trim() };
    return { panel: 'idle', text: '' };
  })()`);
}

async function pageView(page) {
  return page.evaluate(() => {
    const status = document.querySelector('#status');
    return { kind: status.className, text: status.textContent };
  });
}

/** Shares the files and opens the link in the recipient's browser; resolves once the ring passes `percent`. */
async function startShare(files, { relay, percent = 5 }) {
  const url = new URL(await app.share(files));
  // Files kept whole and saved one by one, so that each can be compared.
  url.search = relay ? '?relay&save=memory' : '?save=memory';
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  await page.goto(url.href);
  await waitFor(async () => {
    const view = await appView();
    return view.panel === 'finished' || (view.panel === 'transferring' && parseInt(view.text, 10) >= percent);
  }, `the transfer past ${percent} %`, 60_000);
  return { page, context, url, downloads };
}

/** What the page saved is exactly `sources`, byte for byte; with none, nothing was saved as complete. */
async function expectSaved(downloads, sources) {
  if (sources.length > 0) await waitFor(() => downloads.length >= sources.length, 'the downloads', 30_000);
  else await sleep(1000); // a save would come right after the page's last word
  assert.equal(downloads.length, sources.length, 'files saved');
  for (const [i, source] of sources.entries()) {
    assert.equal(downloads[i].suggestedFilename(), path.basename(source));
    assert.equal(await sha256(await downloads[i].path()), await sha256(source), `${source} arrived changed`);
  }
}

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

/** Waits until the app's window shows `panel` (and a text matching `text`); returns the seconds it took. */
async function appShows(panel, text, limitS) {
  const started = Date.now();
  const view = await waitFor(async () => {
    const v = await appView();
    return v.panel === panel ? v : undefined;
  }, `the app to show ${panel}`, limitS * 1000);
  if (text !== undefined) assert.match(view.text, text instanceof RegExp ? text : new RegExp(`^${escape(text)}$`));
  return (Date.now() - started) / 1000;
}

async function pageShows(page, texts, limitS) {
  const allowed = [texts].flat();
  const view = await waitFor(async () => {
    const v = await pageView(page).catch(() => null);
    return v && v.kind === 'error' ? v : undefined;
  }, `the page to show one of ${allowed}`, limitS * 1000);
  assert.ok(allowed.includes(view.text), `the page shows "${view.text}"`);
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function backToIdle() {
  const view = await appView();
  const button = { error: '.error-panel .btn-primary', finished: '.success-panel .btn-primary', transferring: '.transfer-panel .btn-text', waiting: '.share-panel .btn-text' }[view.panel];
  if (button) await app.evaluate(`document.querySelector(${JSON.stringify(button)}).click()`);
  await waitFor(async () => (await appView()).panel === 'idle', 'the drop zone');
}

const big = () => writeRandom('big.bin', 96 * MiB);

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';

  test(`${pathName}: the recipient's browser killed`, async () => {
    await freshBrowser();
    await startShare([big()], { relay });
    killBrowser();
    // Relay: the server sees the socket end at once. Direct: the peer connection stops answering.
    await appShows('error', 'Connection lost', relay ? 10 : 45);
    await backToIdle();
  });

  test(`${pathName}: the sender cancels`, async () => {
    await freshBrowser();
    const { page, context, downloads } = await startShare([big()], { relay });
    await app.evaluate(`document.querySelector('.transfer-panel .btn-text').click()`);
    await appShows('idle', undefined, 2);
    await pageShows(page, [PAGE.senderCancelled, PAGE.senderGone], 10);
    await expectSaved(downloads, []);
    await context.close();
  });

  test(`${pathName}: the recipient cancels`, async () => {
    await freshBrowser();
    const { page, context, downloads } = await startShare([big()], { relay });
    await page.click('#cancel');
    await appShows('error', 'User canceled', 10);
    await pageShows(page, PAGE.cancelled, 2);
    await expectSaved(downloads, []);
    await backToIdle();
    await context.close();
  });

  test(`${pathName}: the recipient reloads the page`, async () => {
    await freshBrowser();
    const { page, context, downloads } = await startShare([big()], { relay });
    await page.reload();
    await appShows('error', 'Connection lost', 30);
    // The reloaded page finds the share over (or, while the sender has not yet noticed, taken).
    await pageShows(page, [PAGE.shareEnded, PAGE.busy], 15);
    await expectSaved(downloads, []);
    await backToIdle();
    await context.close();
  });

  test(`${pathName}: the network cut for 5 s, then back: the transfer completes`, async () => {
    await freshBrowser();
    const file = writeRandom('cut-short.bin', 48 * MiB);
    const { page, context, downloads } = await startShare([file], { relay });
    cutLink();
    await sleep(5000);
    healLink();
    await appShows('finished', '1 file transferred', 120);
    const status = await waitFor(async () => {
      const v = await pageView(page);
      return v.kind === 'done' || v.kind === 'error' ? v : undefined;
    }, 'the page to finish', 30_000);
    assert.deepEqual(status, { kind: 'done', text: '1 file received.' });
    await expectSaved(downloads, [file]);
    await backToIdle();
    await context.close();
  });

  test(`${pathName}: the network cut for 60 s`, async () => {
    await freshBrowser();
    const { page, context, downloads } = await startShare([big()], { relay });
    cutLink();
    try {
      // Relay: the server closes the recipient's connection after 15 s without an answer
      // to its pings; direct: the peer connection stays disconnected past 10 s.
      await appShows('error', 'Connection lost', 45);
      await pageShows(page, relay ? [PAGE.stalled, PAGE.serverLost] : [PAGE.peerLost, PAGE.stalled], 45);
    } finally {
      healLink();
    }
    await expectSaved(downloads, []);
    await backToIdle();
    await context.close();
  });

  test(`${pathName}: a picked file removed before it is sent fails alone`, async () => {
    await freshBrowser();
    const first = writeRandom('first.bin', 24 * MiB);
    const doomed = writeRandom('doomed.bin', 1 * MiB);
    const last = writeRandom('last.bin', 1 * MiB);
    const { page, context, downloads } = await startShare([first, doomed, last], { relay, percent: 1 });
    unlinkSync(doomed);
    await appShows('error', 'doomed.bin changed or was removed after it was chosen. The other 2 files were sent.', 60);
    const status = await waitFor(async () => {
      const v = await pageView(page);
      return v.kind === 'error' || v.kind === 'done' ? v : undefined;
    }, 'the page to finish', 30_000);
    assert.equal(status.text, '2 of 3 files received. doomed.bin changed or was removed after it was chosen.');
    await expectSaved(downloads, [first, last]);
    await backToIdle();
    await context.close();
  });

  test(`${pathName}: the server killed`, async () => {
    await freshBrowser();
    const file = writeRandom('server.bin', 48 * MiB);
    const { page, context, downloads } = await startShare([file], { relay });
    await server.stop('SIGKILL');
    try {
      if (relay) {
        await appShows('error', 'Connection lost', 5);
        await pageShows(page, PAGE.serverLost, 5);
        await expectSaved(downloads, []);
      } else {
        // The data channel needs no server: the transfer goes on to its end.
        await appShows('finished', '1 file transferred', 120);
        await waitFor(async () => (await pageView(page)).kind === 'done', 'the page to finish', 30_000);
        await expectSaved(downloads, [file]);
      }
    } finally {
      server = await startOurServer();
    }
    await backToIdle();
    await context.close();
  });
}

test('relay: the server restarted mid-transfer; the next share works without restarting the app', async () => {
  await freshBrowser();
  const { page, context, downloads } = await startShare([big()], { relay: true });
  await server.stop();
  server = await startOurServer();
  await appShows('error', 'Connection lost', 5);
  await pageShows(page, PAGE.serverLost, 5);
  await expectSaved(downloads, []);
  await backToIdle();
  await context.close();

  const file = writeRandom('after.bin', 2 * MiB);
  const next = await startShare([file], { relay: true, percent: 0 });
  await appShows('finished', '1 file transferred', 60);
  await expectSaved(next.downloads, [file]);
  await next.context.close();
  await backToIdle();
});
