// On demand: one large file shared by the real app and fetched by Chromium (run as
// a user runs it, see plain-browser.mjs) over the direct path and over the relay,
// side by side with references measured in the same run: two plain Chromium pages
// over a data channel, the app's own engine over a bare data channel to Chromium,
// and magic-wormhole through its own transit relay (when Debian's magic-wormhole,
// magic-wormhole-transit-relay and python3-magic-wormhole-mailbox-server are
// installed), and each engine's floor: its CPU per MB for AES-GCM and a WebSocket
// alone. Prints MB/s, the ratios, the ceiling the floors leave a relay on this
// machine, the sender's and the recipient's peak memory growth and the time from
// choosing the file to the link on screen; then, per path, each process's share
// of the cores and CPU per MB, the server's drops and which of the sender's
// processes grew.
// Run through `cmake --build build --target transfer_bench`.
import { spawn, spawnSync } from 'node:child_process';
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, requireFromPage, waitFor } from '../e2e/lib/app.mjs';
import { launchRecipientBrowser } from '../e2e/lib/browser.mjs';
import { startServer } from '../e2e/lib/server.mjs';
import { followShare, pageAt, profilePage, startPlainBrowser } from './plain-browser.mjs';
import { cpuShares, processName, treeCpu, treeRss, treesCpu } from './proc-memory.mjs';

const MiB = 1024 * 1024;
const SIZE = Number(process.env.FERRYHOLD_BENCH_MIB ?? 1024) * MiB;
// For probing one change: FERRYHOLD_BENCH_PATHS=relay (or direct) and
// FERRYHOLD_BENCH_REFERENCES=0 leave the rest out.
const PATHS = (process.env.FERRYHOLD_BENCH_PATHS ?? 'direct,relay').split(',');
const REFERENCES = process.env.FERRYHOLD_BENCH_REFERENCES !== '0';
// FERRYHOLD_BENCH_PROFILE=<folder>: both pages' CPU profiles over 8 s of each
// transfer, written there (.cpuprofile, for DevTools), their top functions printed.
const PROFILES = process.env.FERRYHOLD_BENCH_PROFILE;
if (PROFILES) mkdirSync(PROFILES, { recursive: true });
const RECIPIENT_DEBUG_PORT = 9399;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-bench-'));
const source = path.join(work, 'payload.bin');

const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

// ---- references ---------------------------------------------------------------

// The sending side of a bare channel, run in a page: the file in messages of the
// given size, unencrypted, with the same 5,000,000-byte back-pressure as the app.
const SEND_FILE = `async (selector, message) => {
  const file = document.querySelector(selector).files[0];
  const block = 64 * message;
  for (let offset = 0; offset < file.size; offset += block) {
    const bytes = new Uint8Array(await file.slice(offset, offset + block).arrayBuffer());
    for (let i = 0; i < bytes.length; i += message) {
      while (window.dc.bufferedAmount > 5_000_000) await new Promise((r) => setTimeout(r, 1));
      window.dc.send(bytes.subarray(i, i + message));
    }
  }
}`;

const OPEN_CHANNEL = `async () => {
  window.pc = new RTCPeerConnection();
  window.dc = window.pc.createDataChannel('bench');
  await window.pc.setLocalDescription(await window.pc.createOffer());
  await new Promise((resolve) => {
    if (window.pc.iceGatheringState === 'complete') return resolve();
    window.pc.onicegatheringstatechange = () => window.pc.iceGatheringState === 'complete' && resolve();
  });
  return window.pc.localDescription.toJSON();
}`;

/**
 * A data channel signalled by hand from `sender` (evaluate(expression string))
 * to a page of Chromium that counts what arrives; the sender sends the file
 * chosen in its input `selector`.
 */
async function bareChannel(evaluateInSender, browser, selector, message = 16_384) {
  const context = await browser.newContext();
  const receiver = await context.newPage();
  await receiver.evaluate(() => {
    window.pc = new RTCPeerConnection();
    window.received = 0;
    window.pc.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (e) => (window.received += e.data.byteLength);
    };
  });
  const offer = await evaluateInSender(`(${OPEN_CHANNEL})()`);
  const answer = await receiver.evaluate(async (offer) => {
    await window.pc.setRemoteDescription(offer);
    await window.pc.setLocalDescription(await window.pc.createAnswer());
    await new Promise((resolve) => {
      if (window.pc.iceGatheringState === 'complete') return resolve();
      window.pc.onicegatheringstatechange = () => window.pc.iceGatheringState === 'complete' && resolve();
    });
    return window.pc.localDescription.toJSON();
  }, offer);
  await evaluateInSender(`(async (answer) => {
    await window.pc.setRemoteDescription(answer);
    await new Promise((resolve) => (window.dc.readyState === 'open' ? resolve() : (window.dc.onopen = resolve)));
  })(${JSON.stringify(answer)})`);
  const started = Date.now();
  await evaluateInSender(`(${SEND_FILE})(${JSON.stringify(selector)}, ${message})`);
  await receiver.waitForFunction((size) => window.received >= size, SIZE, { timeout: 0, polling: 100 });
  const elapsed = Date.now() - started;
  await evaluateInSender(`(() => { window.dc.close(); window.pc.close(); })()`);
  await context.close();
  return elapsed;
}

