// Resident memory and CPU time of process trees, read from /proc, for the on-demand benchmarks.
import { readdirSync, readFileSync } from 'node:fs';

/** Every process's parent's children and resident bytes, as /proc shows them now. */
function processTable() {
  const children = new Map();
  const rss = new Map();
  const cpu = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      rss.set(Number(entry), Number(fields[21]) * 4096);
      // utime + stime, in the kernel's 100 Hz ticks
      cpu.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / 100);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // the process ended while we looked
    }
  }
  return { children, rss, cpu };
}

/**
 * Resident bytes of `root`'s tree (with `root` itself unless `withRoot` is false),
 * skipping the subtrees in `skip`; `byProcess` gets each process's share.
 */
export function treeRss(root, { withRoot = true, skip = new Set(), byProcess = new Map() } = {}) {
  const { children, rss } = processTable();
  let total = 0;
  const stack = withRoot ? [root] : [...(children.get(root) ?? [])];
  while (stack.length) {
    const pid = stack.pop();
    if (skip.has(pid)) continue;
    total += rss.get(pid) ?? 0;
    byProcess.set(pid, rss.get(pid) ?? 0);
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
