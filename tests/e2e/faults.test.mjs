// Faults in the middle of a transfer, on a real link (see lib/fault-rig.mjs). For
// each fault and path: what each end shows, and an upper bound on how long until
// it shows it. A lost connection no longer ends the share: the sender waits for
// its recipient, and a page that can go on does (resume.test.mjs measures it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { unlinkSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from './lib/app.mjs';
import { FaultRig, MiB, PAGE, WAITING_FOR_RETURN } from './lib/fault-rig.mjs';

const rig = new FaultRig();

before(() => rig.start());
after(() => rig.stop());

const big = () => rig.writeRandom('big.bin', 96 * MiB);

/** The page's last word: "done" or an error. */
const pageFinishes = (page) =>
  waitFor(async () => {
    const v = await rig.pageView(page);
    return v.kind === 'done' || v.kind === 'error' ? { kind: v.kind, text: v.text } : undefined;
  }, 'the page to finish', 60_000);

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';

  test(`${pathName}: the recipient's browser killed: the sender waits for it`, async () => {
    await rig.freshBrowser();
    await rig.startShare([big()], { relay });
    rig.killBrowser();
    // Relay: the server sees the socket end at once. Direct: the peer connection stops answering.
    const view = await rig.appShows('interrupted', WAITING_FOR_RETURN, relay ? 10 : 45);
    assert.ok(view.percent >= 5, 'the ring stays at the share reached');
    await rig.backToIdle();
  });

  test(`${pathName}: the sender cancels`, async () => {
    await rig.freshBrowser();
    const { page, context, downloads } = await rig.startShare([big()], { relay });
    await rig.app.evaluate(`document.querySelector('.transfer-panel .btn-text').click()`);
    await rig.appShows('idle', undefined, 2);
    await rig.pageShows(page, [PAGE.senderCancelled, PAGE.senderGone], 10);
    await rig.expectSaved(downloads, []);
    await context.close();
  });

  test(`${pathName}: the recipient cancels`, async () => {
    await rig.freshBrowser();
    const { page, context, downloads } = await rig.startShare([big()], { relay });
    await page.click('#cancel');
    await rig.appShows('error', 'User canceled', 10);
    await rig.pageShows(page, PAGE.cancelled, 2);
    await rig.expectSaved(downloads, []);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: the recipient reloads the page: the download starts again and completes`, async () => {
    await rig.freshBrowser();
    const file = big();
    const { page, context, downloads } = await rig.startShare([file], { relay });
    await page.reload();
    await rig.appShows('finished', '1 file transferred', 120);
    assert.deepEqual(await pageFinishes(page), { kind: 'done', text: '1 file received.' });
    assert.match((await rig.pageView(page)).route, /The interrupted download could not go on, so it starts again\./);
    await rig.expectSaved(downloads, [file]);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: the network cut for 5 s, then back: the transfer completes`, async () => {
    await rig.freshBrowser();
    const file = rig.writeRandom('cut-short.bin', 48 * MiB);
    const { page, context, downloads } = await rig.startShare([file], { relay });
    rig.cutLink();
    await sleep(5000);
    rig.healLink();
    await rig.appShows('finished', '1 file transferred', 120);
    assert.deepEqual(await pageFinishes(page), { kind: 'done', text: '1 file received.' });
    await rig.expectSaved(downloads, [file]);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: a picked file removed before it is sent fails alone`, async () => {
    await rig.freshBrowser();
    const first = rig.writeRandom('first.bin', 24 * MiB);
    const doomed = rig.writeRandom('doomed.bin', 1 * MiB);
    const last = rig.writeRandom('last.bin', 1 * MiB);
    // Removed once the share is made, before the recipient comes: a file larger than a
    // frame is opened only in its turn, after the first one (removed while the first
    // is under way, it raced a fast machine's relay to the end of the first).
    const { page, context, downloads } = await rig.startShare([first, doomed, last], { relay, percent: null, beforeOpen: () => unlinkSync(doomed) });
    await rig.appShows('error', 'doomed.bin changed or was removed after it was chosen. The other 2 files were sent.', 60);
    const status = await pageFinishes(page);
    assert.equal(status.text, '2 of 3 files received. doomed.bin changed or was removed after it was chosen.');
    await rig.expectSaved(downloads, [first, last]);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: small files read together, one removed before the recipient came: it alone fails`, async () => {
    await rig.freshBrowser();
    const small = ['a.txt', 'doomed.txt', 'c.txt', 'd.txt'].map((name) => rig.writeRandom(name, 50_000));
    const { page, context, downloads } = await rig.startShare(small, { relay, percent: null, beforeOpen: () => unlinkSync(small[1]) });
    await rig.appShows('error', 'doomed.txt changed or was removed after it was chosen. The other 3 files were sent.', 60);
    const status = await pageFinishes(page);
    assert.equal(status.text, '3 of 4 files received. doomed.txt changed or was removed after it was chosen.');
    await rig.expectSaved(downloads, [small[0], small[2], small[3]]);
    await rig.backToIdle();
    await context.close();
  });

  test(`${pathName}: the server killed, then back after 3 s: the transfer completes`, async () => {
    await rig.freshBrowser();
    const file = rig.writeRandom('server.bin', 48 * MiB);
    const { page, context, downloads } = await rig.startShare([file], { relay });
    await rig.server.stop('SIGKILL');
    try {
      // The relay runs through the server: the sender waits; the data channel needs no server.
      if (relay) await rig.appShows('interrupted', WAITING_FOR_RETURN, 5);
      await sleep(3000);
    } finally {
      rig.server = await rig.startServer();
    }
    await rig.appShows('finished', '1 file transferred', 120);
    assert.deepEqual(await pageFinishes(page), { kind: 'done', text: '1 file received.' });
    await rig.expectSaved(downloads, [file]);
    await rig.backToIdle();
    await context.close();
  });
}