/** Two pages of one Chromium. */
async function twoChromiumPages(browser) {
  const context = await browser.newContext();
  const sender = await context.newPage();
  await sender.setContent('<input type="file">');
  await sender.setInputFiles('input', source);
  const elapsed = await bareChannel((expression) => sender.evaluate(expression), browser, 'input');
  await context.close();
  return elapsed;
}

/** The app's own engine (its page, outside the app's code) to a Chromium page. */
async function appEngineChannel(app, browser, message) {
  await app.evaluate(`(() => {
    const input = Object.assign(document.createElement('input'), { type: 'file', id: 'bench-input', hidden: true });
    document.body.append(input);
  })()`);
  await app.pickFiles('#bench-input', [source]);
  const elapsed = await bareChannel((expression) => app.evaluate(expression), browser, '#bench-input', message);
  await app.evaluate(`document.querySelector('#bench-input').remove()`);
  return elapsed;
}

const installed = (command) => spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;

async function listening(port) {
  await waitFor(
    () =>
      new Promise((resolve) => {
        const socket = connect(port, '127.0.0.1', () => (socket.end(), resolve(true)));
        socket.on('error', () => resolve(false));
      }),
    `port ${port}`,
  );
}

const exited = (child) => new Promise((resolve) => child.on('exit', (code) => resolve(code)));

/** magic-wormhole through its transit relay on loopback (neither side listens, so the relay carries it all). */
async function wormholeRelay() {
  if (!installed('wormhole') || !installed('twist3')) return null;
  const dir = path.join(work, 'wormhole');
  mkdirSync(dir);
  const servers = [
    spawn('twist3', ['wormhole-mailbox', '--port=tcp:4700:interface=127.0.0.1'], { cwd: dir, stdio: 'ignore' }),
    spawn('twist3', ['transitrelay', '--port=tcp:4701:interface=127.0.0.1'], { cwd: dir, stdio: 'ignore' }),
  ];
  try {
    await listening(4700);
    await listening(4701);
    const common = ['--relay-url', 'ws://127.0.0.1:4700/v1', '--transit-helper', 'tcp:127.0.0.1:4701'];
    const code = '7-ferryhold-bench';
    const output = path.join(dir, 'received.bin');
    const started = Date.now();
    const sender = spawn('wormhole', [...common, 'send', '--no-listen', '--hide-progress', '--code', code, source], { stdio: 'ignore' });
    const receiver = spawn('wormhole', [...common, 'receive', '--no-listen', '--hide-progress', '--accept-file', '-o', output, code], {
      stdio: 'ignore',
    });
    const [sent, received] = await Promise.all([exited(sender), exited(receiver)]);
    const elapsed = Date.now() - started;
    if (sent !== 0 || received !== 0) throw new Error(`wormhole exited with ${sent} / ${received}`);
    return { elapsed, same: (await sha256(output)) === digest };
  } finally {
    for (const server of servers) server.kill();
  }
}

// ---- floors -----------------------------------------------------------------------

// What each end's engine spends on the least a relay asks of it, with nothing else
// of ours running: AES-GCM and a WebSocket, 256 KiB messages on loopback. The sum
// of the two bounds any relay between these engines on this machine's cores, before
// a file is read, a packet forwarded or a byte saved.
const FLOOR_MESSAGE = 256 * 1024;
const { WebSocketServer } = requireFromPage('ws');

/** The CPU seconds `roots`' process trees spent while `work` ran, and how long it ran. */
async function spent(roots, work) {
  const cpu = () => roots.reduce((sum, root) => sum + [...treeCpu(root).values()].reduce((a, b) => a + b, 0), 0);
  const before = cpu();
  const started = Date.now();
  await work();
  return { ms: Date.now() - started, seconds: cpu() - before };
}

const floorOf = ({ ms, seconds }) => ({ mbps: mbps(SIZE, ms), msPerMB: (1000 * seconds) / (SIZE / 1e6) });

