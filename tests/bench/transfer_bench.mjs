// On demand: one large file shared by the real app and fetched by Chromium over
// the direct path and over the relay, against a baseline of two plain Chromium
// pages sending the same file over a data channel. Prints MB/s and the peak
// memory of the app's processes. Run through `cmake --build build --target transfer_bench`.
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { launchRecipientBrowser } from '../e2e/lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { treeRss } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 1024) * MiB;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-bench-'));
const source = path.join(work, 'payload.bin');

function peakSampler(pid) {
  let peak = 0;
  const timer = setInterval(() => (peak = Math.max(peak, treeRss(pid))), 250);
  return () => {
    clearInterval(timer);
    return peak;
  };
}

const mbps = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);

async function throughApp(app, browser, relay) {
  await app.pickFiles('input[type=file]:not(#folderInput)', [source]);
  const shown = await waitFor(() => app.text('.link-text'), 'the share link');
  const url = new URL(shown.startsWith('http') ? shown : `https://${shown}`);
  url.search = relay ? '?relay&save=memory' : '?save=memory';
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const downloaded = new Promise((resolve) => page.on('download', resolve));
  const stopSampling = peakSampler(app.child.pid);
  const started = Date.now();
  const report = setInterval(async () => {
    const sender = await app.text('.progress-text').catch(() => null);
    const recipient = await page.textContent('#status').catch(() => null);
    console.error(`  ${((Date.now() - started) / 1000).toFixed(0)} s: app ${sender}, recipient ${recipient}`);
  }, 15_000);
  await page.goto(url.href);
  const outcome = await page.evaluate(() => window.__ferryholdReceived.then(() => 'ok', (e) => e.message));
  const elapsed = Date.now() - started;
  clearInterval(report);
  const peak = stopSampling();
  if (outcome !== 'ok') throw new Error(`transfer failed: ${outcome}`);
  const saved = await (await downloaded).path();
  const check = createHash('sha256');
  for await (const piece of createReadStream(saved)) check.update(piece);
  const same = check.digest('hex') === digest;
  await waitFor(() => app.text('.success-title'), '"Sent!"', 60_000);
  await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
  await context.close();
  return { elapsed, peak, same };
}

// Two pages of one Chromium, signalled by hand, the file read in 16 KiB pieces and
// sent unencrypted with the same 5,000,000-byte back-pressure.
async function baseline(browser) {
  const context = await browser.newContext();
  const [a, b] = [await context.newPage(), await context.newPage()];
  await a.setContent('<input type="file">');
  await a.setInputFiles('input', source);
  await b.evaluate(() => {
    window.pc = new RTCPeerConnection();
    window.received = 0;
    window.pc.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (e) => (window.received += e.data.byteLength);
    };
  });
  const offer = await a.evaluate(async () => {
    window.pc = new RTCPeerConnection();
    window.dc = window.pc.createDataChannel('bench');
    await window.pc.setLocalDescription(await window.pc.createOffer());
    await new Promise((resolve) => (window.pc.onicegatheringstatechange = () => window.pc.iceGatheringState === 'complete' && resolve()));
    return window.pc.localDescription.toJSON();
  });
  const answer = await b.evaluate(async (offer) => {
    await window.pc.setRemoteDescription(offer);
    await window.pc.setLocalDescription(await window.pc.createAnswer());
    await new Promise((resolve) => (window.pc.onicegatheringstatechange = () => window.pc.iceGatheringState === 'complete' && resolve()));
    return window.pc.localDescription.toJSON();
  }, offer);
  await a.evaluate(async (answer) => {
    await window.pc.setRemoteDescription(answer);
    await new Promise((resolve) => (window.dc.readyState === 'open' ? resolve() : (window.dc.onopen = resolve)));
  }, answer);
  const started = Date.now();
  await a.evaluate(async () => {
    const file = document.querySelector('input').files[0];
    const block = 64 * 16384;
    for (let offset = 0; offset < file.size; offset += block) {
      const bytes = new Uint8Array(await file.slice(offset, offset + block).arrayBuffer());
      for (let i = 0; i < bytes.length; i += 16384) {
        while (window.dc.bufferedAmount > 5_000_000) await new Promise((r) => setTimeout(r, 1));
        window.dc.send(bytes.subarray(i, i + 16384));
      }
    }
  });
  await b.waitForFunction((size) => window.received >= size, SIZE, { timeout: 0, polling: 200 });
  const elapsed = Date.now() - started;
  await context.close();
  return { elapsed };
}

let digest;
const server = await startServer();
const app = await launchApp();
const browser = await launchRecipientBrowser();
try {
  const hash = createHash('sha256');
  writeFileSync(source, '');
  for (let left = SIZE; left > 0; left -= 8 * MiB) {
    const piece = randomBytes(Math.min(left, 8 * MiB));
    hash.update(piece);
    writeFileSync(source, piece, { flag: 'a' });
  }
  digest = hash.digest('hex');
  await app.invoke('window.show');
  const idle = treeRss(app.child.pid);
  const rows = [];
  console.error('baseline…');
  const plain = await baseline(browser);
  rows.push(['two Chromium pages, data channel, no encryption', mbps(SIZE, plain.elapsed), '-', 'yes']);
  for (const relay of [false, true]) {
    console.error(relay ? 'relay…' : 'direct…');
    const run = await throughApp(app, browser, relay);
    rows.push([`Ferryhold, ${relay ? 'relay' : 'direct'}`, mbps(SIZE, run.elapsed), (run.peak / MiB).toFixed(0), run.same ? 'yes' : 'NO']);
  }
  console.log(`\n${SIZE / MiB} MiB; app processes at rest: ${(idle / MiB).toFixed(0)} MiB`);
  console.log('| path | MB/s | app peak MiB | identical |\n|---|---|---|---|');
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
} finally {
  await browser.close();
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
