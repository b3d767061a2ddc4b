import { describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  archiveName,
  DownloadSaver,
  FolderSaver,
  freeName,
  MemorySaver,
  Pipe,
  safeSegments,
  type DownloadChannel,
  type FolderPlace,
  WHOLE_ENTRIES_HELD,
  WHOLE_ENTRY_BYTES,
} from '../../page/src/receive/save';
import { percentOf, progressLine, Rate, timeLeft } from '../../page/src/receive/progress';
import type { FileInfo } from '../../page/src/sharing/frames';

const info = (relativePath: string, size: number): FileInfo => ({
  relativePath,
  name: relativePath.split('/').at(-1)!,
  size,
  type: '',
});

/** Stands in for the service worker: reads the stream to its end, as the browser's download would. */
class ReadingChannel implements DownloadChannel {
  downloads: { name: string; size: bigint | undefined; bytes: Promise<Buffer> }[] = [];
  start(stream: ReadableStream<Uint8Array>, name: string, size: bigint | undefined): Promise<void> {
    const bytes = new Response(stream).arrayBuffer().then((b) => Buffer.from(b));
    this.downloads.push({ name, size, bytes });
    return bytes.then(() => {});
  }
}

describe('save paths', () => {
  it('keeps folder paths but nothing a file system would take for something else', () => {
    for (const [given, expected] of [
      ['Holiday 2026/raw/IMG_0002.CR3', ['Holiday 2026', 'raw', 'IMG_0002.CR3']],
      ['../../etc/passwd', ['etc', 'passwd']],
      ['/abs//./x.txt', ['abs', 'x.txt']],
      ['a:b*c?.txt', ['a_b_c_.txt']],
      ['trailing dot. ', ['trailing dot']],
      ['ünï/日本.txt', ['ünï', '日本.txt']],
      ['..', ['file']],
      ['', ['file']],
    ] as const)
      expect(safeSegments(given), given).toEqual(expected);
  });

  it('finds a free name next to files already there', async () => {
    const taken = new Set(['a.txt', 'a (2).txt', 'README']);
    const isTaken = async (name: string) => taken.has(name);
    expect(await freeName(isTaken, 'b.txt')).toBe('b.txt');
    expect(await freeName(isTaken, 'a.txt')).toBe('a (3).txt');
    expect(await freeName(isTaken, 'README')).toBe('README (2)');
  });

  it('names a zip after the folder all files share, else by date', () => {
    const day = new Date('2026-12-16T10:00:00Z');
    expect(archiveName([info('Trip/a.jpg', 1), info('Trip/sub/b.jpg', 1)], day)).toBe('Trip.zip');
    expect(archiveName([info('a.jpg', 1), info('b.jpg', 1)], day)).toBe('Ferryhold 2026-12-16.zip');
    expect(archiveName([info('Trip/a.jpg', 1), info('b.jpg', 1)], day)).toBe('Ferryhold 2026-12-16.zip');
  });
});