/**
 * The app's engine seals messages and sends them through its page's WebSocket to a
 * sink here (whose own unmasking, in this process, takes most of a core: the MB/s
 * is the lower for it, the engine's CPU per MB is not).
 */
async function senderFloor() {
  const sink = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 2 * FLOOR_MESSAGE });
  await new Promise((resolve) => sink.once('listening', resolve));
  let received = 0;
  let allIn;
  const arrived = new Promise((resolve) => (allIn = resolve));
  sink.on('connection', (socket) => socket.on('message', (bytes) => (received += bytes.length) >= SIZE && allIn()));
  try {
    return floorOf(
      await spent([app.child.pid], () =>
        Promise.all([
          arrived,
          app.evaluate(`(async () => {
            const socket = new WebSocket('ws://127.0.0.1:${sink.address().port}/');
            await new Promise((resolve, reject) => ((socket.onopen = resolve), (socket.onerror = reject)));
            const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
            const plain = new Uint8Array(${FLOOR_MESSAGE - 16});
            for (let sent = 0; sent < ${SIZE}; ) {
              while (socket.bufferedAmount > 1_000_000) await new Promise((resolve) => setTimeout(resolve, 1));
              const iv = crypto.getRandomValues(new Uint8Array(12));
              socket.send(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plain));
              sent += ${FLOOR_MESSAGE};
            }
          })()`),
        ]),
      ),
    );
  } finally {
    sink.close();
  }
}

/** Chromium receives sealed messages through a page's WebSocket and opens each. */
async function recipientFloor() {
  const key = randomBytes(32);
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  const message = Buffer.concat([cipher.update(randomBytes(FLOOR_MESSAGE - 16)), cipher.final(), cipher.getAuthTag()]);
  let finished;
  const done = new Promise((resolve) => (finished = resolve));
  const page = `<!doctype html><script type="module">
    const key = await crypto.subtle.importKey('raw', new Uint8Array(${JSON.stringify([...key])}), 'AES-GCM', false, ['decrypt']);
    const iv = new Uint8Array(${JSON.stringify([...iv])});
    const socket = new WebSocket(location.href.replace('http', 'ws'));
    socket.binaryType = 'arraybuffer';
    let opened = 0;
    socket.onmessage = async ({ data }) => {
      opened += (await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, data)).byteLength + 16;
      if (opened >= ${SIZE}) fetch('/done');
    };
  </script>`;
  const http = createServer((request, response) => {
    if (request.url === '/done') finished();
    response.setHeader('Content-Type', 'text/html');
    response.end(request.url === '/done' ? '' : page);
  });
  const source = new WebSocketServer({ server: http, perMessageDeflate: false });
  const pump = (socket, sent = 0) => {
    for (; sent < SIZE && socket.bufferedAmount < 8 * FLOOR_MESSAGE; sent += message.length) socket.send(message);
    if (sent < SIZE) setTimeout(() => pump(socket, sent), 1);
  };
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  let browser;
  const opened = new Promise((resolve) => source.once('connection', resolve));
  try {
    browser = startPlainBrowser('chromium', `http://127.0.0.1:${http.address().port}/`);
    const socket = await opened;
    // A fresh browser's own start-up work settles first.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    return floorOf(await spent([browser.pid], () => (pump(socket), done)));
  } finally {
    await browser?.close();
    source.close();
    http.close();
  }
}

// ---- Ferryhold -------------------------------------------------------------------

/** Both pages' profiles once the transfer is under way. */
async function profileTransfer(name) {
  const recipient = await pageAt(RECIPIENT_DEBUG_PORT);
  try {
    const [sender, receiver] = await Promise.all([
      profilePage(app.client, path.join(PROFILES, `${name}-sender.cpuprofile`)),
      profilePage(recipient, path.join(PROFILES, `${name}-recipient.cpuprofile`)),
    ]);
    return { sender, receiver };
  } finally {
    await recipient.close();
  }
}

