// On demand: how much the recipient's browser grows while it receives one large
// file, by save path (a folder written as pieces arrive, a download streamed by
// the service worker, and memory, the old way), in Chromium and in Firefox.
// Goal: under 64 MiB of growth on the two streaming paths.
//
// The browsers run as a user runs them: started from their own binaries with a
// profile on disk, no automation attached. Under WebDriver BiDi, Firefox's
// parent process kept a copy of every byte the service worker streamed (about
// the whole file), which a user's Firefox does not. The page's test hooks make
// the choice a user would click (`?save=`, held until the browser has settled),
// and the folder is the origin-private file system, written through the same
// directory API.
// Growth is measured from the first per cent sent to the largest
// total of all the browser's processes until the app says "Sent!".
//
// Run through `cmake --build build --target receive_memory_bench` (needs root);
// FERRYHOLD_BENCH_MIB sets the size (default 1024), FERRYHOLD_BENCH_ONLY one
// case, e.g. "chromium:folder".
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 1024) * MiB;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-receive-bench-'));
const source = path.join(work, 'payload.bin');
const SETTLE_MS = 10_000;

/** Starts `engine` on `link` with a fresh profile that saves downloads into `downloads`. */
function startBrowser(engine, link, profile, downloads) {
  if (engine === 'firefox') {
    const prefs = {
      'browser.download.dir': downloads,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.start_downloads_in_tmp_dir': false,
      'browser.shell.checkDefaultBrowser': false,
      'datareporting.policy.dataSubmissionEnabled': false,
    };
    writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    return spawn('/usr/bin/firefox-esr', ['--headless', '--no-remote', '--profile', profile, link], { stdio: 'ignore' });
  }
  mkdirSync(path.join(profile, 'Default'));
  const prefs = { download: { default_directory: downloads, prompt_for_download: false } };
  writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(prefs));
  const args = ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'];
  return spawn('/usr/bin/chromium', [...args, `--user-data-dir=${profile}`, link], { stdio: 'ignore' });
}

/** A process's name and, for Chromium's helpers, its type. */
function processName(pid) {
  try {
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = /--type=([a-z-]+)/.exec(cmdline)?.[1];
    const utility = /--utility-sub-type=([\w.]+)/.exec(cmdline)?.[1];
    return [readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), type ?? '', utility].filter(Boolean).join(' ');
  } catch {
    return `pid ${pid}`;
  }
}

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
      ['memory', '?save=memory'],
    ]) {
      const only = process.env.FERRYHOLD_BENCH_ONLY;
      if (only && only !== `${engine}:${saveWay}`) continue;
      // Only Chromium-family browsers offer a folder to write into.
      if (engine === 'firefox' && saveWay === 'folder') continue;
      const url = new URL(await app.share([source]));
      // The choice comes after the browser has settled, so its start-up is not counted.
      url.search = `${query}&wait=${SETTLE_MS}`;
      const profile = mkdtempSync(path.join(tmpdir(), `ferryhold-${engine}-profile-`));
      const downloads = mkdtempSync(path.join(tmpdir(), `ferryhold-${engine}-downloads-`));
      const browser = startBrowser(engine, url.href, profile, downloads);
      try {
        const panel = () => app.evaluate(`(document.querySelector('.success-title, .error-title, .transfer-panel')?.className ?? '')`);
        // The app shows its ring when the recipient connects; the bytes start after the held choice.
        const percent = () => app.evaluate(`parseInt(document.querySelector('.progress-text')?.textContent ?? '', 10) || 0`);
        await waitFor(async () => {
          const now = await panel();
          return now !== '' && (now !== 'transfer-panel' || (await percent()) >= 1);
        }, 'the transfer to start', 60_000);
        const before = new Map();
        const beforeTotal = treeRss(browser.pid, { byProcess: before });
        let peak = beforeTotal;
        let atPeak = before;
        const started = Date.now();
        for (;;) {
          const now = new Map();
          const total = treeRss(browser.pid, { byProcess: now });
          if (total > peak) [peak, atPeak] = [total, now];
          if ((await panel()) !== 'transfer-panel') break;
          await new Promise((resolve) => setTimeout(resolve, 250));
        }
        const seconds = (Date.now() - started) / 1000;
        let outcome = (await app.text('.success-title')) ? 'ok' : await app.text('.error-title');
        if (outcome === 'ok' && saveWay !== 'folder') {
          // The download must be the whole file, renamed from its partial name.
          await waitFor(() => readdirSync(downloads).some((n) => n === 'payload.bin' && statSync(path.join(downloads, n)).size === SIZE), 'the finished download', 60_000).catch(() => {
            outcome = `download: ${readdirSync(downloads).join(', ') || 'none'}`;
          });
        }
        await app.evaluate(`document.querySelector('.success-panel .btn-primary, .error-panel .btn-primary').click()`);
        const growers = [...atPeak]
          .map(([pid, rss]) => [processName(pid), (rss - (before.get(pid) ?? 0)) / MiB])
          .sort((a, b) => b[1] - a[1])
          .slice(0, 3)
          .map(([name, mib]) => `${name} +${mib.toFixed(0)}`)
          .join(', ');
        const row = { engine, saveWay, outcome, growthMiB: ((peak - beforeTotal) / MiB).toFixed(1), seconds: seconds.toFixed(1), growers };
        rows.push(row);
        console.log(JSON.stringify(row));
      } finally {
        browser.kill();
        await new Promise((resolve) => (browser.exitCode !== null ? resolve() : browser.once('exit', resolve)));
        // Its helpers may still be closing files in the profile.
        rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
        rmSync(downloads, { recursive: true, force: true });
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
