// Files from a drop. A dropped folder arrives as one entry that cannot be read
// as a file; it is walked instead, each file keeping its path from the folder's
// parent, as the folder picker gives them.

import type { SharedFile } from '../sharing/transfer';

const fileOf = (entry: FileSystemFileEntry) => new Promise<File>((resolve, reject) => entry.file(resolve, reject));

function childrenOf(directory: FileSystemDirectoryEntry): Promise<FileSystemEntry[]> {
  const reader = directory.createReader();
  const all: FileSystemEntry[] = [];
  // A reader hands out its entries in batches until it returns an empty one.
  return new Promise((resolve, reject) => {
    const next = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) return resolve(all);
        all.push(...batch);
        next();
      }, reject);
    next();
  });
}

function withPath(file: File, relativePath: string): SharedFile {
  return {
    name: file.name,
    size: file.size,
    type: file.type,
    webkitRelativePath: relativePath,
    slice: (start, end) => file.slice(start, end),
    blob: file,
  };
}

async function walk(entry: FileSystemEntry, out: SharedFile[]): Promise<void> {
  if (entry.isFile) {
    out.push(withPath(await fileOf(entry as FileSystemFileEntry), entry.fullPath.replace(/^\//, '')));
    return;
  }
  const children = await childrenOf(entry as FileSystemDirectoryEntry);
  children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const child of children) await walk(child, out);
}

/** Must be called during the drop event: the drop's data is gone once it returns. */
export function droppedFiles(data: DataTransfer | null): Promise<SharedFile[]> {
  if (!data) return Promise.resolve([]);
  const files = Array.from(data.files);
  const entries = Array.from(data.items ?? [])
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry());
  if (!entries.some((entry) => entry?.isDirectory)) return Promise.resolve(files);
  return (async () => {
    const out: SharedFile[] = [];
    for (const [index, entry] of entries.entries()) {
      if (entry?.isDirectory) await walk(entry, out);
      else if (files[index]) out.push(files[index]);
    }
    return out;
  })();
}