async function throughApp(relay) {
  // The time from choosing the file to the link on screen, as the page sees it.
  await app.evaluate(`(() => {
    window.__benchChosen = window.__benchLink = undefined;
    document.addEventListener('change', () => (window.__benchChosen ??= performance.now()), { capture: true, once: true });
    const observer = new MutationObserver(() => {
      if (document.querySelector('.link-text')?.textContent) {
        window.__benchLink = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  })()`);
  const url = new URL(await app.share([source]));
  const toLink = await app.evaluate('window.__benchLink - window.__benchChosen');
  // A recipient as a user's: Chromium with nothing attached, saving through the
  // page's streamed download (memory stays bounded; the memory path holds the file).
  url.search = `?${relay ? 'relay&' : ''}save=download&wait=5000`;
  const recipient = startPlainBrowser('chromium', url.href, PROFILES ? { debugPort: RECIPIENT_DEBUG_PORT } : {});
  let profiled;
  try {
    const before = new Map();
    const senderBefore = treeRss(app.child.pid, { byProcess: before });
    let senderPeak = senderBefore;
    // Each of the sender's processes at its own peak, to see which one grows.
    const processPeaks = new Map(before);
    const cpuNow = () => treesCpu([app.child.pid, server.child.pid, recipient.pid]);
    let cpuAtFirst;
    const report = setInterval(async () => console.error(`  app ${await app.text('.progress-text').catch(() => null)}`), 15_000);
    const run = await followShare(app, () => {
      if (PROFILES && !cpuAtFirst) profiled = profileTransfer(relay ? 'relay' : 'direct');
      cpuAtFirst ??= cpuNow();
      const now = new Map();
      senderPeak = Math.max(senderPeak, treeRss(app.child.pid, { byProcess: now }));
      for (const [pid, bytes] of now) processPeaks.set(pid, Math.max(processPeaks.get(pid) ?? 0, bytes));
      return treeRss(recipient.pid);
    });
    const cpu = cpuShares(cpuAtFirst, cpuNow(), run.ms, new Map([[app.child.pid, 'app'], [server.child.pid, 'server']]));
    clearInterval(report);
    if (run.outcome !== 'ok') throw new Error(`transfer failed: ${run.outcome}`);
    const saved = path.join(recipient.downloads, 'payload.bin');
    await waitFor(() => existsSync(saved) && statSync(saved).size === SIZE, 'the finished download', 60_000);
    const same = (await sha256(saved)) === digest;
    await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
    // Timed from the first per cent: the bytes sent in that time are the other 99.
    const drops = await serverDrops();
    const senderGrew = [...processPeaks]
      .map(([pid, peak]) => [pid === app.child.pid ? 'app' : processName(pid), peak - (before.get(pid) ?? 0)])
      .filter(([, grew]) => grew >= MiB);
    return { drops, senderGrew, elapsed: run.ms / 0.99, senderGrowth: senderPeak - senderBefore, recipientGrowth: run.peak - run.first, toLink, same, cpu, profile: await profiled };
  } finally {
    await recipient.close();
  }
}

