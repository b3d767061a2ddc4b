// On demand: one share for anyone with the link, received by one and then by three
// Chromium browsers at once (each run as a user runs it, see plain-browser.mjs),
// over the direct path and over the relay. Prints, per path, the rate one recipient
// gets, the rate three get together and each of them, and the app's memory growth
// at its peak; every copy is checked byte for byte.
// Run through `cmake --build build --target recipients_bench`.
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { startPlainBrowser } from './plain-browser.mjs';
import { treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 256) * MiB;
const PATHS = (process.env.FERRYHOLD_BENCH_PATHS ?? 'direct,relay').split(',');
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-recipients-bench-'));
const source = path.join(work, 'payload.bin');

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

const rows = (app) =>
  app.evaluate(`[...document.querySelectorAll('.recipient')].map((row) => ({
    percent: Number(row.querySelector('.recipient-percent').textContent.replace('%', '')),
    state: row.querySelector('.recipient-state').textContent,
  }))`);

/** `count` browsers on one share: from the first per cent anywhere to the last copy complete. */
async function run(app, relay, count) {
  await app.choose('#share-recipients', 'anyone');
  const url = new URL(await app.share([source]));
  url.search = `?${relay ? 'relay&' : ''}save=download&wait=3000`;
  const before = treeRss(app.child.pid);
  let peak = before;
  const browsers = Array.from({ length: count }, () => startPlainBrowser('chromium', url.href));
  try {
    const until = Date.now() + 120_000;
    let now = await rows(app);
    while (!(now.length === count && now.some((row) => row.percent >= 1))) {
      if (Date.now() > until) throw new Error(`the transfers did not start: ${JSON.stringify(now)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
      now = await rows(app);
    }
    const started = Date.now();
    const finishedAt = new Map();
    while (finishedAt.size < count) {
      peak = Math.max(peak, treeRss(app.child.pid));
      now.forEach((row, index) => {
        if (row.state === 'Received' && !finishedAt.has(index)) finishedAt.set(index, Date.now() - started);
        if (/^(Failed|Connection lost)/.test(row.state) || row.state.startsWith('Did not')) throw new Error(`recipient ${index + 1}: ${row.state}`);
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
      now = await rows(app);
    }
    const ms = Math.max(...finishedAt.values()) / 0.99; // timed from the first per cent
    for (const browser of browsers) {
      const saved = path.join(browser.downloads, 'payload.bin');
      await waitFor(() => existsSync(saved) && statSync(saved).size === SIZE, 'a finished download', 60_000);
      if ((await sha256(saved)) !== digest) throw new Error('a copy differs from the file');
    }
    await app.evaluate(`document.querySelector('.end-share').click()`);
    await waitFor(() => app.text('.ended-title'), 'the share to end');
    await app.evaluate(`document.querySelector('.ended-panel .btn-primary').click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
    const each = [...finishedAt.values()].map((t) => SIZE / 1e6 / (t / 0.99 / 1000));
    return { together: (count * SIZE) / 1e6 / (ms / 1000), each, grew: peak - before };
  } finally {
    for (const browser of browsers) await browser.close();
  }
}

console.error(`writing ${SIZE / MiB} MiB`);
writeFileSync(source, randomBytes(SIZE));
const digest = await sha256(source);
const server = await startServer();
const app = await launchApp();
try {
  await app.invoke('window.show');
  const lines = [];
  for (const relay of PATHS.map((p) => p === 'relay')) {
    const one = await run(app, relay, 1);
    const three = await run(app, relay, 3);
    const name = relay ? 'relay' : 'direct';
    lines.push(
      `${name}: one recipient ${one.together.toFixed(1)} MB/s (app grew ${(one.grew / MiB).toFixed(0)} MiB); ` +
        `three at once ${three.together.toFixed(1)} MB/s together (${(three.together / one.together).toFixed(2)}× one), ` +
        `each ${three.each.map((r) => r.toFixed(1)).join(' / ')} MB/s (app grew ${(three.grew / MiB).toFixed(0)} MiB)`,
    );
    console.error(lines.at(-1));
  }
  console.log(`${SIZE / MiB} MiB to Chromium, every copy byte-identical, on ${availableParallelism()} cores:`);
  for (const line of lines) console.log(`  ${line}`);
} finally {
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
