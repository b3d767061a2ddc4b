// On demand: a folder of many small files against one file of the same total size,
// shared by the real app to a plain Chromium (saving through its streamed download:
// one file as itself, many as one zip), over the direct path and the relay, on the
// namespaces' plain link and then on one that adds a round trip between the
// recipient and the rest (a delaying forwarder, tools/delay_link: this kernel has no
// netem). Prints each time, the ratio of many files to one, the goal it is held
// to (twice the one file's time plus a second) and each process's share of the cores
// during each share. Every byte is checked.
// Run through `cmake --build build --target files_bench` (desktop.sh --peer).
//   FERRYHOLD_BENCH_FILES=1000x4096,10000x1024   the folders: count x bytes each
//   FERRYHOLD_BENCH_RTT=0,50                     the round trips added, in ms
//   FERRYHOLD_BENCH_PATHS=direct,relay
//   FERRYHOLD_BENCH_PROFILE=<folder>                both pages' CPU profiles over 8 s of each
//                                                  share of many files, their top functions printed
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import path from 'node:path';
import { waitFor } from '../e2e/lib/app.mjs';
import { FaultRig } from '../e2e/lib/fault-rig.mjs';
import { followShare, pageAt, profilePage, startPlainBrowser } from './plain-browser.mjs';
import { cpuShares, treesCpu } from './proc-memory.mjs';

const FOLDERS = (process.env.FERRYHOLD_BENCH_FILES ?? '1000x4096,10000x1024').split(',').map((spec) => spec.split('x').map(Number));
const RTTS = (process.env.FERRYHOLD_BENCH_RTT ?? '0,50').split(',').map(Number);
const PATHS = (process.env.FERRYHOLD_BENCH_PATHS ?? 'direct,relay').split(',');
const DELAY_LINK = process.env.FERRYHOLD_DELAY_LINK;
const PROFILES = process.env.FERRYHOLD_BENCH_PROFILE;
if (PROFILES) mkdirSync(PROFILES, { recursive: true });
const RECIPIENT_DEBUG_PORT = 9399;
// The recipient's side of the link between the namespaces.
const RECIPIENT_ADDRESS = '10.77.0.2';

const rig = new FaultRig();
const digestOf = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** `count` files of `each` random bytes in a folder of their own, and one file of them all. */
function makeCase(count, each) {
  const folder = path.join(rig.work, `${count}x${each}`);
  mkdirSync(folder);
  const all = randomBytes(count * each);
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(folder, `f${String(i).padStart(5, '0')}.bin`);
    writeFileSync(file, all.subarray(i * each, (i + 1) * each));
    files.push(file);
  }
  const single = path.join(rig.work, `one-${count}x${each}.bin`);
  writeFileSync(single, all);
  return { files, single, all };
}

/**
 * The stored zip's entries: name to bytes. The page writes each entry stored, its
 * sizes in the central directory (ZIP64 fields are not needed at these sizes).
 */