describe('Pipe', () => {
  it('holds at most its limit: a writer waits until the reader takes', async () => {
    const pipe = new Pipe(10, 1); // pieces leave one by one
    const reader = pipe.stream.getReader();
    await pipe.write(new Uint8Array(6));
    await pipe.write(new Uint8Array(6)); // 12 queued: the next write waits
    let third = false;
    const writing = pipe.write(new Uint8Array(1)).then(() => (third = true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(third).toBe(false);
    expect((await reader.read()).value?.length).toBe(6);
    await writing;
    expect(third).toBe(true);
    let ended = false;
    const end = pipe.end().then(() => (ended = true));
    expect((await reader.read()).value?.length).toBe(6);
    expect((await reader.read()).value?.length).toBe(1);
    expect(ended).toBe(false); // the end is not taken yet
    expect((await reader.read()).done).toBe(true);
    await end;
  });

  it('joins the pieces that wait together, in order, into chunks of at most its join size', async () => {
    const pipe = new Pipe(100, 10);
    const pieces = [[1, 2, 3], [4, 5], [6, 7, 8, 9, 10], [11], Array.from({ length: 12 }, (_, i) => 20 + i), [40]];
    for (const piece of pieces) await pipe.write(Uint8Array.from(piece));
    void pipe.end();
    const chunks: number[][] = [];
    for await (const chunk of pipe.stream) chunks.push([...chunk]);
    // 3+2+5 fill a chunk; 1 is left alone by the 12 behind it, which leaves whole though it is over the size.
    expect(chunks.map((chunk) => chunk.length)).toEqual([10, 1, 12, 1]);
    expect(chunks.flat()).toEqual(pieces.flat());
  });

  it('fails its reader and its writers when it errors', async () => {
    const pipe = new Pipe(1);
    const reader = pipe.stream.getReader();
    await pipe.write(new Uint8Array(2));
    const waiting = pipe.write(new Uint8Array(1));
    pipe.error(new Error('stopped'));
    await expect(waiting).rejects.toThrow('stopped');
    await expect(reader.read()).rejects.toThrow('stopped');
  });
});

describe('DownloadSaver', () => {
  const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) % 251);

  it('streams one file as itself, announcing its size, and counts it saved once the download has it all', async () => {
    const channel = new ReadingChannel();
    const file = info('report.pdf', 100_000);
    const saver = new DownloadSaver([file], channel);
    const sink = await saver.open(file);
    const data = bytes(100_000, 1);
    for (let at = 0; at < data.length; at += 16_384) await sink.write(data.subarray(at, at + 16_384));
    await sink.close();
    await saver.finish();
    expect(channel.downloads.map(({ name, size }) => [name, size])).toEqual([['report.pdf', 100_000n]]);
    expect((await channel.downloads[0].bytes).equals(Buffer.from(data))).toBe(true);
  });

  it('streams several files as one stored zip with their paths, leaving out a file that failed before its first byte', async () => {
    const channel = new ReadingChannel();
    const files = [info('Trip/a.bin', 70_000), info('Trip/gone.bin', 10), info('Trip/sub/ü.txt', 0), info('Trip/c.bin', 5)];
    const contents = [bytes(70_000, 2), null, new Uint8Array(), bytes(5, 3)];
    const saver = new DownloadSaver(files, channel);
    for (const [i, file] of files.entries()) {
      const sink = await saver.open(file);
      const content = contents[i];
      if (!content) {
        await sink.abort();
        continue;
      }
      if (content.length) await sink.write(content);
      await sink.close();
    }
    await saver.finish();
    expect(channel.downloads.map((d) => d.name)).toEqual(['Trip.zip']);
    const dir = mkdtempSync(path.join(tmpdir(), 'ferryhold-zip-'));
    try {
      const zip = path.join(dir, 'out.zip');
      writeFileSync(zip, await channel.downloads[0].bytes);
      execFileSync('unzip', ['-q', zip, '-d', dir]);
      expect(execFileSync('unzip', ['-Z1', zip]).toString().trim().split('\n')).toEqual(['Trip/a.bin', 'Trip/sub/ü.txt', 'Trip/c.bin']);
      expect(execFileSync('unzip', ['-v', zip]).toString()).toMatch(/Stored/);
      expect(readFileSync(path.join(dir, 'Trip/a.bin')).equals(Buffer.from(contents[0]!))).toBe(true);
      expect(readFileSync(path.join(dir, 'Trip/sub/ü.txt')).length).toBe(0);
      expect(readFileSync(path.join(dir, 'Trip/c.bin')).equals(Buffer.from(contents[3]!))).toBe(true);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('fails the download when a file breaks off midway, so that no zip looks complete', async () => {
    // A small file waits whole for the zip, a large one streams into it.
    for (const size of [10, WHOLE_ENTRY_BYTES + 1]) {
      const channel = new ReadingChannel();
      const files = [info('done.bin', 3), info('a.bin', size), info('b.bin', 10)];
      const saver = new DownloadSaver(files, channel);
      const done = await saver.open(files[0]);
      await done.write(bytes(3, 1));
      await done.close();
      const sink = await saver.open(files[1]);
      await sink.write(bytes(4, 1));
      await sink.abort();
      await saver.abort();
      await expect(channel.downloads[0].bytes, `${size} bytes`).rejects.toThrow();
    }
  });

  it('holds only a bounded amount of small files for a download that does not read, and fails what waits when stopped', async () => {
    let pull!: () => Promise<void>;
    const channel: DownloadChannel = {
      start(stream) {
        const reader = stream.getReader();
        pull = async () => void (await reader.read());
        return new Promise<void>(() => {});
      },
    };
    const size = 60_000;
    const files = Array.from({ length: 200 }, (_, i) => info(`Many/${i}.bin`, size));
    const saver = new DownloadSaver(files, channel);
    let closed = 0;
    let waiting: Promise<void> | undefined;
    for (const file of files) {
      const sink = await saver.open(file);
      await sink.write(bytes(size, 4));
      const closing = sink.close();
      const settled = await Promise.race([closing.then(() => true), new Promise<boolean>((resolve) => setTimeout(() => resolve(false), 20))]);
      if (!settled) {
        waiting = closing;
        break;
      }
      closed++;
    }
    // Held back near the bound, not at the end of the list.
    expect(closed * size).toBeGreaterThanOrEqual(WHOLE_ENTRIES_HELD);
    expect(closed * size).toBeLessThan(WHOLE_ENTRIES_HELD + 2 * size);
    // The download reading makes room, and the waiting file goes in.
    let went = false;
    void waiting!.then(() => (went = true));
    for (let i = 0; i < 40 && !went; i++) await pull();
    expect(went).toBe(true);
    // Stopped while a file waits for room: that file fails instead of waiting forever.
    for (;;) {
      const sink = await saver.open(files[++closed]);
      await sink.write(bytes(size, 4));
      const closing = sink.close();
      const settled = await Promise.race([closing.then(() => true), new Promise<boolean>((resolve) => setTimeout(() => resolve(false), 20))]);
      if (settled) continue;
      await saver.abort();
      await expect(closing).rejects.toThrow('The download was stopped');
      break;
    }
  });
});

describe('MemorySaver', () => {
  it('hands each whole file to the browser, and nothing of one that was abandoned', async () => {
    const saved: [string, number][] = [];
    const saver = new MemorySaver((blob, name) => saved.push([name, blob.size]));
    const kept = await saver.open(info('dir/kept.bin', 3));
    await kept.write(Uint8Array.of(1, 2, 3));
    await kept.close();
    const dropped = await saver.open(info('dropped.bin', 3));
    await dropped.write(Uint8Array.of(1));
    await dropped.abort();
    expect(saved).toEqual([['kept.bin', 3]]);
  });
});

describe('progress figures', () => {
  it('measures speed over the last seconds and says how long is left', () => {
    const rate = new Rate();
    rate.add(0, 0);
    expect(rate.perSecond()).toBeNull();
    rate.add(1000, 4_000_000);
    rate.add(2000, 8_000_000);
    expect(rate.perSecond()).toBe(4_000_000);
    rate.add(10_000, 8_000_000); // a stall: old samples leave the window
    expect(rate.perSecond()).toBe(0);
    for (const [remaining, speed, text] of [
      [100, null, ''],
      [1000, 1000, 'less than 5 s left'],
      [42_000, 1000, '42 s left'],
      [600_000, 1000, '10 min left'],
      [18_000_000, 1000, '5.0 h left'],
    ] as const)
      expect(timeLeft(remaining, speed)).toBe(text);
    expect(percentOf(999, 1000)).toBe(99);
    expect(percentOf(0, 0)).toBe(100);
    expect(progressLine(150 * 1024 * 1024, 300 * 1024 * 1024, 10 * 1024 * 1024)).toBe('50% · 150 MB of 300 MB · 10 MB/s · 15 s left');
  });
});

// A folder as the File System Access API presents one, in memory. Node has no such
// API; the real one (Chromium's origin-private folder) runs in the end-to-end tests.
// As there, writes go to a copy that takes the file's place only when closed.
class MemoryFolder {
  files = new Map<string, Uint8Array>();
  async getDirectoryHandle(): Promise<never> {
    throw new DOMException('', 'NotFoundError');
  }
  async getFileHandle(name: string, options?: { create?: boolean }) {
    if (!this.files.has(name)) {
      if (!options?.create) throw new DOMException('', 'NotFoundError');
      this.files.set(name, new Uint8Array());
    }
    const files = this.files;
    return {
      name,
      getFile: async () => ({ size: files.get(name)!.length }),
      createWritable: async ({ keepExistingData }: { keepExistingData: boolean }) => {
        let copy = keepExistingData ? files.get(name)!.slice() : new Uint8Array();
        return {
          write: async ({ position, data }: { position: number; data: Uint8Array }) => {
            const grown = new Uint8Array(Math.max(copy.length, position + data.length));
            grown.set(copy);
            grown.set(data, position);
            copy = grown;
          },
          truncate: async (size: number) => void (copy = copy.slice(0, size)),
          close: async () => void files.set(name, copy),
          abort: async () => {},
        };
      },
    };
  }
  async removeEntry(name: string) {
    this.files.delete(name);
  }
}

describe('FolderSaver', () => {
  const MB = 1024 * 1024;
  const bytes = Uint8Array.from({ length: 12 * MB }, (_, i) => (i * 7) % 251);
  const asFolder = (folder: MemoryFolder) => folder as unknown as FileSystemDirectoryHandle;

  it('makes what arrived safe on disk every half again as much, and continues from it after the page went', async () => {
    const folder = new MemoryFolder();
    const saver = new FolderSaver(asFolder(folder), 2 * MB);
    const places: number[] = [];
    saver.oncommit = (_, place) => places.push(place.bytes);
    const sink = await saver.open(info('a.bin', bytes.length));
    for (let at = 0; at < 9 * MB; at += MB) await sink.write(bytes.slice(at, at + MB));
    // The page goes now, without closing: only what was made safe is on disk.
    expect(places).toEqual([2 * MB, 4 * MB, 6 * MB, 9 * MB]);
    expect(Buffer.compare(Buffer.from(folder.files.get('a.bin')!), Buffer.from(bytes.subarray(0, 9 * MB)))).toBe(0);

    const again = new FolderSaver(asFolder(folder), 2 * MB);
    const { sink: rest, written } = await again.reopen(info('a.bin', bytes.length), { name: 'a.bin', bytes: 6 * MB });
    expect(written).toBe(6 * MB); // the place the journal last heard of
    for (let at = written; at < bytes.length; at += MB) await rest.write(bytes.slice(at, at + MB));
    // The page that went left a copy of the browser's behind, after this one began.
    folder.files.set('a.bin.crswap', bytes.slice(0, MB));
    await rest.close();
    expect([...folder.files.keys()]).toEqual(['a.bin']);
    expect(Buffer.compare(Buffer.from(folder.files.get('a.bin')!), Buffer.from(bytes))).toBe(0);
  });

  it('commits what arrived as the page goes, and continues from it when that completed', async () => {
    const folder = new MemoryFolder();
    const page = new EventTarget();
    const saver = new FolderSaver(asFolder(folder), 16 * MB, page);
    const places: FolderPlace[] = [];
    saver.oncommit = (_, place) => places.push(place);
    const sink = await saver.open(info('a.bin', bytes.length));
    for (let at = 0; at < 3 * MB + 5; at += MB) await sink.write(bytes.slice(at, Math.min(at + MB, 3 * MB + 5)));
    page.dispatchEvent(new Event('pagehide'));
    expect(places).toEqual([{ name: 'a.bin', bytes: 0, hoped: 3 * MB + 5 }]); // told at once
    await vi.waitFor(() => expect(folder.files.get('a.bin')!.length).toBe(3 * MB + 5));

    const { written } = await new FolderSaver(asFolder(folder)).reopen(info('a.bin', bytes.length), places[0]);
    expect(written).toBe(3 * MB + 5);
    // Had the page gone before the commit completed, the file continues from what was safe before.
    folder.files.set('a.bin', bytes.slice(0, MB));
    const before = await new FolderSaver(asFolder(folder)).reopen(info('a.bin', bytes.length), { name: 'a.bin', bytes: MB, hoped: 3 * MB });
    expect(before.written).toBe(MB);
  });

  it.each<[string, FolderPlace, string]>([
    ['shorter on disk than the journal says', { name: 'a.bin', bytes: 5 * MB }, 'a.bin'],
    ['longer than the file offered', { name: 'a.bin', bytes: 13 * MB }, 'a.bin'],
    ['gone from the folder', { name: 'gone.bin', bytes: MB }, 'a (2).bin'],
  ])('starts a file over when it is %s', async (_, place, name) => {
    const folder = new MemoryFolder();
    folder.files.set('a.bin', bytes.slice(0, 4 * MB));
    const { sink, written } = await new FolderSaver(asFolder(folder)).reopen(info('a.bin', bytes.length), place);
    expect(written).toBe(0);
    for (let at = 0; at < bytes.length; at += MB) await sink.write(bytes.slice(at, at + MB));
    await sink.close();
    expect(Buffer.compare(Buffer.from(folder.files.get(name)!), Buffer.from(bytes))).toBe(0);
  });
});
