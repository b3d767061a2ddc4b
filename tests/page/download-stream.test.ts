import { describe, expect, it } from 'vitest';
import { answerPull, BufferPool } from '../../page/src/receive/download-channel';
import { Given, pulledStream } from '../../page/src/receive/pulled-stream';

const bytes = (length: number, seed: number) => Uint8Array.from({ length }, (_, i) => (i * 7 + seed) & 0xff);

describe('the chunks a download is done with', () => {
  // Four chunks of 100, 200, 300 and 400 bytes; the stream still holds the newest `queued`.
  it.each([
    [1000, []],
    [900, []], // the first is being read
    [700, [0]],
    [400, [0, 1]],
    [0, [0, 1, 2]], // the last one read may still be in use
  ])('with %i bytes unread, chunks %j are finished', (queued, finished) => {
    const given = new Given();
    const chunks = [100, 200, 300, 400].map((size, i) => bytes(size, i));
    for (const chunk of chunks) given.add(chunk);
    expect(given.finished(queued)).toEqual(finished.map((i) => chunks[i]));
    // Each is handed back once.
    expect(given.finished(queued)).toEqual([]);
  });
});

describe('the buffer pool', () => {
  it('copies into its own buffers, takes back only its size, keeps at most a few and leaves small pieces as they are', () => {
    const pool = new BufferPool(64, 2);
    const piece = bytes(40, 1);
    const chunk = pool.fill(piece);
    expect(chunk).toEqual(bytes(40, 1));
    expect(chunk.buffer.byteLength).toBe(64);
    const [odd, kept, over] = [new ArrayBuffer(32), new ArrayBuffer(64), new ArrayBuffer(64)];
    pool.keep([chunk.buffer, odd, kept, over]);
    const refills = [pool.fill(bytes(10, 2)), pool.fill(bytes(64, 3)), pool.fill(bytes(8, 4))].map((c) => c.buffer);
    expect(refills[0]).toBe(kept);
    expect(refills[1]).toBe(chunk.buffer);
    expect([kept, chunk.buffer, odd, over].includes(refills[2])).toBe(false);
    // A piece larger than the pool's buffers goes as it is, and so does one under an eighth of them.
    const large = bytes(100, 4);
    expect(pool.fill(large)).toBe(large);
    const small = bytes(7, 5);
    expect(pool.fill(small)).toBe(small);
  });
});

/**
 * The worker's stream and the page's answers over a real port, read as Chromium
 * reads a download: one chunk at a time, from the chunk itself, taking a while
 * over each while the stream pulls ahead.
 */
async function download(pieces: Uint8Array[], pool: BufferPool, ahead: number) {
  const { port1: page, port2: worker } = new MessageChannel();
  const source = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(piece);
      controller.close();
    },
  }).getReader();
  let returned = 0;
  page.onmessage = (message) => {
    const { type, spare } = message.data as { type: string; spare?: ArrayBuffer[] };
    returned += spare?.length ?? 0;
    if (type === 'pull') void answerPull(page, source, pool, spare);
  };
  const reader = pulledStream(worker, ahead).getReader();
  const seen: number[] = [];
  const changed: number[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const before = value.slice();
    // The browser writes the chunk out while the stream fills behind it.
    for (let turn = 0; turn < 5; turn++) await new Promise((resolve) => setTimeout(resolve, 0));
    if (value.byteLength !== before.byteLength || !value.every((byte, i) => byte === before[i])) changed.push(seen.length);
    seen.push(...value);
  }
  page.close();
  worker.close();
  return { bytes: Uint8Array.from(seen), returned, changed };
}

describe('a streamed download through the worker', () => {
  it('arrives whole and in order while its buffers go round, none reused while it is read', async () => {
    const pieces = Array.from({ length: 60 }, (_, i) => bytes(20 + ((i * 13) % 44), i));
    const whole = Uint8Array.from(pieces.flatMap((piece) => [...piece]));
    const result = await download(pieces, new BufferPool(64, 8), 200);
    expect(result.changed).toEqual([]);
    expect(result.bytes).toEqual(whole);
    // All but a handful came back to be filled again: what the stream holds ahead, the one being read, the one on its way.
    expect(result.returned).toBeGreaterThan(pieces.length - 12);
  });

  it('passes a piece larger than the buffers as it is', async () => {
    const pieces = [bytes(30, 1), bytes(500, 2), bytes(30, 3)];
    const result = await download(pieces.map((piece) => piece.slice()), new BufferPool(64, 8), 200);
    expect(result.bytes).toEqual(Uint8Array.from(pieces.flatMap((piece) => [...piece])));
  });
});