/** The server's drops so far, by reason (a relay sender that overruns its budget shows here). */
async function serverDrops() {
  const metrics = await (await fetch('http://127.0.0.1:8787/metrics')).text();
  return [...metrics.matchAll(/^ferryhold_dropped_total\{reason="([^"]+)"\} (\d+)$/gm)].map(([, reason, count]) => `${reason} ${count}`);
}

// ---- the run -----------------------------------------------------------------------

let digest;
{
  const hash = createHash('sha256');
  writeFileSync(source, '');
  for (let left = SIZE; left > 0; left -= 8 * MiB) {
    const piece = randomBytes(Math.min(left, 8 * MiB));
    hash.update(piece);
    writeFileSync(source, piece, { flag: 'a' });
  }
  digest = hash.digest('hex');
}
const server = await startServer();
const app = await launchApp();
try {
  await app.invoke('window.show');
  const idle = treeRss(app.child.pid);
  const references = {};
  const browser = REFERENCES && (await launchRecipientBrowser());
  if (browser) try {
    console.error('two Chromium pages…');
    references.pages = mbps(SIZE, await twoChromiumPages(browser));
    console.error("the app's engine, bare channel…");
    references.engine = mbps(SIZE, await appEngineChannel(app, browser));
    // Larger messages on the same channel: what the pieces per message are worth.
    for (const size of [64 * 1024, 256 * 1024 - 1024]) {
      console.error(`the app's engine, bare channel, ${size} B messages…`);
      references[`engine${size}`] = mbps(SIZE, await appEngineChannel(app, browser, size));
    }
  } finally {
    await browser.close();
  }
  if (REFERENCES) console.error('magic-wormhole relay…');
  const wormhole = REFERENCES && (await wormholeRelay());
  if (wormhole) references.wormhole = mbps(SIZE, wormhole.elapsed);
  if (REFERENCES) {
    console.error("floors: the app's engine sealing and sending…");
    references.senderFloor = await senderFloor();
    console.error('floors: Chromium receiving and opening…');
    references.recipientFloor = await recipientFloor();
  }

  const runs = [];
  for (const relay of [false, true].filter((relay) => PATHS.includes(relay ? 'relay' : 'direct'))) {
    console.error(relay ? 'Ferryhold, relay…' : 'Ferryhold, direct…');
    runs.push([relay ? 'relay' : 'direct', await throughApp(relay)]);
  }

  const ratio = (value, reference) => (reference ? `${(value / reference).toFixed(2)}×` : 'n/a');
  let floors;
  console.log(`\n${SIZE / MiB} MiB of random bytes; the app's processes at rest: ${(idle / MiB).toFixed(0)} MiB`);
  if (REFERENCES) {
    console.log('\n| reference | MB/s |\n|---|---|');
    console.log(`| two Chromium pages, bare data channel, 16 KiB messages | ${references.pages.toFixed(1)} |`);
    console.log(`| the app's engine, bare data channel to Chromium | ${references.engine.toFixed(1)} |`);
    for (const [name, value] of Object.entries(references).filter(([name]) => /^engine\d/.test(name)))
      console.log(`| the same with ${name.slice(6)}-byte messages | ${value.toFixed(1)} |`);
    console.log(
      `| magic-wormhole through its transit relay on loopback | ${
        wormhole ? `${references.wormhole.toFixed(1)}${wormhole.same ? '' : ' (file differed!)'}` : 'not installed'
      } |`,
    );
    const { senderFloor: sending, recipientFloor: receiving } = references;
    floors = sending.msPerMB + receiving.msPerMB;
    const ceiling = (1000 * availableParallelism()) / floors;
    console.log('\n| floor: each engine alone, AES-GCM and a WebSocket, 256 KiB messages on loopback | MB/s | CPU ms per MB |\n|---|---|---|');
    console.log(`| the app's engine, sealing and sending | ${sending.mbps.toFixed(1)} | ${sending.msPerMB.toFixed(2)} |`);
    console.log(`| Chromium, receiving and opening | ${receiving.mbps.toFixed(1)} | ${receiving.msPerMB.toFixed(2)} |`);
    const against = references.wormhole ? ` (${ratio(ceiling, references.wormhole)} magic-wormhole's relay)` : '';
    console.log(
      `\n${availableParallelism()} cores doing nothing but these two would carry at most ${ceiling.toFixed(0)} MB/s through a relay` +
        ` between the engines${against}, before any file is read, packet forwarded or byte saved.`,
    );
  }
  console.log(
    '\n| Ferryhold | MB/s | × two pages | × app engine | × wormhole relay | sender growth MiB | recipient growth MiB | choice to link ms | identical |',
  );
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const [name, run] of runs) {
    const rate = mbps(SIZE, run.elapsed);
    console.log(
      `| ${name} | ${rate.toFixed(1)} | ${ratio(rate, references.pages)} | ${ratio(rate, references.engine)} | ${ratio(
        rate,
        references.wormhole,
      )} | ${(run.senderGrowth / MiB).toFixed(0)} | ${(run.recipientGrowth / MiB).toFixed(0)} | ${run.toLink.toFixed(0)} | ${
        run.same ? 'yes' : 'NO'
      } |`,
    );
  }
  for (const [name, run] of runs) {
    const shares = run.cpu.map(([process, cores]) => `${process} ${(cores * 100).toFixed(0)} %`).join(', ');
    const total = run.cpu.reduce((sum, [, cores]) => sum + cores, 0);
    const perMB = (cores) => (1000 * cores) / mbps(SIZE, run.elapsed);
    console.log(`\n${name}, CPU per process (% of one core; ${(total * 100).toFixed(0)} % in all, ${perMB(total).toFixed(1)} ms per MB): ${shares}`);
    if (name === 'relay' && floors) {
      // What no relay between these engines can leave out: the server's forwarding and the recipient's browser saving.
      const [server, saving] = ['server', 'chromium'].map((process) => perMB(run.cpu.find(([who]) => who === process)?.[1] ?? 0));
      const ceiling = (1000 * availableParallelism()) / (floors + server + saving);
      console.log(
        `relay, the floors with the server (${server.toFixed(1)} ms per MB) and the recipient's browser process, its streamed download` +
          ` (${saving.toFixed(1)}), as in this run: at most ${ceiling.toFixed(0)} MB/s` +
          `${references.wormhole ? ` (${ratio(ceiling, references.wormhole)} magic-wormhole's relay)` : ''}`,
      );
    }
    console.log(`${name}, the server's drops since it started: ${run.drops.join(', ') || 'none'}`);
    console.log(`${name}, the sender's growth by process: ${run.senderGrew.map(([process, grew]) => `${process} ${(grew / MiB).toFixed(0)} MiB`).join(', ')}`);
    if (run.profile)
      for (const side of ['sender', 'receiver']) console.log(`${name}, ${side} page's busiest functions:\n  ${run.profile[side].join('\n  ')}`);
  }
} finally {
  await app.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
