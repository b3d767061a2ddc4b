// Test files on disk.
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

/** Writes random files of the given sizes at their relative paths under `root`, folders made; returns their paths. */
export function writeRandomTree(root, entries) {
  return entries.map(([relative, size]) => {
    const file = path.join(root, relative);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, randomBytes(size));
    return file;
  });
}
