// Requests for files, end to end: the real app shows a link ("Receive files…"),
// a browser opens it on the real site's send page and sends a folder, and the
// files land in the folder the app was given, compared by SHA-256. Chromium and
// Firefox as senders, over the direct path and the relay; names no file manager
// would give, each landing safely inside the folder; a full disk (a small tmpfs)
// told in the same words on both ends with nothing left looking complete; a
// declined offer writing nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from './lib/app.mjs';
import { launchRecipient } from './lib/browser.mjs';
import { writeRandomTree } from './lib/files.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-request-test-'));
const home = path.join(work, 'home');
const MiB = 1024 * 1024;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const SENT_ALL = 'Sent! The recipient has every file.';
// The windows are saved here when asked, for docs/.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;
const DECLINED = 'The recipient declined the files.';

let server;
let app;
const browsers = {};
const tree = path.join(work, 'Projekt');
// { relativePath, size, sha256 } of each file of the tree.
const treeFiles = [];

before(async () => {
  mkdirSync(home, { recursive: true });
  for (const file of writeRandomTree(tree, [
    ['Straße/Ünïcödé 日本.jpg', 300_000],
    ['Straße/tief/ñ.bin', 3 * MiB + 7],
    ['leer.txt', 0],
    ['zuerst.txt', 12],
  ])) {
    const bytes = readFileSync(file);
    treeFiles.push({ relativePath: path.relative(tree, file), size: bytes.length, sha256: sha256(bytes) });
  }
  server = await startServer();
  // A home of its own: the default folder is its download folder's "Ferryhold".
  app = await launchApp({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
  await app.invoke('window.show');
  browsers.chromium = await launchRecipient('chromium');
  browsers.firefox = await launchRecipient('firefox');
});

after(async () => {
  for (const browser of Object.values(browsers)) await browser.close();
  await app?.close();
  await server?.stop();
  execFileSync('sh', ['-c', `grep -q " ${work}/" /proc/mounts && umount ${work}/* || true`]);
  rmSync(work, { recursive: true, force: true });
});

/** The app's window into docs/ when screenshots are asked for. */
async function shot(name) {
  if (!SHOTS) return;
  const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
  writeFileSync(path.join(SHOTS, `${name}.png`), Buffer.from(data, 'base64'));
}

/** Every file below `root` by its path there, with its SHA-256. */
function contents(root) {
  const found = {};
  for (const entry of readdirSync(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath, entry.name);
    found[path.relative(root, file)] = sha256(readFileSync(file));
  }
  return found;
}

const openRequest = (folder) => app.openRequest(folder);

async function closeRequest() {
  await app.evaluate(`document.querySelector('.request-close').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
}

/** The send page's outcome: "sent", or its error text. */
const sentOutcome = (page) =>
  page.evaluate(() =>
    window.__ferryholdSent.then(
      () => 'sent',
      (error) => document.querySelector('#status').textContent || error.message,
    ),
  );

/** Opens the link in `engine`, chooses `paths` (a folder, or files), presses Send. */
async function sendFrom(engine, link, paths, { relay = false, folder = false } = {}) {
  const url = new URL(link);
  if (relay) url.search = '?relay';
  const session = await browsers[engine].open(url.href);
  const { page } = session;
  if (engine === 'chromium') {
    await page.setInputFiles(folder ? '#folder-input' : '#files-input', paths);
  } else {
    const input = await page.$('#files-input');
    await input.uploadFile(...paths);
  }
  await page.waitForSelector('#send:not([disabled])');
  await page.click('#send');
  return session;
}

/** Opens the link and hands the page the tree's files with their paths in the folder, then presses Send. */
async function sendTree(engine, link, { relay = false } = {}) {
  const url = new URL(link);
  if (relay) url.search = '?relay';
  const session = await browsers[engine].open(url.href);
  await session.page.waitForFunction(() => typeof window.__ferryholdChoose === 'function');
  const files = treeFiles.map((file) => ({
    path: path.join('Projekt', file.relativePath),
    data: readFileSync(path.join(tree, file.relativePath)).toString('base64'),
  }));
  await session.page.evaluate((chosen) => {
    window.__ferryholdChoose(
      chosen.map(({ path: relative, data }) => {
        const blob = new Blob([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))]);
        return { name: relative.split('/').pop(), size: blob.size, type: '', webkitRelativePath: relative, slice: (a, b) => blob.slice(a, b) };
      }),
    );
  }, files);
  await session.page.click('#send');
  return session;
}

async function acceptOffer() {
  await waitFor(() => app.evaluate(`!!document.querySelector('.request-accept')`), 'the offer', 30_000);
  const offered = await app.text('.request-offer-line');
  await app.evaluate(`document.querySelector('.request-accept').click()`);
  return offered;
}

const received = () => waitFor(() => app.text('.request-saved'), 'the files to be saved', 120_000);

test('the default folder is the download folder’s Ferryhold, told before anything is sent', async () => {
  await openRequest();
  assert.equal(await app.text('.request-folder-path'), `Files go to ${path.join(home, 'Downloads', 'Ferryhold')}`);
  await closeRequest();
  assert.equal(existsSync(path.join(home, 'Downloads')), false); // nothing written by opening a request
});

for (const [engine, relay] of [
  ['chromium', false],
  ['chromium', true],
  ['firefox', false],
  ['firefox', true],
]) {
  // Chromium picks the folder in its folder input; Firefox picks the files in its file
  // input on the direct path, and on the relay is handed the folder's files with their
  // paths, as its folder picker or a drop gives them (neither can be driven over BiDi).
  const asFolder = engine === 'chromium' || relay;
  test(`${engine} sends ${asFolder ? 'a folder with subfolders' : 'files'} over the ${relay ? 'relay' : 'direct path'}, byte-identical`, async () => {
    const folder = path.join(work, `into-${engine}-${relay ? 'relay' : 'direct'}`);
    const link = await openRequest(folder);
    const shots = SHOTS && engine === 'chromium' && !relay;
    if (shots) await shot('request-waiting');
    assert.match(link, /\/send#[A-Za-z0-9_-]{43},[0-9a-f]{8},R$/);
    const session =
      engine === 'chromium'
        ? await sendFrom(engine, link, [tree], { relay, folder: true })
        : relay
          ? await sendTree(engine, link, { relay })
          : await sendFrom(engine, link, treeFiles.map((file) => path.join(tree, file.relativePath)));
    if (shots) {
      await waitFor(() => app.evaluate(`!!document.querySelector('.request-accept')`), 'the offer', 30_000);
      await shot('request-offer');
    }
    assert.match(await acceptOffer(), new RegExp(`^4 files, `));
    assert.equal(await received(), '4 files saved');
    if (shots) {
      await shot('request-received');
      await session.page.setViewportSize({ width: 390, height: 760 });
      await session.page.screenshot({ path: path.join(SHOTS, 'send-page.png') });
    }
    assert.equal(await sentOutcome(session.page), 'sent');
    const expected = Object.fromEntries(
      treeFiles.map((file) => [
        asFolder ? path.join('Projekt', file.relativePath) : path.basename(file.relativePath),
        file.sha256,
      ]),
    );
    assert.deepEqual(contents(folder), expected);
    assert.equal(await session.text('#route'), relay
      ? 'Going through the relay server, still end-to-end encrypted: the server cannot read it.'
      : "Going straight to the recipient's computer, end-to-end encrypted.");
    await session.close();
    await closeRequest();
  });
}

test('names no file manager would give each land inside the folder, never over a file there', async () => {
  const folder = path.join(work, 'hostile');
  mkdirSync(folder);
  writeFileSync(path.join(folder, 'taken.txt'), 'mine');
  const cases = [
    ['../../escape.txt', 'escape.txt'],
    ['/etc/passwd', 'etc/passwd'],
    ['C:\\Windows\\win.ini', 'Windows/win.ini'],
    ['.bashrc', '_bashrc'],
    ['.config/autostart/run.desktop', '_config/autostart/run.desktop'],
    ['photo\u202Egpj.exe', 'photo_gpj.exe'],
    ['CON.txt', '_CON.txt'],
    ['line\nbreak.txt', 'line_break.txt'],
    ['Cafe\u0301.txt', 'Caf\u00e9.txt'],
    ['taken.txt', 'taken (1).txt'],
    ['x.ferryhold-part', 'x.ferryhold-part_'],
  ];
  const link = await openRequest(folder);
  const session = await browsers.chromium.open(link);
  await session.page.waitForFunction(() => typeof window.__ferryholdChoose === 'function');
  await session.page.evaluate((names) => {
    const files = names.map((name, i) => {
      const blob = new Blob([`file ${i}`]);
      return { name: name.split(/[\\/]/).pop(), size: blob.size, type: '', webkitRelativePath: name, slice: (a, b) => blob.slice(a, b) };
    });
    window.__ferryholdChoose(files);
  }, cases.map(([name]) => name));
  await session.page.click('#send');
  await acceptOffer();
  assert.equal(await received(), `${cases.length} files saved`);
  assert.equal(await sentOutcome(session.page), 'sent');
  const expected = { 'taken.txt': sha256('mine') };
  cases.forEach(([, safe], i) => (expected[safe] = sha256(`file ${i}`)));
  assert.deepEqual(contents(folder), expected);
  assert.equal(existsSync(path.join(work, 'escape.txt')), false);
  await session.close();
  await closeRequest();
});

test('a full disk ends the file with the same words on both ends and leaves nothing that looks complete', async () => {
  const folder = path.join(work, 'small-disk');
  mkdirSync(folder);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', folder]);
  try {
    const big = path.join(work, 'big.bin');
    writeFileSync(big, randomBytes(6 * MiB));
    const link = await openRequest(folder);
    const session = await sendFrom('chromium', link, [big]);
    await acceptOffer();
    const words = 'Could not save big.bin: the disk is full';
    await waitFor(async () => (await app.text('.request-error')) === words, `"${words}" in the app`, 60_000);
    assert.equal(await sentOutcome(session.page), words);
    assert.deepEqual(readdirSync(folder), []);
    await session.close();
    await closeRequest();
  } finally {
    execFileSync('umount', [folder]);
  }
});

test('a declined offer tells the sender and writes nothing; its link then says the request is over', async () => {
  const folder = path.join(work, 'declined');
  const link = await openRequest(folder);
  const session = await sendFrom('firefox', link, [path.join(tree, 'zuerst.txt')]);
  await waitFor(() => app.evaluate(`!!document.querySelector('.request-decline')`), 'the offer', 30_000);
  assert.equal(await app.text('.request-offer-line'), '1 file, 12 B');
  await app.evaluate(`document.querySelector('.request-decline').click()`);
  assert.equal(await sentOutcome(session.page), DECLINED);
  assert.equal(await app.text('.request-error'), 'Nothing was saved.');
  assert.equal(existsSync(folder), false);
  await session.close();
  await closeRequest();
  // The link of a request that is over says so, in a request's words.
  const again = await browsers.chromium.open(link);
  await again.page.setInputFiles('#files-input', [path.join(tree, 'zuerst.txt')]);
  await again.page.click('#send');
  assert.equal(
    await sentOutcome(again.page),
    'This link no longer takes files: the recipient closed it or closed Ferryhold. Ask them for a new link.',
  );
  await again.close();
});

test('a folder that cannot be made is named in the app; the sender hears only why', async () => {
  writeFileSync(path.join(work, 'a-file'), '');
  const folder = path.join(work, 'a-file', 'secret-place');
  const link = await openRequest(folder);
  const session = await sendFrom('chromium', link, [path.join(tree, 'zuerst.txt')]);
  await acceptOffer();
  const reason = 'the disk reported an error';
  await waitFor(async () => (await app.text('.request-error')) === `Could not save into ${folder}: ${reason}`, 'the refusal in the app');
  assert.equal(await sentOutcome(session.page), `The recipient's computer cannot save the files: ${reason}`);
  assert.equal((await session.page.content()).includes('secret-place'), false);
  await session.close();
  await closeRequest();
});
