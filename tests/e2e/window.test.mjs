// The share window in the real app: pickers, link and QR code, copy and e-mail,
// the progress ring, the outcome panels, cancel and the focus watch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP_BINARY, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipientBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-window-'));
const openedLog = path.join(work, 'opened.log');
// Panels are saved here when asked, for the README.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;

let server;
let app;
let browser;
let other; // a window of another program, to take the focus away

// The photo takes a few of the window's paints (four a second) even on a fast machine.
const small = [
  ['notes.txt', 1200],
  ['photo.jpg', 16_000_000],
].map(([name, size]) => {
  const file = path.join(work, name);
  writeFileSync(file, randomBytes(size));
  return file;
});
const large = path.join(work, 'archive.bin');

before(async () => {
  writeFileSync(large, '');
  for (let i = 0; i < 12; i++) writeFileSync(large, randomBytes(8 * 1024 * 1024), { flag: 'a' });
  // Stands in for the desktop's URL handler and records exactly what it was given.
  const bin = path.join(work, 'bin');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${openedLog}'; done\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);

  server = await startServer();
  app = await launchApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchRecipientBrowser();
  other = spawn('xmessage', ['-geometry', '+1200+600', 'another program'], { stdio: 'ignore' });
});

after(async () => {
  other?.kill();
  await browser?.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

const FILES_PICKER = 'input[type=file]:not(#folderInput)';
const click = (selector) => app.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);
const present = (selector) => app.evaluate(`!!document.querySelector(${JSON.stringify(selector)})`);

async function screenshot(name) {
  const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
  const file = path.join(SHOTS ?? work, `${name}.png`);
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

async function showFocused() {
  await app.invoke('window.show');
  // Without a window manager a focus request can be lost; ask until it holds.
  await waitFor(async () => {
    await app.invoke('window.set_focus');
    await sleep(100);
    return (await app.invoke('window.is_focused')).value;
  }, 'the popup to have the focus');
}

function focusOther() {
  const id = waitForWindow('xmessage');
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
}

function waitForWindow(name) {
  for (let i = 0; i < 50; i++) {
    try {
      return execFileSync('xdotool', ['search', '--class', name], { encoding: 'utf8' }).split('\n')[0];
    } catch {
      execFileSync('sleep', ['0.1']);
    }
  }
  throw new Error(`no window ${name}`);
}

async function shareLink(paths) {
  await app.pickFiles(FILES_PICKER, paths);
  return waitFor(() => app.text('.link-text'), 'the share link');
}

async function openInBrowser(link) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  const url = new URL(link.startsWith('http') ? link : `https://${link}`);
  url.search = '?save=memory';
  await page.goto(url.href);
  return { context, page, downloads };
}

test('the idle window shows the drop zone; losing the focus hides it', async () => {
  await showFocused();
  assert.equal(await app.text('.drop-text'), 'Drop files here to share');
  assert.equal(await app.text('.logo'), 'ferryhold');
  assert.equal(await app.text('.logo .accent'), 'hold');
  // No route is claimed before a recipient is connected.
  assert.equal(await app.text('.footer'), 'End-to-end encrypted');
  if (SHOTS) await screenshot('idle');
  focusOther();
  await waitFor(() => !app.popupVisible(), 'the popup to hide');
});

test('picked files: the link, its QR code, Copy Link and Email; losing the focus keeps the window', async () => {
  await showFocused();
  const link = await shareLink(small);
  assert.match(link, /^http:\/\/127\.0\.0\.1:8787\/quick#[A-Za-z0-9_-]{43},[0-9a-f]{8},R$/);
  assert.equal(await app.text('.share-status'), ' Waiting for recipient');
  assert.deepEqual(
    await app.evaluate(`[...document.querySelectorAll('.file-item')].map((row) => row.textContent)`),
    ['notes.txt1.2 KB', 'photo.jpg15 MB'],
  );

  // The QR code as a camera would see it.
  const shot = await screenshot(SHOTS ? 'waiting' : 'qr');
  const decoded = execFileSync('zbarimg', ['--quiet', '--raw', shot], { encoding: 'utf8' }).trim();
  assert.equal(decoded, link);

  await click('.btn-primary');
  await waitFor(async () => (await app.text('.btn-primary')) === 'Copied!', '"Copied!"');
  assert.equal(execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' }), link);
  await click('.btn-primary'); // again within 2 s: the first press's timer still ends it
  await waitFor(async () => (await app.text('.btn-primary')) === 'Copy Link', '"Copy Link" again', 4000);

  await click('.btn-secondary');
  await waitFor(() => existsSync(openedLog), 'the mail handler to run');
  const encoded = encodeURIComponent(`Download your file here: ${link}`);
  assert.deepEqual(readFileSync(openedLog, 'utf8').trim().split('\n'), [
    `mailto:?subject=File%20shared%20with%20you&body=${encoded}`,
  ]);

  focusOther();
  await sleep(1000);
  assert.ok(app.popupVisible(), 'the popup stays while a share waits');
  await click('.btn-text'); // Cancel
  await waitFor(() => present('.dropzone'), 'the drop zone');
});

test('a recipient downloads: the ring rises, "Sent!" and the desktop notification', async () => {
  await showFocused();
  await app.evaluate(`(() => {
    window.__percents = [];
    new MutationObserver(() => {
      const text = document.querySelector('.progress-text')?.textContent;
      if (text && window.__percents.at(-1) !== text) window.__percents.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  })()`);
  const link = await shareLink(small);
  const { context, downloads } = await openInBrowser(link);
  await waitFor(() => present('.success-panel'), '"Sent!"', 60_000);
  assert.equal(await app.text('.success-title'), 'Sent!');
  assert.equal(await app.text('.success-subtitle'), '2 files transferred');
  // The ring rose and never went back. Its last step to 100 % comes in the same update that
  // puts up "Sent!", so it is never painted; the percentage itself is unit-tested.
  const percents = (await app.evaluate('window.__percents')).map((p) => parseInt(p, 10));
  assert.ok(percents.length >= 2 && percents.at(-1) > 0, `ring values ${percents}`);
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  await waitFor(() => {
    const log = readFileSync(path.join(process.env.DESKTOP_DIR, 'notifications.log'), 'utf8');
    return log.includes('"Transfer Complete"') && log.includes('"2 files sent"');
  }, 'the notification on the session bus');
  await waitFor(() => downloads.length === 2, 'both downloads');
  if (SHOTS) await screenshot('finished');
  // The recipient leaving after the end changes nothing.
  await context.close();
  await sleep(1000);
  assert.ok(await present('.success-panel'));
  await click('.success-panel .btn-primary'); // Share More
  await waitFor(() => present('.dropzone'), 'the drop zone');
});

test('Cancel during a transfer returns to the drop zone and stops the transfer', async () => {
  await showFocused();
  const link = await shareLink([large]);
  const { context, page, downloads } = await openInBrowser(link);
  await waitFor(() => present('.transfer-panel'), 'the transfer panel', 30_000);
  await waitFor(async () => parseInt(await app.text('.progress-text'), 10) >= 1, 'some progress', 60_000);
  assert.equal(await app.text('.transfer-status'), 'Sending...');
  assert.equal(await app.text('.transfer-route'), "Straight to the recipient's browser");
  assert.equal(await app.text('.footer'), 'End-to-end encrypted • Peer-to-peer');
  assert.match(await app.text('.transfer-info'), /^\d+(\.\d)? [KM]?B \/ 96 MB$/);
  if (SHOTS) await screenshot('transferring');
  await click('.transfer-panel .btn-text');
  await waitFor(() => present('.dropzone'), 'the drop zone');
  const outcome = await page.evaluate(() => window.__ferryholdReceived.then(() => 'finished', (error) => error.message));
  assert.match(outcome, /cancelled the transfer|closed the connection/);
  assert.equal(downloads.length, 0);
  await sleep(1000);
  assert.ok(await present('.dropzone'), 'nothing of the cancelled share reaches the window');
  await context.close();
});

test('with many files the list follows the file being sent, and Cancel and the footer stay in view', async () => {
  const many = Array.from({ length: 9 }, (_, i) => {
    const file = path.join(work, `many-${i + 1}.bin`);
    writeFileSync(file, randomBytes(3 * 1024 * 1024));
    return file;
  });
  // Whether an element lies wholly inside the visible part of the window's main area, above the footer.
  const inView = (selector) =>
    app.evaluate(`(() => {
      const box = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
      const main = document.querySelector('.main').getBoundingClientRect();
      const footer = document.querySelector('.footer').getBoundingClientRect();
      return !!box && box.height > 0 && box.top >= main.top - 0.5 && box.bottom <= Math.min(main.bottom, footer.top) + 0.5;
    })()`);
  const footerInWindow = () => app.evaluate(`document.querySelector('.footer').getBoundingClientRect().bottom <= innerHeight`);
  await showFocused();
  const link = await shareLink(many);
  assert.equal(await inView('.share-panel > .btn-text'), true, 'Cancel while waiting');
  assert.equal(await footerInWindow(), true);
  // Read in the window at every frame from the start (the files go by quickly on a fast
  // machine): the file marked as under way, whether it is in the list's view, and Cancel.
  await app.evaluate(`(() => {
    const samples = (window.__listSamples = []);
    const inView = (box, main, footer) => box.height > 0 && box.top >= main.top - 0.5 && box.bottom <= Math.min(main.bottom, footer.top) + 0.5;
    const sample = () => {
      if (document.querySelector('.success-panel')) return;
      requestAnimationFrame(sample);
      const items = [...document.querySelectorAll('.transfer-panel .file-item')];
      const index = items.findIndex((item) => item.classList.contains('active'));
      if (index < 0) return;
      const scroller = document.querySelector('.transfer-panel .file-list');
      const list = scroller.getBoundingClientRect();
      const item = items[index].getBoundingClientRect();
      const cancel = document.querySelector('.transfer-panel > .btn-text').getBoundingClientRect();
      const main = document.querySelector('.main').getBoundingClientRect();
      const footer = document.querySelector('.footer').getBoundingClientRect();
      samples.push({
        index,
        visible: item.top >= list.top - 0.5 && item.bottom <= list.bottom + 0.5,
        scrolled: scroller.scrollTop > 0,
        cancel: inView(cancel, main, footer),
      });
    };
    requestAnimationFrame(sample);
  })()`);
  const { context } = await openInBrowser(link);
  await waitFor(() => present('.success-panel'), '"Sent!"', 120_000);
  const samples = await app.evaluate('window.__listSamples');
  for (const { index, visible, cancel } of samples) {
    assert.equal(visible, true, `file ${index + 1} is being sent but scrolled out of the list`);
    assert.equal(cancel, true, 'Cancel while sending');
  }
  // The window paints four times a second, so it may step over files; it must have
  // followed them down the list.
  const seen = [...new Set(samples.map(({ index }) => index))];
  assert.ok(Math.max(...seen) >= 5 && samples.some(({ scrolled }) => scrolled), `files seen under way: ${seen}`);
  await click('.success-panel .btn-primary');
  await context.close();
});

test('a share of 2,000 files: the list builds only the rows in view and scrolls through all of them', async () => {
  const folder = path.join(work, 'thousands');
  mkdirSync(folder);
  const names = Array.from({ length: 2000 }, (_, i) => `t${String(i + 1).padStart(4, '0')}.txt`);
  for (const name of names) writeFileSync(path.join(folder, name), 'x');
  await showFocused();
  await shareLink(names.map((name) => path.join(folder, name)));
  // The names built at a scroll position of the list, given as a share of its length.
  const builtAt = (fraction) =>
    app.evaluate(`(async () => {
      const list = document.querySelector('.share-panel .file-list');
      list.scrollTop = ${fraction} * (list.scrollHeight - list.clientHeight);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const box = list.getBoundingClientRect();
      const seen = [...list.querySelectorAll('.file-item')].filter((row) => {
        const r = row.getBoundingClientRect();
        return r.bottom > box.top + 1 && r.top < box.bottom - 1;
      });
      return { built: list.querySelectorAll('.file-item').length, seen: seen.map((row) => row.querySelector('.file-name').textContent) };
    })()`);
  for (const [fraction, expected] of [
    [0, 't0001.txt'],
    [0.5, 't1000.txt'],
    [1, 't2000.txt'],
  ]) {
    const { built, seen } = await builtAt(fraction);
    assert.ok(built <= 100, `${built} rows built`);
    const near = seen.map((name) => Number(name.slice(1, 5)));
    assert.ok(
      near.some((at) => Math.abs(at - Number(expected.slice(1, 5))) <= 3),
      `at ${fraction} of the list: ${seen.join(', ')} (about ${expected} expected)`,
    );
  }
  assert.equal((await builtAt(1)).seen.at(-1), 't2000.txt', 'the last file at the foot of the list');
  await click('.share-panel > .btn-text');
  await waitFor(() => present('.dropzone'), 'the drop zone');
});

test('with the signaling server down a share fails on the error panel; Try Again returns', async () => {
  await server.stop();
  try {
    await showFocused();
    await app.pickFiles(FILES_PICKER, [small[0]]);
    await waitFor(() => present('.error-panel'), 'the error panel', 30_000);
    assert.equal(await app.text('.error-title'), 'Failed');
    assert.equal(await app.text('.error-message'), 'Connection refused by 127.0.0.1:8787: no server is listening there');
    if (SHOTS) await screenshot('error');
    await click('.error-panel .btn-primary');
    await waitFor(() => present('.dropzone'), 'the drop zone');
  } finally {
    server = await startServer();
  }
});

test('the page refuses its context menu', async () => {
  const refused = await app.evaluate(
    `!document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))`,
  );
  assert.equal(refused, true);
});

/** Runs `ferryhold ARGS` as a second process on this desktop, as a file manager or a terminal would. */
const ferryhold = (...args) => spawnSync(APP_BINARY, args, { encoding: 'utf8', timeout: 60_000 });
const sharedNames = () => app.evaluate(`[...document.querySelectorAll('.share-panel .file-name')].map((e) => e.textContent)`);

test('ferryhold FILE… from a second process shares through the running one, folders included; it refuses while a share is under way', async () => {
  const folder = path.join(work, 'Ordner');
  mkdirSync(path.join(folder, 'unten'), { recursive: true });
  writeFileSync(path.join(folder, 'a.txt'), 'a');
  writeFileSync(path.join(folder, 'unten', 'b.txt'), 'bb');

  const first = ferryhold(small[0], small[1]);
  assert.deepEqual([first.status, first.stderr], [0, '']);
  await waitFor(() => present('.share-panel .link-text'), 'the link in the running app');
  assert.equal(app.popupVisible(), true, 'the window is shown with the link');
  assert.deepEqual(await sharedNames(), ['notes.txt', 'photo.jpg']);
  // The link works like one from a drop: a recipient gets the files.
  const { context } = await openInBrowser(await app.text('.link-text'));
  await waitFor(() => present('.success-panel'), '"Sent!"', 60_000);
  await context.close();
  await click('.success-panel .btn-primary');

  await waitFor(() => present('.dropzone'), 'the drop zone');
  // The host knows a folder's files (to read them itself over the relay) once it came as a drop on the window.
  const asked = ['a.txt', 'unten/b.txt'].map((file) => {
    const { size, mtimeMs } = statSync(path.join(folder, file));
    return { path: `Ordner/${file}`, size, modified: Math.floor(mtimeMs) };
  });
  const known = async () => (await app.invoke('ws_find_files', { files: asked })).value;
  assert.deepEqual(await known(), [null, null]);
  const folderShare = ferryhold(folder);
  assert.deepEqual([folderShare.status, folderShare.stderr], [0, '']);
  await waitFor(() => present('.share-panel .link-text'), 'the link for the folder');
  assert.deepEqual((await sharedNames()).sort(), ['a.txt', 'b.txt']);
  assert.deepEqual((await known()).map((handle) => typeof handle), ['number', 'number']);
  const during = ferryhold(small[0]);
  assert.equal(during.status, 1);
  assert.equal(
    during.stderr,
    'ferryhold: Ferryhold is busy with a share, a request for files or its settings: finish or cancel that, then share these files again\n',
  );
  await click('.share-panel .btn-text');
  await waitFor(() => present('.dropzone'), 'the drop zone');
});

test('ferryhold refuses what it cannot share, and --server while one runs, with its reasons', async () => {
  const missing = path.join(work, 'missing.pdf');
  const cases = [
    [[missing], 2, `ferryhold: cannot share ${missing}: no such file or folder\n`],
    [['/dev/null'], 2, 'ferryhold: cannot share /dev/null: not a file or folder\n'],
    [[small[0], missing], 2, `ferryhold: cannot share ${missing}: no such file or folder\n`],
    [
      ['--server', 'https://share.example.org', small[0]],
      1,
      'ferryhold: Ferryhold is already running: --server applies to a new run (quit it first), or choose the server in its Settings\n',
    ],
  ];
  for (const [args, status, stderr] of cases) {
    const run = ferryhold(...args);
    assert.deepEqual([run.status, run.stderr], [status, stderr], args.join(' '));
  }
  assert.equal(await present('.dropzone'), true, 'nothing was shared');
});
