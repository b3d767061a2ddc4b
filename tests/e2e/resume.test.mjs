// An interrupted share continues from where it stopped, on a real link (see
// lib/fault-rig.mjs): a large file, a fault at about half, then the file must
// arrive identical, both ends must say what happened, and the bytes sent again
// must be about the half that was missing (each figure is printed at the end).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchPersistentRecipient } from './lib/browser.mjs';
import { FaultRig, MiB, PAGE, sha256, WAITING_FOR_RETURN } from './lib/fault-rig.mjs';

const rig = new FaultRig();
// Each path's file takes long enough that every fault finds it mid-file: the relay
// runs several times faster than the direct path.
const SIZES = { direct: 64 * MiB, relay: 200 * MiB };
const NAME = 'resume.bin';
const RESUMED_LINE = 'Resumed after the connection was lost';
const sources = {};
const figures = [];

before(async () => {
  await rig.start();
  for (const [pathName, size] of Object.entries(SIZES)) {
    mkdirSync(path.join(rig.work, pathName));
    const file = rig.writeRandom(path.join(pathName, NAME), size);
    sources[pathName] = { file, size, digest: await sha256(file) };
  }
});

after(async () => {
  await rig.stop();
  console.log(
    ['\n| fault | share at the fault | sent again | of the file |', '|---|---|---|---|']
      .concat(figures.map(([fault, at, again, size]) => `| ${fault} | ${at} % | ${(again / MiB).toFixed(0)} MiB | ${((again / size) * 100).toFixed(0)} % |`))
      .join('\n'),
  );
});

// Each window the app shows, as a test follows it, so that a short one is not missed.
function watchApp() {
  const seen = [];
  let on = true;
  const done = (async () => {
    while (on) {
      const view = await rig.appView().catch(() => null);
      if (view && seen.at(-1)?.panel !== view.panel) seen.push(view);
      if (view?.note) seen.push({ panel: 'note', text: view.note });
      await sleep(200);
    }
  })();
  return async () => {
    on = false;
    await done;
    return seen;
  };
}

// What the connections after the first carried: the file's bytes sent again.
const sentAgain = () => rig.app.evaluate('(window.__ferryholdTransfers ?? []).slice(1).reduce((n, t) => n + t.dataBytesSent, 0)');

/** The app says "Sent!", the page that the file is in, and that it resumed. */
async function bothFinish(page, limitS) {
  await rig.appShows('finished', '1 file transferred', limitS);
  const view = await rig.pageShows(page, '1 file received.', 60, 'done');
  assert.match(view.route, new RegExp(PAGE.resumed.replace('.', '\\.')));
}

/** Checks the bytes sent again against what was missing of a file of `size` at `percent`, and notes the figure. */
async function sentOnlyTheRest(fault, size, percent, slack = 0.15) {
  const again = await sentAgain();
  figures.push([fault, percent, again, size]);
  assert.ok(again > 0, 'the rest was sent over a new connection');
  assert.ok(again <= size * (1 - percent / 100 + slack), `${again} bytes sent again after ${percent} %`);
}

