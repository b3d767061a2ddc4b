// On demand: how much the recipient's browser grows while it receives one large
// file, by save path (a folder written as pieces arrive, a download streamed by
// the service worker, and memory, the old way), in Chromium and in Firefox.
// Goal: under 64 MiB of growth on the two streaming paths.
//
// The browsers run as users run them (see plain-browser.mjs); the page's test
// hooks make the choice a user would click, held until the browser has settled,
// and the folder is the origin-private file system, written through the same
// directory API. Growth is measured from the first per cent sent to the largest
// total of all the browser's processes until the app says "Sent!".
//
// Run through `cmake --build build --target receive_memory_bench` (needs root);
// FERRYHOLD_BENCH_MIB sets the size (default 1024), FERRYHOLD_BENCH_ONLY one
// case, e.g. "chromium:folder".
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { followShare, startPlainBrowser } from './plain-browser.mjs';
import { processName, treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 1024) * MiB;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-receive-bench-'));
const source = path.join(work, 'payload.bin');
const SETTLE_MS = 10_000;

writeFileSync(source, '');
for (let left = SIZE; left > 0; left -= 64 * MiB) writeFileSync(source, randomBytes(Math.min(left, 64 * MiB)), { flag: 'a' });
const server = await startServer();
const app = await launchApp();
await app.invoke('window.show');
const rows = [];
try {
  for (const engine of ['chromium', 'firefox']) {
    for (const [saveWay, query] of [
      ['folder', '?folder=opfs&save=folder'],
      ['service worker', '?save=download'],
      ['service worker, relay', '?relay&save=download'],
      ['memory', '?save=memory'],
    ]) {
      const only = process.env.FERRYHOLD_BENCH_ONLY;
      if (only && only !== `${engine}:${saveWay}`) continue;
      // Firefox offers its users no folder to write into, but writes the
      // origin-private one through the same API: measured for comparison.
      const url = new URL(await app.share([source]));
      // The choice comes after the browser has settled, so its start-up is not counted.
      url.search = `${query}&wait=${SETTLE_MS}`;
      const browser = startPlainBrowser(engine, url.href);
      try {
        // Each process's share at the start and at the peak, to say which grew.
        let before = null;
        let atPeak = new Map();
        let peakTotal = 0;
        const measure = () => {
          const now = new Map();
          const total = treeRss(browser.pid, { byProcess: now });
          before ??= now;
          if (total > peakTotal) [peakTotal, atPeak] = [total, now];
          return total;
        };
        const run = await followShare(app, measure);
        let outcome = run.outcome;
        if (outcome === 'ok' && saveWay !== 'folder') {
          // The download must be the whole file, renamed from its partial name.
          const saved = path.join(browser.downloads, 'payload.bin');
          await waitFor(() => existsSync(saved) && statSync(saved).size === SIZE, 'the finished download', 60_000).catch(() => {
            outcome = 'the download is not complete';
          });
        }
        await app.evaluate(`document.querySelector('.success-panel .btn-primary, .error-panel .btn-primary').click()`);
        const growers = [...atPeak]
          .map(([pid, rss]) => [processName(pid), (rss - (before.get(pid) ?? 0)) / MiB])
          .sort((a, b) => b[1] - a[1])
          .slice(0, 3)
          .map(([name, mib]) => `${name} +${mib.toFixed(0)}`)
          .join(', ');
        const row = { engine, saveWay, outcome, growthMiB: ((run.peak - run.first) / MiB).toFixed(1), seconds: (run.ms / 1000).toFixed(1), growers };
        rows.push(row);
        console.log(JSON.stringify(row));
      } finally {
        await browser.close();
      }
    }
  }
} finally {
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
console.log(`\nRecipient browser growth while receiving ${SIZE / MiB} MiB (all its processes, peak minus at the start of sending):`);
console.log('| engine | save path | growth (MiB) | seconds | outcome | grew most |\n|---|---|---|---|---|---|');
for (const r of rows) console.log(`| ${r.engine} | ${r.saveWay} | ${r.growthMiB} | ${r.seconds} | ${r.outcome} | ${r.growers} |`);
