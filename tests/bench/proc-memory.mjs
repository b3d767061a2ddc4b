// Resident memory and CPU time of process trees, read from /proc, for the on-demand benchmarks.
import { readdirSync, readFileSync } from 'node:fs';

// A process's resident bytes and CPU seconds (utime + stime, in the kernel's 100 Hz
// ticks) from its stat line, with its parent; null once it has ended.
function readStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), rss: Number(fields[21]) * 4096, cpu: (Number(fields[11]) + Number(fields[12])) / 100 };
  } catch {
    return null;
  }
}

/** Every process's parent's children, resident bytes and CPU seconds, as /proc shows them now. */
function processTable() {
  const children = new Map();
  const rss = new Map();
  const cpu = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readStat(entry);
    if (!stat) continue;
    rss.set(Number(entry), stat.rss);
    cpu.set(Number(entry), stat.cpu);
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(Number(entry));
  }
  return { children, rss, cpu };
}

// A scan of all of /proc costs a few milliseconds on a desktop, and the benchmarks
// sample memory ten times a second on the very cores they measure (two scans each
// time took 6-7 % of a core): which processes make up a tree is looked up afresh
// at most once a second, and in between only its members' own stat files are read.
const RESCAN_MS = 1000;
let family = { at: -Infinity, children: new Map() };

/**
 * Resident bytes of `root`'s tree (with `root` itself unless `withRoot` is false),
 * skipping the subtrees in `skip`; `byProcess` gets each process's share.
 */
export function treeRss(root, { withRoot = true, skip = new Set(), byProcess = new Map() } = {}) {
  if (performance.now() - family.at >= RESCAN_MS) family = { at: performance.now(), children: processTable().children };
  const { children } = family;
  let total = 0;
  const stack = withRoot ? [root] : [...(children.get(root) ?? [])];
  while (stack.length) {
    const pid = stack.pop();
    if (skip.has(pid)) continue;
    const rss = readStat(pid)?.rss ?? 0;
    total += rss;
    byProcess.set(pid, rss);
    stack.push(...(children.get(pid) ?? []));
  }
  return total;
}

/** CPU seconds each live process of `root`'s tree (with `root`) has used so far, keyed by pid. */
export function treeCpu(root) {
  const { children, cpu } = processTable();
  const seconds = new Map();
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    if (cpu.has(pid)) seconds.set(pid, cpu.get(pid));
    stack.push(...(children.get(pid) ?? []));
  }
  return seconds;
}

/** `treeCpu` of several trees, as one map. */
export function treesCpu(roots) {
  return new Map(roots.flatMap((root) => [...treeCpu(root)]));
}

/** A process's name and, for Chromium's helpers, its type. */
export function processName(pid) {
  try {
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = /--type=([a-z-]+)/.exec(cmdline)?.[1];
    const utility = /--utility-sub-type=([\w.]+)/.exec(cmdline)?.[1];
    return [readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), type ?? '', utility].filter(Boolean).join(' ');
  } catch {
    return `pid ${pid}`;
  }
}

/**
 * The cores each kind of process used between two `treeCpu` snapshots `ms` apart,
 * busiest first (those under 1 % left out); `named` gives some processes a name.
 */
export function cpuShares(before, after, ms, named = new Map()) {
  const byName = new Map();
  for (const [pid, seconds] of after) {
    const name = named.get(pid) ?? processName(pid);
    byName.set(name, (byName.get(name) ?? 0) + seconds - (before.get(pid) ?? 0));
  }
  return [...byName].filter(([, s]) => s > 0.01 * (ms / 1000)).sort((a, b) => b[1] - a[1]).map(([name, s]) => [name, s / (ms / 1000)]);
}
