// Whole shares: files picked in the real app, the link opened by a real Chromium,
// every byte through the real server over the direct path and over the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { finishShare as finishShareIn, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipientBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-transfer-'));
const MiB = 1024 * 1024;
const SIZES = { 'empty.bin': 0, 'one.bin': 1, 'chunk.bin': 16_384, 'chunk-plus-one.bin': 16_385, 'five.bin': 5 * MiB, 'big.bin': 200 * MiB };

let server;
let app;
let browser;
const appConsole = [];
const pageConsole = [];
const files = [];
const folder = path.join(work, 'Reise Fotos');
const folderFiles = [];
const sharedKeys = [];

function writeRandom(file, size) {
  // In pieces, so that 200 MiB never sits in one buffer.
  writeFileSync(file, '');
  for (let left = size; left > 0; left -= 8 * MiB) writeFileSync(file, randomBytes(Math.min(left, 8 * MiB)), { flag: 'a' });
  return file;
}

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

before(async () => {
  for (const [name, size] of Object.entries(SIZES)) files.push(writeRandom(path.join(work, name), size));
  for (const [relative, size] of [
    ['Straße/Ünïcödé 日本.txt', 3000],
    ['Straße/tief/unten/ñ.bin', 70_000],
    ['zuerst.txt', 12],
  ]) {
    mkdirSync(path.dirname(path.join(folder, relative)), { recursive: true });
    folderFiles.push(writeRandom(path.join(folder, relative), size));
  }
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  await app.client.Runtime.consoleAPICalled(({ args }) =>
    appConsole.push(args.map((a) => a.value ?? a.description ?? '').join(' ')),
  );
  browser = await launchRecipientBrowser();
});

after(async () => {
  await browser?.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

/** Starts a share in the app and returns its link, noting its key. */
async function share(paths, options) {
  const link = await app.share(paths, options);
  sharedKeys.push(link.split('#')[1].split(',')[0]);
  return link;
}

/** Opens the link in Chromium and saves what the page downloads; resolves with the saved files in order. */
async function receive(link, { relay = false } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  page.on('console', (message) => pageConsole.push(message.text()));
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  const url = new URL(link);
  // Each file as its own download, to be compared one by one; the save paths have their own suite.
  url.search = relay ? '?relay&save=memory' : '?save=memory';
  await page.goto(url.href);
  const outcome = await page.evaluate(() =>
    window.__ferryholdReceived.then(
      (saved) => ({ saved }),
      (error) => ({ error: error.message }),
    ),
  );
  // A download event may follow the page's last save by a moment.
  if (outcome.saved) await waitFor(() => downloads.length >= outcome.saved.length, 'every download', 10_000);
  const saved = [];
  for (const download of downloads) saved.push({ name: download.suggestedFilename(), file: await download.path() });
  const status = await page.textContent('#status');
  return { outcome, saved, status, page, context };
}

async function expectSameFiles(sources, saved) {
  assert.equal(saved.length, sources.length);
  for (const [i, source] of sources.entries()) {
    assert.equal(saved[i].name, path.basename(source));
    assert.equal(await sha256(saved[i].file), await sha256(source), `${source} arrived changed`);
  }
}

function finishShare() {
  return finishShareIn(app);
}

for (const relay of [false, true]) {
  const pathName = relay ? 'the relay' : 'the direct path';

  test(`files of 0 B to 200 MiB arrive byte-identical over ${pathName}`, async () => {
    const before = appConsole.length;
    const link = await share(files);
    const { outcome, saved, status, context } = await receive(link, { relay });
    assert.deepEqual(outcome, { saved: Object.keys(SIZES) });
    assert.equal(status, '6 files received.');
    await expectSameFiles(files, saved);
    // Over the app's relay the host reads and seals the chosen files itself.
    const found = appConsole.slice(before).join('\n').match(/The host reads (\d+) of (\d+) files itself/);
    assert.deepEqual(found?.slice(1), relay ? ['6', '6'] : undefined);
    await finishShare();
    await context.close();
  });

  // Picked, through the app's folder chooser (which lists each folder inside as a "."
  // of its own): over the relay the host reads the files itself. Dropped through
  // DevTools, the drop never passes the host.
  for (const how of ['picked', 'dropped']) {
    test(`a ${how} folder with nested, non-ASCII paths arrives byte-identical over ${pathName}`, async () => {
      const before = appConsole.length;
      const link = await share([folder], how === 'dropped' ? { drop: true } : { folder: true });
      const { outcome, saved, context } = await receive(link, { relay });
      const found = appConsole.slice(before).join('\n').match(/The host reads (\d+) of (\d+) files itself/);
      if (how === 'picked') assert.deepEqual(found?.slice(1), relay ? ['3', '3'] : undefined);
      // The picker lists a folder's files in its own order; each keeps its path below the folder's parent.
      const expected = folderFiles.map((file) => path.relative(work, file).split(path.sep).join('/'));
      assert.deepEqual([...(outcome.saved ?? [outcome.error])].sort(), [...expected].sort());
      const byPath = new Map(folderFiles.map((file) => [path.relative(work, file).split(path.sep).join('/'), file]));
      await expectSameFiles(outcome.saved.map((relative) => byPath.get(relative)), saved);
      await finishShare();
      await context.close();
    });
  }
}

test('a link with another key is told so at once, and the share still serves its real link', async () => {
  const link = await share([files[1]]);
  const [origin, fragment] = link.split('#');
  const [, sessionId, flag] = fragment.split(',');
  const wrong = `${origin}#${randomBytes(32).toString('base64url')},${sessionId},${flag}`;
  const refused = await receive(wrong);
  assert.match(refused.outcome.error, /does not match the share/);
  assert.equal(refused.status, refused.outcome.error);
  assert.deepEqual(refused.saved, []);
  await refused.context.close();
  assert.equal(await app.text('.error-title'), null, 'the share did not fail');
  const { outcome, saved, context } = await receive(link);
  assert.deepEqual(outcome, { saved: ['one.bin'] });
  await expectSameFiles([files[1]], saved);
  await finishShare();
  await context.close();
});

test('a damaged link is refused by the receive page at once', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto('http://127.0.0.1:8787/quick#short,0badf00d,R');
  await page.waitForFunction(() => document.querySelector('#status').className === 'error');
  assert.equal(await page.textContent('#status'), 'This link is incomplete or damaged. Ask the sender for a new one.');
  await context.close();
});

test('no log line of the app, the receive page or the server carries a key', () => {
  assert.ok(appConsole.some((line) => line.startsWith('[App] Got share link:')), 'the app logged its links');
  assert.ok(sharedKeys.length >= 5);
  for (const [name, text] of [
    ['app', appConsole.join('\n') + app.stderr],
    ['receive page', pageConsole.join('\n')],
    ['server', server.log],
  ]) {
    assert.doesNotMatch(text, /quick#/, `${name} logged a link's fragment`);
    for (const key of sharedKeys) assert.ok(!text.includes(key), `${name} logged a key`);
  }
});
