// On demand: files brought to this computer through a request ("Receive
// files…"), from Chromium to the app, over the direct path and the relay, beside
// the sending direction (the app sharing the same file to Chromium). Prints the
// rate each way per path, from the moment the offer is accepted (or the page
// opens) to the file complete on disk, and the app's memory growth at its peak
// while it receives; every copy is checked byte for byte.
// Run through `cmake --build build --target request_bench`.
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { launchRecipientBrowser } from '../e2e/lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { startPlainBrowser } from './plain-browser.mjs';
import { treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 256) * MiB;
const PATHS = (process.env.FERRYHOLD_BENCH_PATHS ?? 'direct,relay').split(',');
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-request-bench-'));
const source = path.join(work, 'payload.bin');
const rate = (ms) => SIZE / 1e6 / (ms / 1000);

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

/** The app shares the file; a plain Chromium downloads it. */
async function sending(app, relay) {
  const url = new URL(await app.share([source]));
  url.search = `?${relay ? 'relay&' : ''}save=download`;
  const started = Date.now();
  const browser = startPlainBrowser('chromium', url.href);
  try {
    const saved = path.join(browser.downloads, 'payload.bin');
    await waitFor(() => existsSync(saved) && statSync(saved).size === SIZE, 'the download', 900_000);
    const ms = Date.now() - started;
    if ((await sha256(saved)) !== digest) throw new Error('the download differs from the file');
    await waitFor(() => app.text('.success-title'), '"Sent!"', 60_000);
    await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
    return ms;
  } finally {
    await browser.close();
  }
}

/** Chromium brings the file to the app through a request. */
async function receiving(app, browser, relay) {
  const folder = mkdtempSync(path.join(work, 'into-'));
  const url = new URL(await app.openRequest(folder));
  if (relay) url.search = '?relay';
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url.href);
    await page.setInputFiles('#files-input', source);
    await page.click('#send');
    await waitFor(() => app.evaluate(`!!document.querySelector('.request-accept')`), 'the offer', 60_000);
    const before = treeRss(app.child.pid);
    let peak = before;
    const started = Date.now();
    await app.evaluate(`document.querySelector('.request-accept').click()`);
    await waitFor(() => {
      peak = Math.max(peak, treeRss(app.child.pid));
      return app.text('.request-saved');
    }, 'the file saved', 900_000);
    const ms = Date.now() - started;
    if ((await sha256(path.join(folder, 'payload.bin'))) !== digest) throw new Error('the saved file differs');
    await app.evaluate(`document.querySelector('.request-close').click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
    return { ms, grew: peak - before };
  } finally {
    await context.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

console.error(`writing ${SIZE / MiB} MiB`);
writeFileSync(source, randomBytes(SIZE));
const digest = await sha256(source);
const server = await startServer();
const app = await launchApp();
const browser = await launchRecipientBrowser();
try {
  await app.invoke('window.show');
  const lines = [];
  for (const relay of PATHS.map((p) => p === 'relay')) {
    const sent = await sending(app, relay);
    const got = await receiving(app, browser, relay);
    lines.push(
      `${relay ? 'relay' : 'direct'}: browser to app ${rate(got.ms).toFixed(1)} MB/s (app grew ${(got.grew / MiB).toFixed(0)} MiB); ` +
        `app to browser ${rate(sent).toFixed(1)} MB/s`,
    );
    console.error(lines.at(-1));
  }
  console.log(`${SIZE / MiB} MiB between the app and Chromium, every copy byte-identical:`);
  for (const line of lines) console.log(`  ${line}`);
} finally {
  await browser.close();
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
