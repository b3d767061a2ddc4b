// A request for files across a real link that breaks (see lib/fault-rig.mjs):
// the sending browser is cut off for 60 s once it has sent part of a file, on the
// direct path and on the relay. Both ends must say so and wait, the file must
// arrive identical, and only about the part that was missing may be sent again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { waitFor } from './lib/app.mjs';
import { FaultRig, MiB, sha256 } from './lib/fault-rig.mjs';

const rig = new FaultRig();
// The relay runs far ahead of the app's disk: a larger file, cut sooner, so that the
// cut finds the sender mid-file.
const SIZES = { direct: 48 * MiB, relay: 160 * MiB };
const CUT_AT = { direct: 0.4, relay: 0.15 };
const APP_WAITS = 'Connection lost. Waiting for the sender to come back…';
const PAGE_RECONNECTS = 'Connection lost. Connecting to the recipient again…';
const sources = {};

before(async () => {
  await rig.start();
  for (const [pathName, size] of Object.entries(SIZES)) {
    const file = rig.writeRandom(`cut-${pathName}.bin`, size);
    sources[pathName] = { file, size, name: path.basename(file), digest: await sha256(file) };
  }
});

after(() => rig.stop());

const appText = (selector) => rig.app.text(`.request-panel ${selector}`);

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';

  test(`${pathName}: a 60 s cut mid-file: both ends wait, then the rest arrives and only the rest is sent again`, async () => {
    const { file: source, size: SIZE, name: NAME, digest } = sources[pathName];
    await rig.freshBrowser();
    const folder = path.join(rig.work, `into-${pathName}`);
    const url = new URL(await rig.app.openRequest(folder));
    if (relay) url.search = '?relay';

    const context = await rig.browser.newContext();
    const page = await context.newPage();
    await page.goto(url.href);
    await page.setInputFiles('#files-input', source);
    await page.click('#send');
    await waitFor(() => rig.app.evaluate(`!!document.querySelector('.request-accept')`), 'the offer', 60_000);
    await rig.app.evaluate(`document.querySelector('.request-accept').click()`);
    const percentNow = async () => parseInt((await appText('.progress-text')) ?? '0', 10);
    // Cut where the sender is: what it sent before reaches the app after the cut too.
    const sent = () => page.evaluate(() => window.__ferryholdTransfers?.[0]?.dataBytesSent ?? 0);
    await waitFor(async () => (await sent()) >= SIZE * CUT_AT[pathName], 'part of the file sent', 180_000);

    const cut = Date.now();
    rig.cutLink();
    let percent;
    try {
      await waitFor(async () => (await appText('.transfer-status')) === APP_WAITS, 'the app to wait for the sender', 60_000);
      percent = await percentNow();
      await waitFor(async () => (await page.textContent('#status')) === PAGE_RECONNECTS, 'the page to connect again', 60_000);
      await sleep(Math.max(0, 60_000 - (Date.now() - cut)));
    } finally {
      rig.healLink();
    }
    assert.equal(await percentNow(), percent, 'the ring stays where it was');
    await waitFor(() => appText('.request-saved'), 'the file saved', 240_000);
    const outcome = await page.evaluate(() => window.__ferryholdSent.then(() => 'sent', (error) => error.message));
    assert.equal(outcome, 'sent');
    assert.equal(await sha256(path.join(folder, NAME)), digest);
    const again = await page.evaluate(() => window.__ferryholdTransfers.slice(1).reduce((n, t) => n + t.dataBytesSent, 0));
    console.log(`${pathName}: cut at ${percent} %, ${(again / MiB).toFixed(1)} MiB sent again`);
    assert.ok(again > 0, 'the rest came over a new connection');
    assert.ok(again <= SIZE * (1 - percent / 100 + 0.15), `${again} bytes sent again after ${percent} %`);
    await rig.app.evaluate(`document.querySelector('.request-close').click()`);
    await waitFor(() => rig.app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
    await context.close();
  });
}
