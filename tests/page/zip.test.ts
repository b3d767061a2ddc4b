import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { crc32, zipStream, type ZipFile, type ZipOptions } from '../../page/src/receive/zip';

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) % 251);

/** A stream that gives `pieces` one by one, each in a buffer of its own. */
const streamOf = (pieces: Uint8Array[]) =>
  new ReadableStream<Uint8Array>({
    pull(controller) {
      const piece = pieces.shift();
      if (piece) controller.enqueue(piece.slice());
      else controller.close();
    },
  });

const feed = (files: ZipFile[]) => async () => files.shift() ?? null;

async function readAll(stream: ReadableStream<Uint8Array>): Promise<Uint8Array[]> {
  const chunks: Uint8Array[] = [];
  for await (const chunk of stream as unknown as AsyncIterable<Uint8Array>) chunks.push(chunk);
  return chunks;
}

/** `unzip`'s own test of the archive, its listing and every file extracted. */
function unzipped(zip: Buffer): { files: Map<string, Buffer>; listing: string } {
  const dir = mkdtempSync(path.join(tmpdir(), 'ferryhold-zip-'));
  try {
    const file = path.join(dir, 'out.zip');
    writeFileSync(file, zip);
    execFileSync('unzip', ['-tq', file]);
    const names = execFileSync('unzip', ['-Z1', file]).toString().trim().split('\n');
    execFileSync('unzip', ['-q', file, '-d', path.join(dir, 'x')]);
    const files = new Map(names.map((name) => [name, readFileSync(path.join(dir, 'x', name))]));
    return { files, listing: execFileSync('zipinfo', ['-T', '-l', file]).toString() };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('zipStream', () => {
  it('writes whole and streamed files that unzip checks and extracts byte for byte, with ZIP64 records where the limits ask', async () => {
    const cases: [string, ZipOptions][] = [
      ['classic', { chunk: 100 }],
      // Every size, offset and the count past the limits: each ZIP64 record is written.
      ['ZIP64', { chunk: 100, limits: { bytes: 40, count: 2 } }],
    ];
    for (const [label, options] of cases) {
      const contents = {
        'Trip/a.txt': bytes(30, 1),
        'Trip/empty': new Uint8Array(),
        'Trip/sub/ünï 日本.bin': bytes(250, 2),
        'Trip/streamed.bin': bytes(1000, 3),
        'Trip/streamed empty': new Uint8Array(),
        'Trip/last.bin': bytes(7, 4),
      };
      const at = new Date(2026, 11, 17, 14, 30, 42);
      const files: ZipFile[] = Object.entries(contents).map(([name, data]) => ({
        name,
        lastModified: at,
        size: data.length,
        // Streamed in pieces smaller than, as large as and larger than a chunk.
        input: name.includes('streamed') ? streamOf([data.subarray(0, 60), data.subarray(60, 160), data.subarray(160)]) : data,
      }));
      const chunks = await readAll(zipStream(feed(files), options));
      expect(new Set(chunks.map((chunk) => chunk.buffer)).size, `${label}: each chunk in a buffer of its own`).toBe(chunks.length);
      const zip = Buffer.concat(chunks);
      const { files: out, listing } = unzipped(zip);
      expect([...out.keys()], label).toEqual(Object.keys(contents));
      for (const [name, data] of Object.entries(contents)) expect(out.get(name)!.equals(Buffer.from(data)), `${label}: ${name}`).toBe(true);
      expect(zip.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06])), `${label}: ZIP64 end record`).toBe(label === 'ZIP64');
      // Stored, as plain files, at the time given (MS-DOS keeps even seconds).
      expect(listing.match(/-rw-r--r--.* stor 20261217\.143042 /g), label).toHaveLength(Object.keys(contents).length);
    }
  });

  it('sends what waits once nothing more comes for a while', async () => {
    const first: ZipFile = { name: 'a', lastModified: new Date(), size: 10, input: bytes(10, 1) };
    let given = false;
    const next = () => (given ? new Promise<ZipFile | null>(() => {}) : ((given = true), Promise.resolve(first)));
    const reader = zipStream(next, { chunk: 1000, waitMs: 20 }).getReader();
    const started = Date.now();
    const { value } = await reader.read();
    expect(value!.length).toBe(30 + 1 + 10);
    expect(Date.now() - started).toBeGreaterThanOrEqual(15);
    await reader.cancel();
  });

  it('fails rather than ends when a file falls short, its stream fails or no next file can come', async () => {
    const failing = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(bytes(5, 1));
        controller.error(new Error('the file broke off'));
      },
    });
    const cases: [string, () => Promise<ZipFile | null>, string | RegExp][] = [
      ['short', feed([{ name: 'short', lastModified: new Date(), size: 10, input: streamOf([bytes(5, 1)]) }]), 'short ended at 5 of 10 bytes'],
      ['broken', feed([{ name: 'broken', lastModified: new Date(), size: 10, input: failing }]), 'the file broke off'],
      ['stopped', () => Promise.reject(new Error('The download was stopped')), 'The download was stopped'],
    ];
    for (const [label, next, error] of cases) await expect(readAll(zipStream(next)), label).rejects.toThrow(error);
  });

  it('computes CRC-32 as zip readers check it, piece by piece too', () => {
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
    const data = bytes(1021, 5);
    expect(crc32(data.subarray(13), crc32(data.subarray(0, 13)))).toBe(crc32(data));
    expect(crc32(new Uint8Array())).toBe(0);
  });
});