/** The file in the page's origin-private folder: its digest, and every name there. */
function opfsFile(page) {
  return page.evaluate(async (name) => {
    const root = await navigator.storage.getDirectory();
    const names = [];
    for await (const key of root.keys()) names.push(key);
    const file = await (await root.getFileHandle(name)).getFile();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
    return { names, digest: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
  }, NAME);
}

/**
 * The folder once the browser has removed the swap file of the writer the first
 * page left open (it does so a little after that page goes), or as it stands after 30 s.
 */
async function settledFolder(page) {
  let saved;
  for (let waited = 0; waited < 30_000; waited += 500) {
    saved = await opfsFile(page);
    if (saved.names.length === 1) break;
    await sleep(500);
  }
  return saved;
}

const interruptedAt = async (limitS) => (await rig.appShows('interrupted', WAITING_FOR_RETURN, limitS)).percent;

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';
  const folder = `?${relay ? 'relay&' : ''}folder=opfs&save=folder`;

  test(`${pathName}: a 60 s network cut at half: both ends wait, then the rest arrives`, async () => {
    const { file: source, size } = sources[pathName];
    await rig.freshBrowser();
    await rig.app.evaluate('window.__ferryholdTransfers = []');
    const { page, context, downloads } = await rig.startShare([source], { relay, percent: 50 });
    const watch = watchApp();
    const cut = Date.now();
    rig.cutLink();
    let percent;
    try {
      percent = await interruptedAt(60);
      await rig.pageShows(page, PAGE.reconnecting, 60, 'info');
      const views = await rig.appView();
      assert.match(await rig.app.text('.transfer-note'), /The share stays open for 10 minutes\./);
      assert.equal(views.percent, percent, 'the ring stays where it was');
      await sleep(Math.max(0, 60_000 - (Date.now() - cut)));
    } finally {
      rig.healLink();
    }
    await bothFinish(page, 180);
    assert.ok((await watch()).some((v) => v.panel === 'note' && v.text === RESUMED_LINE), 'the app said it resumed');
    await rig.expectSaved(downloads, [source]);
    await sentOnlyTheRest(`${pathName}, 60 s cut`, size, percent);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: the server restarted at half: the share goes on, and the next one works`, async () => {
    const { file: source, size } = sources[pathName];
    await rig.freshBrowser();
    await rig.app.evaluate('window.__ferryholdTransfers = []');
    const { page, context, downloads } = await rig.startShare([source], { relay, percent: 50 });
    const watch = watchApp();
    await rig.restartServer();
    if (relay) {
      // The relay runs through the server: both ends lose it and meet again.
      await bothFinish(page, 180);
      const seen = await watch();
      const lost = seen.find((v) => v.panel === 'interrupted');
      assert.ok(lost, 'the app said the connection was lost');
      await sentOnlyTheRest('relay, server restarted', size, lost.percent);
    } else {
      // The data channel needs no server: the transfer goes on to its end.
      await rig.appShows('finished', '1 file transferred', 180);
      await rig.pageShows(page, '1 file received.', 60, 'done');
      await watch();
      assert.equal(await sentAgain(), 0);
    }
    await rig.expectSaved(downloads, [source]);
    await rig.backToIdle();
    await context.close();

    const after = rig.writeRandom('after.bin', 2 * MiB);
    const next = await rig.startShare([after], { relay, percent: 0 });
    await rig.appShows('finished', '1 file transferred', 60);
    await rig.expectSaved(next.downloads, [after]);
    await next.context.close();
    await rig.backToIdle();
  });

  test(`${pathName}: the page reloaded at half (folder): it continues into the same file`, async () => {
    const { file: source, size, digest } = sources[pathName];
    await rig.freshBrowser();
    await rig.app.evaluate('window.__ferryholdTransfers = []');
    const { page, context } = await rig.startShare([source], { relay, search: folder, percent: 50 });
    const watch = watchApp();
    const percent = parseInt((await rig.appView()).text, 10);
    await page.reload();
    await bothFinish(page, 240);
    assert.ok((await watch()).some((v) => v.panel === 'note' && v.text === RESUMED_LINE), 'the app said it resumed');
    assert.deepEqual(await settledFolder(page), { names: [NAME], digest });
    await sentOnlyTheRest(`${pathName}, page reloaded`, size, percent, 0.4);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: the browser killed at half and opened again on the link (folder): it continues`, async () => {
    const { file: source, size, digest } = sources[pathName];
    await rig.browser?.close().catch(() => {});
    rig.browser = undefined;
    await rig.app.evaluate('window.__ferryholdTransfers = []');
    const profile = mkdtempSync(path.join(tmpdir(), 'ferryhold-resume-profile-'));
    try {
      const url = new URL(await rig.app.share([source]));
      url.search = folder;
      let context = await launchPersistentRecipient({ netns: rig.ns, profile });
      await (await context.newPage()).goto(url.href);
      await rig.ringPast(50);
      const percent = parseInt((await rig.appView()).text, 10);
      rig.killBrowser();
      await rig.appShows('interrupted', WAITING_FOR_RETURN, relay ? 15 : 60);
      await sleep(2000);
      const watch = watchApp();
      context = await launchPersistentRecipient({ netns: rig.ns, profile });
      const page = await context.newPage();
      await page.goto(url.href);
      await bothFinish(page, 240);
      assert.ok((await watch()).some((v) => v.panel === 'note' && v.text === RESUMED_LINE), 'the app said it resumed');
      assert.deepEqual(await settledFolder(page), { names: [NAME], digest });
      await sentOnlyTheRest(`${pathName}, browser killed`, size, percent, 0.4);
      await context.close();
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
    await rig.backToIdle();
  });
}
