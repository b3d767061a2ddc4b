// Resident memory of process trees, read from /proc, for the on-demand benchmarks.
import { readdirSync, readFileSync } from 'node:fs';

/** Every process's parent's children and resident bytes, as /proc shows them now. */
function processTable() {
  const children = new Map();
  const rss = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      rss.set(Number(entry), Number(fields[21]) * 4096);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // the process ended while we looked
    }
  }
  return { children, rss };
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