function zipEntries(zip) {
  const entries = new Map();
  let end = zip.length - 22;
  while (zip.readUInt32LE(end) !== 0x06054b50) end--;
  let at = zip.readUInt32LE(end + 16);
  const count = zip.readUInt16LE(end + 10);
  for (let i = 0; i < count; i++) {
    if (zip.readUInt32LE(at) !== 0x02014b50) throw new Error('a damaged central directory');
    const size = zip.readUInt32LE(at + 20);
    const [nameLength, extraLength, commentLength] = [28, 30, 32].map((o) => zip.readUInt16LE(at + o));
    const local = zip.readUInt32LE(at + 42);
    const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
    const data = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    entries.set(name, zip.subarray(data, data + size));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

/** Both pages' busiest functions over 8 s, the profiles kept as `name`-*.cpuprofile. */
async function profileBoth(name) {
  // The browser's DevTools port is on its namespace's loopback: a forwarder there reaches it.
  const forwarder = spawn(
    'ip',
    ['netns', 'exec', rig.ns, 'socat', `TCP-LISTEN:${RECIPIENT_DEBUG_PORT + 1},bind=${RECIPIENT_ADDRESS},fork,reuseaddr`, `TCP:127.0.0.1:${RECIPIENT_DEBUG_PORT}`],
    { stdio: 'ignore' },
  );
  const recipient = await waitFor(() => pageAt(RECIPIENT_DEBUG_PORT + 1, RECIPIENT_ADDRESS).catch(() => null), 'the recipient page');
  try {
    const [sender, receiver] = await Promise.all([
      profilePage(rig.app.client, path.join(PROFILES, `${name}-sender.cpuprofile`)),
      profilePage(recipient, path.join(PROFILES, `${name}-recipient.cpuprofile`)),
    ]);
    console.error(`  sender:\n    ${sender.join('\n    ')}\n  recipient:\n    ${receiver.join('\n    ')}`);
  } finally {
    await recipient.close();
    forwarder.kill();
  }
}

/**
 * Shares `paths`, lets a plain Chromium in the recipient's namespace fetch them, and
 * checks what it saved; `profile` names the profiles taken meanwhile (when asked for).
 */
async function shareOnce(paths, relay, check, profile) {
  const url = new URL(await rig.app.share(paths));
  url.search = `?${relay ? 'relay&' : ''}save=download`;
  // Timed in the app's page, from the first file asked for (the recipient has chosen
  // where to save) to "Sent!": a small share is over within one poll of the window.
  await rig.app.evaluate(`(() => {
    window.__benchStart = window.__benchEnd = undefined;
    const observer = new MutationObserver(() => {
      window.__benchStart ??= document.querySelector('.transfer-info') ? performance.now() : undefined;
      if (!document.querySelector('.success-title, .error-title')) return;
      window.__benchEnd = performance.now();
      observer.disconnect();
    });
    observer.observe(document.body, { subtree: true, childList: true });
  })()`);
  const profiling = PROFILES && profile;
  const browser = startPlainBrowser('chromium', url.href, { netns: rig.ns, debugPort: profiling ? RECIPIENT_DEBUG_PORT : undefined });
  try {
    let profiled;
    // Where the cores went: the app, the server and the recipient's browser, process by process.
    const cpuNow = () => treesCpu([rig.app.child.pid, rig.server.child.pid, browser.pid]);
    let cpuAtFirst;
    const run = await followShare(rig.app, () => {
      if (profiling) profiled ??= profileBoth(profile);
      cpuAtFirst ??= cpuNow();
      return 0;
    });
    const cpu = cpuShares(cpuAtFirst, cpuNow(), run.ms, new Map([[rig.app.child.pid, 'app'], [rig.server.child.pid, 'server']]));
    console.error(`  CPU (% of one core): ${cpu.map(([name, cores]) => `${name} ${(cores * 100).toFixed(0)}`).join(', ')}`);
    await profiled;
    if (run.outcome !== 'ok') throw new Error(`transfer failed: ${run.outcome}`);
    // The one download, complete (Chromium names it when it is done).
    const saved = await waitFor(() => {
      const names = readdirSync(browser.downloads).filter((name) => !name.endsWith('.crdownload'));
      return names.length === 1 ? path.join(browser.downloads, names[0]) : null;
    }, 'the download', 120_000);
    await waitFor(() => existsSync(saved) && statSync(saved).size > 0, 'the download written', 60_000);
    check(readFileSync(saved));
    const ms = await rig.app.evaluate('window.__benchEnd - window.__benchStart');
    await rig.app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
    return ms;
  } finally {
    await browser.close();
  }
}

let link = null;

/** From here on the recipient's namespace is reached through a link that adds `rtt` ms of round trip. */
async function addRoundTrip(rtt) {
  if (!DELAY_LINK) throw new Error('FERRYHOLD_DELAY_LINK is not set: run through the files_bench target');
  const ip = (...args) => execFileSync('ip', args);
  link = spawn(DELAY_LINK, ['d0', 'd1', String(rtt / 2)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    link.stdout.once('data', resolve);
    link.once('exit', (code) => reject(new Error(`delay_link exited with ${code}`)));
  });
  // The veth goes; the delaying link takes its addresses and routes.
  ip('link', 'del', 'v0');
  ip('link', 'set', 'd1', 'netns', rig.ns);
  ip('addr', 'add', '10.77.0.1/24', 'dev', 'd0');
  ip('link', 'set', 'd0', 'up');
  ip('route', 'add', 'default', 'via', '10.77.0.2', 'dev', 'd0');
  ip('-n', rig.ns, 'addr', 'add', '10.77.0.2/24', 'dev', 'd1');
  ip('-n', rig.ns, 'link', 'set', 'd1', 'up');
  ip('-n', rig.ns, 'route', 'add', 'default', 'via', '10.77.0.1', 'dev', 'd1');
  console.error(`  the link now: ${(await roundTrip()).toFixed(1)} ms round trip`);
}

// A connection to a closed port of the recipient's side is refused one round trip later.
async function roundTrip() {
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const started = performance.now();
    await new Promise((resolve) => connect(9, RECIPIENT_ADDRESS).once('error', resolve).once('connect', resolve));
    best = Math.min(best, performance.now() - started);
  }
  return best;
}

const rows = [];
try {
  await rig.start();
  const cases = FOLDERS.map(([count, each]) => ({ count, each, ...makeCase(count, each) }));
  for (const rtt of RTTS) {
    if (rtt > 0) await addRoundTrip(rtt);
    for (const relay of [false, true].filter((relay) => PATHS.includes(relay ? 'relay' : 'direct'))) {
      for (const { count, each, files, single, all } of cases) {
        const label = `${relay ? 'relay' : 'direct'}, +${rtt} ms, ${count} × ${each} B`;
        console.error(`${label}: one file…`);
        const one = await shareOnce([single], relay, (saved) => {
          if (digestOf(saved) !== digestOf(all)) throw new Error('the one file differs');
        });
        console.error(`${label}: ${count} files…`);
        const many = await shareOnce(files, relay, (saved) => {
          const entries = zipEntries(saved);
          if (entries.size !== count) throw new Error(`the zip holds ${entries.size} files`);
          files.forEach((file, i) => {
            const bytes = entries.get(path.basename(file));
            if (!bytes || !bytes.equals(all.subarray(i * each, (i + 1) * each))) throw new Error(`${path.basename(file)} differs`);
          });
        }, `${relay ? 'relay' : 'direct'}-${rtt}ms-${count}`);
        rows.push({ path: relay ? 'relay' : 'direct', rtt, count, each, one, many });
        console.error(`  one ${(one / 1000).toFixed(1)} s, many ${(many / 1000).toFixed(1)} s`);
      }
    }
  }
} finally {
  link?.kill();
  await rig.stop();
  console.log('\n| path | round trip added | files | one file s | the files s | ratio | goal s (2 × one + 1) | within |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const { path: name, rtt, count, each, one, many } of rows) {
    const goal = (2 * one) / 1000 + 1;
    console.log(
      `| ${name} | ${rtt} ms | ${count} × ${each / 1024} KiB | ${(one / 1000).toFixed(2)} | ${(many / 1000).toFixed(2)} | ${(many / one).toFixed(1)}× | ${goal.toFixed(2)} | ${many / 1000 <= goal ? 'yes' : 'no'} |`,
    );
  }
}
