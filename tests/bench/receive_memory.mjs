// On demand: how much the recipient's browser grows while it receives one large
// file, by save path (a folder written as pieces arrive, a download streamed by
// the service worker, and memory, the old way), in Chromium and in Firefox.
// Goal: under 64 MiB of growth on the two streaming paths. The folder is the
// origin-private file system, written through the same directory API.
// Run through `cmake --build build --target receive_memory_bench` (needs root);
// FERRYHOLD_BENCH_MIB sets the size (default 1024).
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { launchRecipient } from '../e2e/lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 1024) * MiB;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-receive-bench-'));
const source = path.join(work, 'payload.bin');

/** The browser's processes: everything the bench started but the app and the server. */
const descendantsRss = (root, skip, byProcess) => treeRss(root, { withRoot: false, skip, byProcess });

writeFileSync(source, '');
for (let left = SIZE; left > 0; left -= 64 * MiB) writeFileSync(source, randomBytes(Math.min(left, 64 * MiB)), { flag: 'a' });
const server = await startServer();
const app = await launchApp();
await app.invoke('window.show');
const skip = new Set([app.child.pid, server.child.pid]);
const rows = [];
try {
  for (const engine of ['chromium', 'firefox']) {
    // A profile on disk, as a user's: the private folder of an off-the-record one lives in memory.
    const recipient = await launchRecipient(engine, { persistent: true });
    try {
      for (const [saveWay, query, button] of [
        ['folder', '?folder=opfs', '#save-folder'],
        ['service worker', '', '#save-download'],
        ['memory', '?save=memory', null],
      ]) {
        // FERRYHOLD_BENCH_ONLY=engine:path (e.g. "chromium:folder") runs one case.
        const only = process.env.FERRYHOLD_BENCH_ONLY;
        if (only && only !== `${engine}:${saveWay}`) continue;
        const url = new URL(await app.share([source]));
        url.search = query;
        const session = await recipient.open(url.href);
        if (button) await session.page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
        const beforeByProcess = new Map();
        const before = descendantsRss(process.pid, skip, beforeByProcess);
        let peak = before;
        let peakByProcess = beforeByProcess;
        const sampler = setInterval(() => {
          const now = new Map();
          const total = descendantsRss(process.pid, skip, now);
          if (total > peak) [peak, peakByProcess] = [total, now];
        }, 250);
        const started = Date.now();
        if (button) await session.page.click(button);
        const outcome = await session.page.evaluate(() => window.__ferryholdReceived.then(() => 'ok', (e) => e.message));
        clearInterval(sampler);
        const seconds = (Date.now() - started) / 1000;
        if (saveWay === 'folder') await session.page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('payload.bin'));
        await session.close();
        await waitFor(() => app.text('.success-title').then((t) => t || app.text('.error-title')), 'the outcome in the app', 60_000);
        await app.evaluate(`document.querySelector('.success-panel .btn-primary, .error-panel .btn-primary').click()`);
        // Which processes grew most, by name, at the peak.
        const comm = (pid) => {
          try {
            const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
            const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1];
            const utility = /--utility-sub-type=([\w.]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1];
            return [name, type ?? 'main', utility].filter(Boolean).join(' ');
          } catch {
            return `pid ${pid}`;
          }
        };
        const growers = [...peakByProcess]
          .map(([pid, rss]) => [comm(pid), (rss - (beforeByProcess.get(pid) ?? 0)) / MiB])
          .sort((a, b) => b[1] - a[1])
          .slice(0, 3)
          .map(([name, mib]) => `${name} +${mib.toFixed(0)}`)
          .join(', ');
        const row = { engine, saveWay, outcome, growthMiB: ((peak - before) / MiB).toFixed(1), seconds: seconds.toFixed(1), growers };
        rows.push(row);
        console.log(JSON.stringify(row));
      }
    } finally {
      await recipient.close();
    }
  }
} finally {
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
console.log(`\nRecipient browser growth while receiving ${SIZE / MiB} MiB (all its processes, peak minus before):`);
console.log('| engine | save path | growth (MiB) | seconds | outcome | grew most |\n|---|---|---|---|---|---|');
for (const r of rows) console.log(`| ${r.engine} | ${r.saveWay} | ${r.growthMiB} | ${r.seconds} | ${r.outcome} | ${r.growers} |`);
