import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { open, seal } from '../../page/src/sharing/envelope';
import { readFrame, type Frame } from '../../page/src/sharing/frames';
import { HostFiles } from '../../page/src/signaling/host-files';
import { directFrameSize, FileTransfer, RELAY_FRAME_SIZE, type SharedFile } from '../../page/src/sharing/transfer';

// A channel double with the members the endpoint uses; real channels (data
// channel, relay) carry the transfer in the end-to-end tests.
class FakeChannel {
  readyState = 'open';
  binaryType = 'arraybuffer';
  bufferedAmount = 0;
  sent: Uint8Array[] = [];
  listeners: ((event: { data: unknown }) => void)[] = [];
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  send(data: Uint8Array) {
    this.sent.push(data.slice()); // copied, as real channels do: the sender reuses its buffers
  }
  addEventListener(type: string, listener: (event: { data: unknown }) => void) {
    if (type === 'message') this.listeners.push(listener);
  }
  deliver(data: unknown) {
    for (const listener of this.listeners) listener({ data });
  }
}

class FakeRelay extends FakeChannel {
  dataPacketBudget = Number.MAX_SAFE_INTEGER;
  calculateBufferedAmount() {
    this.bufferedAmount = 0;
  }
  override send(data: Uint8Array) {
    if (this.dataPacketBudget < 0) return;
    super.send(data);
  }
}

const file = (name: string, size: number, relativePath = ''): SharedFile => {
  const bytes = Uint8Array.from({ length: size }, (_, i) => i % 251);
  return { name, size, type: 'application/octet-stream', webkitRelativePath: relativePath, slice: (a, b) => new Blob([bytes.slice(a, b)]) };
};

/**
 * A file with a blob of the browser's behind it, whose stream hands out `chunk`
 * bytes at a time and fails (as a removed file does) once `failAt` bytes are read.
 */
function streamed(bytes: Uint8Array, chunk: number, failAt = Infinity): Pick<SharedFile, 'size' | 'blob'> & { streams: number[] } {
  const streams: number[] = [];
  const blobFrom = (start: number): Blob =>
    ({
      size: bytes.length - start,
      slice: (a: number) => blobFrom(start + a),
      stream: () => {
        streams.push(start);
        let at = start;
        return new ReadableStream<Uint8Array>({
          pull(controller) {
            if (at >= failAt) return controller.error(new DOMException('could not be read', 'NotReadableError'));
            if (at >= bytes.length) return controller.close();
            controller.enqueue(bytes.slice(at, (at = Math.min(at + chunk, bytes.length))));
          },
        });
      },
    }) as unknown as Blob;
  return { size: bytes.length, blob: blobFrom(0), streams };
}

let key: CryptoKey;
beforeEach(async () => {
  for (const level of ['log', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
});
afterEach(() => vi.restoreAllMocks());

async function ask(channel: FakeChannel, message: object) {
  channel.deliver((await seal(key, new TextEncoder().encode(JSON.stringify(message)))).buffer);
}
async function frames(channel: FakeChannel) {
  return Promise.all(channel.sent.map(async (envelope) => readFrame(await open(key, envelope))!));
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

describe('FileTransfer', () => {
  it('answers "list" with the files in order, folder paths kept', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    transfer.serveFiles([file('a.txt', 3), file('b.bin', 0, 'Folder/sub/b.bin')]);
    await ask(channel, { type: 'list' });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1));
    const [list] = await frames(channel);
    expect(list).toEqual({
      kind: 2,
      text: '[{"relativePath":"a.txt","name":"a.txt","size":3,"type":"application/octet-stream"},{"relativePath":"Folder/sub/b.bin","name":"b.bin","size":0,"type":"application/octet-stream"}]',
    });
  });

  it('sends a file on a data channel as newFile then 16 KiB fileData frames indexed from 0', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    const begun: string[] = [];
    transfer.onfilebegin = (info) => begun.push(info.name);
    transfer.serveFiles([file('a', 40_000), file('empty', 0)]);
    await ask(channel, { type: 'download', index: 0 });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(4));
    const sent = await frames(channel);
    expect(sent[0]).toMatchObject({ kind: 0, info: { name: 'a', size: 40_000 } });
    expect(sent.slice(1).map((f) => [(f as { index: bigint }).index, (f as { data: Uint8Array }).data.length])).toEqual([
      [0n, 16_384],
      [1n, 16_384],
      [2n, 40_000 - 32_768],
    ]);
    channel.sent = [];
    await ask(channel, { type: 'progress', now: 40_000, max: 40_000, done: true });
    await ask(channel, { type: 'download', index: 1 });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(2));
    expect((await frames(channel)).map((f) => f.kind)).toEqual([0, 1]);
    await ask(channel, { type: 'download', index: 7 }); // not offered: ignored
    await settle();
    expect(channel.sent).toHaveLength(2);
    expect(begun).toEqual(['a', 'empty']);
  });

  it('on a data channel fills each message as far as the peer takes it, and every frame fits', async () => {
    // The peer's max-message-size, and the pieces per frame: one where it said nothing.
    const cases: [number | undefined, number][] = [
      [undefined, 1],
      [16_384 + 37, 1],
      [16_384 + 36, 1], // less than one piece: one piece, as before sizes were known
      [65_536, 3], // SCTP's default when a peer does not say
      [262_144, 15], // Chromium
      [Infinity, 15], // Firefox
    ];
    for (const [max, pieces] of cases) expect([max, directFrameSize(max)]).toEqual([max, pieces * 16_384]);

    const size = 5 * 16_384 + 7;
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key, { maxMessageSize: 65_536, close() {} });
    transfer.serveFiles([file('a', size)]);
    await ask(channel, { type: 'download', index: 0 });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(3));
    expect(channel.sent.every((message) => message.length <= 65_536)).toBe(true);
    const data = (await frames(channel)).slice(1) as { index: bigint; data: Uint8Array }[];
    expect(data.map((f) => [f.index, f.data.length])).toEqual([
      [0n, 3 * 16_384],
      [1n, 2 * 16_384 + 7],
    ]);
    expect(data.flatMap((f) => [...f.data])).toEqual(Array.from({ length: size }, (_, i) => i % 251));
  });

  it("reads a file with the browser's blob behind it through one stream: frames byte for byte whatever its chunks, a resumed file from its piece", async () => {
    const size = 20 * 16_384 + 123;
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 13) % 256);
    // The peer's largest message (pieces per frame), and the stream's chunks: smaller
    // than a piece, a piece, and spanning frames.
    for (const maxMessageSize of [undefined, 65_536, 262_144])
      for (const chunk of [1_000, 16_384, 100_000])
        for (const from of [0, 5]) {
          const how = `${maxMessageSize} ${chunk} from ${from}`;
          const source = streamed(bytes, chunk);
          const channel = new FakeChannel();
          const transfer = new FileTransfer(channel, key, { maxMessageSize, close() {} });
          transfer.serveFiles([{ ...file('s.bin', 0), ...source, slice: () => expect.unreachable() }]);
          await ask(channel, { type: 'download', index: 0, ...(from ? { from } : {}) });
          const frameSize = directFrameSize(maxMessageSize);
          await vi.waitFor(() => expect(channel.sent, how).toHaveLength(1 + Math.ceil((size - from * 16_384) / frameSize)));
          const data = (await frames(channel)).slice(1) as { index: bigint; data: Uint8Array }[];
          expect(data.map((f) => f.index), how).toEqual(data.map((_, i) => BigInt(from + i)));
          expect(Buffer.concat(data.map((f) => f.data)).equals(bytes.subarray(from * 16_384)), how).toBe(true);
          expect(source.streams, how).toEqual([from * 16_384]);
          transfer.close();
        }
  });

  it('on the relay sends frames of 16 pieces, spends one budget per frame and waits for more', async () => {
    expect(RELAY_FRAME_SIZE).toBe(16 * 16_384);
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    try {
      const channel = new FakeRelay();
      const transfer = new FileTransfer(channel, key);
      transfer.serveFiles([file('big', RELAY_FRAME_SIZE * 2 + 5), file('empty', 0)]);
      channel.dataPacketBudget = 2; // newFile and one data frame
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(2));
      await vi.advanceTimersByTimeAsync(2000);
      expect(channel.sent).toHaveLength(2);
      channel.dataPacketBudget = 10;
      await vi.advanceTimersByTimeAsync(500);
      await vi.waitFor(() => expect(channel.sent).toHaveLength(4));
      const sent = await frames(channel);
      // Every frame but the last carries 16 pieces; the last the rest.
      expect(sent.slice(1).map((f) => [(f as { index: bigint }).index, (f as { data: Uint8Array }).data.length])).toEqual([
        [0n, RELAY_FRAME_SIZE],
        [1n, RELAY_FRAME_SIZE],
        [2n, 5],
      ]);
      expect(channel.dataPacketBudget).toBe(10 - 2);
      channel.sent = [];
      await ask(channel, { type: 'progress', now: RELAY_FRAME_SIZE * 2 + 5, max: RELAY_FRAME_SIZE * 2 + 5, done: true });
      await ask(channel, { type: 'download', index: 1 });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(1)); // an empty file is newFile alone
      await vi.advanceTimersByTimeAsync(1000);
      expect(channel.sent).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('turns reports into callbacks', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    const seen: unknown[] = [];
    transfer.onprogress = (now, max, done, info) => seen.push(['progress', now, max, done, info?.name]);
    transfer.onfilefinished = (info) => seen.push(['finished', info?.name]);
    transfer.onerror = (error) => seen.push(['error', error.message]);
    transfer.serveFiles([file('a', 10)]);
    await ask(channel, { type: 'download', index: 0 });
    await vi.waitFor(() => expect(channel.sent.length).toBe(2));
    await ask(channel, { type: 'progress', now: 5, max: 10, done: false });
    await ask(channel, { type: 'progress', now: 10, max: 10, done: true });
    channel.deliver(new Uint8Array(40).buffer); // not an envelope under our key: reported, serving goes on
    await settle();
    await ask(channel, { type: 'list' });
    await vi.waitFor(() => expect(channel.sent.length).toBe(3));
    expect(seen).toEqual([
      ['progress', 5, 10, false, 'a'],
      ['progress', 10, 10, true, 'a'],
      ['finished', 'a'],
      ['error', 'A message could not be decrypted: wrong key or damaged data'],
    ]);
  });

  it('ends on the recipient\'s "error", a closed or failed channel or a lost link, with a text for people', async () => {
    const cases: [string, (channel: FakeChannel, link: { onlost?: () => void }) => Promise<void> | void][] = [
      ['User canceled', (channel) => ask(channel, { type: 'error', message: 'cancel' })],
      ['disk full', (channel) => ask(channel, { type: 'error', message: 'disk full' })],
      ['Remote error', (channel) => ask(channel, { type: 'error', message: '' })],
      ['Connection lost', (channel) => channel.onclose!({})],
      ['Connection lost', (channel) => channel.onerror!({ error: new Error('User-Initiated Abort, reason=Close called') })],
      ['Connection lost', (_channel, link) => link.onlost!()],
    ];
    for (const [text, fault] of cases) {
      const channel = new FakeChannel();
      const link = { onlost: undefined as (() => void) | undefined, close: vi.fn() };
      const transfer = new FileTransfer(channel, key, link);
      const errors: string[] = [];
      transfer.onerror = (error) => errors.push(error.message);
      transfer.serveFiles([file('big', 200 * 16_384)]);
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent.length).toBeGreaterThan(1));
      await fault(channel, link);
      // the recipient's "error" is decrypted before it is heard: count from the moment it was
      await vi.waitFor(() => expect(errors).toHaveLength(1));
      await settle();
      const sentAtEnd = channel.sent.length;
      channel.onclose?.({}); // whatever follows, the first failure is the one reported
      await ask(channel, { type: 'download', index: 0 });
      await settle();
      expect(errors, text).toEqual([text]);
      expect(link.close, text).toHaveBeenCalled();
      expect(channel.sent.length, `${text}: reading stopped`).toBeLessThanOrEqual(sentAtEnd + 1);
      expect(transfer.isEnded).toBe(true);
    }
  }, 20_000); // six transfers encrypting for real: slow on a loaded machine, not a timing test

  it('cancels at once: reading stops, the recipient hears "cancel", and the link closes once the recipient closed its end', async () => {
    const channel = new FakeChannel();
    const link = { close: vi.fn() };
    const transfer = new FileTransfer(channel, key, link);
    // 16 GiB read instantly: only the cancel can end it.
    const size = 2 ** 34;
    transfer.serveFiles([{ ...file('big', 0), size, slice: (a, b) => ({ arrayBuffer: () => Promise.resolve(new ArrayBuffer(b - a)) }) }]);
    await ask(channel, { type: 'download', index: 0 });
    await vi.waitFor(() => expect(channel.sent.length).toBeGreaterThan(3));
    const cancelled = transfer.cancel();
    const lastText = async () => new TextDecoder().decode(await open(key, channel.sent.at(-1)!));
    // the cancel is sealed before it is sent: count from the moment it was
    await vi.waitFor(async () => expect(await lastText()).toContain('"cancel"'));
    const count = channel.sent.length;
    // What is still on its way would be lost with the link: it stays until the recipient has read the cancel.
    expect(link.close).toHaveBeenCalledTimes(0);
    channel.onclose!({});
    await cancelled;
    await settle();
    expect(channel.sent.length).toBe(count);
    expect(JSON.parse(await lastText())).toEqual({ type: 'error', message: 'cancel' });
    expect(count).toBeLessThan(size / 16_384);
    expect(link.close).toHaveBeenCalledTimes(1);
  });

  it('on the relay, a cancel with no budget left waits for a grant instead of being dropped', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    try {
      const channel = new FakeRelay();
      const link = { close: vi.fn() };
      const transfer = new FileTransfer(channel, key, link);
      const size = 40 * 16_384;
      transfer.serveFiles([{ ...file('a', 0), size, slice: (a, b) => ({ arrayBuffer: () => Promise.resolve(new ArrayBuffer(b - a)) }) }]);
      channel.dataPacketBudget = 1; // the newFile frame; then the budget is spent
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent.length).toBe(1));
      const cancelled = transfer.cancel();
      await vi.advanceTimersByTimeAsync(1000);
      expect(channel.sent.length).toBe(1); // nothing left without budget, and nothing lost
      channel.dataPacketBudget = 1; // the recipient took what was in flight
      await vi.advanceTimersByTimeAsync(600);
      await vi.waitFor(() => expect(channel.sent.length).toBe(2));
      const last = new TextDecoder().decode(await open(key, channel.sent.at(-1)!));
      expect(JSON.parse(last)).toEqual({ type: 'error', message: 'cancel' });
      await vi.advanceTimersByTimeAsync(3000);
      await cancelled;
      expect(link.close).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('ends with "Connection lost" after 30 s without a sign of the recipient, and not before', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'Date'] });
    try {
      const channel = new FakeRelay();
      const transfer = new FileTransfer(channel, key, { close: () => {} });
      const errors: string[] = [];
      transfer.onerror = (error) => errors.push(error.message);
      // Reads that answer at once, so that only the fake clock moves the sender on.
      const size = 40 * 16_384;
      const instant: SharedFile = { ...file('a', 0), size, slice: (a, b) => ({ arrayBuffer: () => Promise.resolve(new ArrayBuffer(b - a)) }) };
      transfer.serveFiles([instant]);
      channel.dataPacketBudget = 1; // enough for the newFile frame; then the relay grants nothing
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent.length).toBe(1));
      await vi.advanceTimersByTimeAsync(20_000);
      channel.dataPacketBudget = 1; // a grant is a sign of life
      await vi.advanceTimersByTimeAsync(20_000);
      expect(errors).toEqual([]);
      await vi.advanceTimersByTimeAsync(12_000);
      expect(errors).toEqual(['Connection lost']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('charges no budget for a relay packet that cannot leave', async () => {
    const channel = Object.assign(new FakeRelay(), { writable: () => false });
    const transfer = new FileTransfer(channel, key);
    channel.dataPacketBudget = 5;
    expect(transfer.sendData(new Uint8Array(1))).toBe(false);
    expect(channel.dataPacketBudget).toBe(5);
    transfer.close();
  });

  it('drops frames once the channel is no longer open', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    channel.readyState = 'closed';
    expect(transfer.sendData(new Uint8Array(1))).toBe(false);
    expect(channel.sent).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[FileTransfer] Cannot send - channel not open, state:', 'closed');
  });

  it('sends a file asked for ahead right after the one before it, and takes reports for the first until it is done', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    const seen: unknown[] = [];
    transfer.onfilebegin = (info, index) => seen.push(['begin', info.name, index]);
    transfer.onprogress = (now, max, done, info) => seen.push(['progress', info?.name, now, max, done]);
    transfer.onfilefinished = (info) => seen.push(['finished', info?.name]);
    transfer.serveFiles([file('a', 3 * 16_384), file('b', 16_385), file('c', 0)]);
    await ask(channel, { type: 'download', index: 0 });
    await ask(channel, { type: 'download', index: 1 });
    await ask(channel, { type: 'download', index: 2 });
    await vi.waitFor(() => expect(channel.sent.length).toBe(1 + 3 + 1 + 2 + 1 + 1));
    const kinds = (await frames(channel)).map((f) => (f.kind === 0 ? f.info.name : Number(f.kind === 1 ? f.index : -1)));
    expect(kinds).toEqual(['a', 0, 1, 2, 'b', 0, 1, 'c', 0]);
    // Reports name no file: each is about the first one not yet done.
    await ask(channel, { type: 'progress', now: 16_384, max: 3 * 16_384, done: false });
    await ask(channel, { type: 'progress', now: 3 * 16_384, max: 3 * 16_384, done: true });
    await ask(channel, { type: 'progress', now: 16_385, max: 16_385, done: true });
    await ask(channel, { type: 'progress', now: 0, max: 0, done: true });
    await ask(channel, { type: 'progress', now: 0, max: 0, done: true }); // nothing is under way: ignored
    await vi.waitFor(() => expect(seen.at(-1)).toEqual(['finished', 'c']));
    await settle();
    expect(seen).toEqual([
      ['begin', 'a', 0],
      ['progress', 'a', 16_384, 3 * 16_384, false],
      ['progress', 'a', 3 * 16_384, 3 * 16_384, true],
      ['finished', 'a'],
      ['begin', 'b', 1],
      ['progress', 'b', 16_385, 16_385, true],
      ['finished', 'b'],
      ['begin', 'c', 2],
      ['progress', 'c', 0, 0, true],
      ['finished', 'c'],
    ]);
    transfer.close();
  });

  it.each([
    ['that said "batch"', true],
    ['that did not', false],
  ])('a recipient %s: is told before the list, may ask for many files and report many done in one message, and takes small files together', async (_, batch) => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    const seen: unknown[] = [];
    transfer.onfilebegin = (info, index) => seen.push(['begin', info.name, index]);
    transfer.onfilefinished = (info) => seen.push(['finished', info?.name]);
    transfer.serveFiles([file('a', 100), file('b', 16_385), file('c', 0), file('d', 5)]);
    await ask(channel, batch ? { type: 'list', batch: true } : { type: 'list' });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(batch ? 2 : 1));
    const said = await Promise.all(channel.sent.map(async (envelope) => new TextDecoder().decode(await open(key, envelope))));
    if (batch) expect(JSON.parse(said[0])).toEqual({ type: 'batch' });
    expect(said.at(-1)!.startsWith('\x02[')).toBe(true); // the list
    channel.sent = [];

    // Served in the order asked; what is not a file on offer, or asked twice, is left out.
    await ask(channel, { type: 'downloads', indices: [2, 0, 7, -1, 'b', 1.5, 0, 1] });
    await settle();
    if (!batch) {
      // Not a message this recipient may send: nothing is served.
      expect(channel.sent).toEqual([]);
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(2));
      await ask(channel, { type: 'done', files: 1 });
      await settle();
      expect(seen).toEqual([['begin', 'a', 0]]);
      transfer.close();
      return;
    }
    // The two that fit in a frame leave in one message, as a bundle of their frames.
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 3));
    const sent = await frames(channel);
    const named = (frame: Frame) => (frame.kind === 0 ? frame.info.name : frame.kind === 1 ? Number(frame.index) : '?');
    expect(sent.map((f) => (f.kind === 3 ? f.frames.map((inner) => named(readFrame(inner)!)) : named(f)))).toEqual([['c', 0, 'a', 0], 'b', 0, 1]);
    const [bundle] = sent as { frames: Uint8Array[] }[];
    expect(readFrame(bundle.frames[3])).toMatchObject({ data: Uint8Array.from({ length: 100 }, (_, i) => i % 251) });
    // Two done, then more than are under way: the rest of them.
    await ask(channel, { type: 'done', files: 2 });
    await ask(channel, { type: 'done', files: 5 });
    await ask(channel, { type: 'done', files: 1 }); // nothing under way: ignored
    await vi.waitFor(() => expect(seen.at(-1)).toEqual(['finished', 'b']));
    await settle();
    expect(seen).toEqual([
      ['begin', 'c', 2],
      ['finished', 'c'],
      ['begin', 'a', 0],
      ['finished', 'a'],
      ['begin', 'b', 1],
      ['finished', 'b'],
    ]);
    // Once done, a file may be asked for again.
    await ask(channel, { type: 'downloads', indices: [0, 3] });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 3 + 1));
    transfer.close();
  });

  it('keeps small files prepared and bundled through thousands of them, past the bound ahead and past a large file among them', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    // Several times the files prepared ahead, and a file larger than a frame in the
    // middle: it stops what is prepared ahead until it leaves, and then more are.
    const small = (i: number) => file(`s${i}`, i % 50);
    const files = [...Array.from({ length: 1500 }, (_, i) => small(i)), file('large', 3 * 16_384 + 1), ...Array.from({ length: 1500 }, (_, i) => small(1501 + i))];
    transfer.serveFiles(files);
    await ask(channel, { type: 'list', batch: true });
    await vi.waitFor(() => expect(channel.sent.length).toBeGreaterThan(1)); // "batch", then the list in pieces
    await settle();
    channel.sent = [];
    await ask(channel, { type: 'downloads', indices: files.map((_, i) => i) });
    // Each file's newFile and data frame, in the order asked, whether bundled or alone.
    const unpacked = async () => (await frames(channel)).flatMap((frame) => (frame.kind === 3 ? frame.frames.map((inner) => readFrame(inner)!) : [frame]));
    await vi.waitFor(async () => expect((await unpacked()).filter((f) => f.kind === 0)).toHaveLength(files.length), { timeout: 10_000 });
    const arrived = new Map<string, Uint8Array[]>();
    let name = '';
    for (const frame of await unpacked()) {
      if (frame.kind === 0) arrived.set((name = frame.info.name), []);
      else if (frame.kind === 1) arrived.get(name)!.push(frame.data);
    }
    expect([...arrived.keys()]).toEqual(files.map((f) => f.name));
    for (const f of files) expect(Buffer.concat(arrived.get(f.name)!).equals(Buffer.from(Uint8Array.from({ length: f.size }, (_, i) => i % 251)))).toBe(true);
    // Bundled all along: a file sent alone would cost two messages.
    const bundles = (await frames(channel)).filter((frame) => frame.kind === 3).length;
    expect(channel.sent.length - bundles).toBe(1 + 4); // the large file's newFile and its four frames
    expect(bundles).toBeLessThan(files.length / 50);
    transfer.close();
  });

  it('with a limit ahead of the reports, holds the files it sends within that many bytes of what the recipient has', async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    transfer.aheadLimit = 2 * 16_384;
    transfer.serveFiles([file('a', 3 * 16_384), file('b', 3 * 16_384)]);
    await ask(channel, { type: 'download', index: 0 });
    await ask(channel, { type: 'download', index: 1 });
    // All of a (its last frame starts at the limit), then b's newFile; b's data waits.
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 3 + 1));
    await settle();
    expect(channel.sent).toHaveLength(1 + 3 + 1);
    // A report on a (not yet done) lets b's frames go as far as the limit past it.
    await ask(channel, { type: 'progress', now: 16_384, max: 3 * 16_384, done: false });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 3 + 1 + 1));
    await settle();
    expect(channel.sent).toHaveLength(1 + 3 + 1 + 1);
    await ask(channel, { type: 'progress', now: 3 * 16_384, max: 3 * 16_384, done: true });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 3 + 1 + 3));
    transfer.close();
  });

  it('sends one copy per request, and counts a file sent only when all of it left and the recipient said done', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    try {
      const channel = new FakeRelay();
      const transfer = new FileTransfer(channel, key);
      const seen: unknown[] = [];
      transfer.onprogress = (now, max, done) => seen.push(['progress', now, max, done]);
      transfer.onfilefinished = (info) => seen.push(['finished', info?.name]);
      const size = RELAY_FRAME_SIZE * 3;
      transfer.serveFiles([file('big', size)]);
      // A report before any file was asked for means nothing.
      await ask(channel, { type: 'progress', now: size, max: size, done: true });
      channel.dataPacketBudget = 2; // newFile and the first of three frames
      await ask(channel, { type: 'download', index: 0 });
      await ask(channel, { type: 'download', index: 0 }); // a second copy is not sent
      await vi.waitFor(() => expect(channel.sent).toHaveLength(2));
      // A "done" while frames are still to leave is only progress, held to the file's size.
      await ask(channel, { type: 'progress', now: 10 * size, max: size, done: true });
      await vi.waitFor(() => expect(seen).toHaveLength(1)); // read before the rest may leave
      channel.dataPacketBudget = 100;
      await vi.advanceTimersByTimeAsync(500);
      await vi.waitFor(() => expect(channel.sent).toHaveLength(4));
      await ask(channel, { type: 'progress', now: size, max: size, done: true });
      await ask(channel, { type: 'progress', now: size, max: size, done: true }); // once is enough
      await vi.waitFor(() => expect(seen).toHaveLength(3));
      await vi.advanceTimersByTimeAsync(1000);
      expect(channel.sent).toHaveLength(4);
      expect(seen).toEqual([
        ['progress', size, size, false],
        ['progress', size, size, true],
        ['finished', 'big'],
      ]);
      // Once sent, the file may be asked for again.
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent.length).toBeGreaterThan(4));
      transfer.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it("holds the recipient's first messages until the files are known, and ends at once when the first cannot be opened", async () => {
    const channel = new FakeChannel();
    const transfer = new FileTransfer(channel, key);
    let authentic = 0;
    transfer.onauthentic = () => authentic++;
    await ask(channel, { type: 'list' });
    await vi.waitFor(() => expect(authentic).toBe(1));
    expect(channel.sent).toHaveLength(0);
    transfer.serveFiles([file('a', 3)]);
    await vi.waitFor(() => expect(channel.sent).toHaveLength(1));

    const stranger = new FakeChannel();
    const closed: string[] = [];
    const rejected = new FileTransfer(stranger, key, { close: () => closed.push('link closed') });
    rejected.onauthentic = () => closed.push('authentic');
    rejected.onerror = (error) => closed.push(error.message);
    stranger.deliver(new Uint8Array(40).buffer);
    await vi.waitFor(() => expect(closed).toHaveLength(2));
    expect(closed).toEqual(['link closed', 'A message could not be decrypted: wrong key or damaged data']);
    expect(rejected.isEnded).toBe(true);
  });

  it('fails a file that changed after it was chosen alone: the recipient hears why, and the next file is served', async () => {
    const size = 64 * 16_384 + 100; // a second read is needed, and it fails
    const sliced = (read: (a: number, b: number) => Promise<ArrayBuffer>): SharedFile => ({
      ...file('gone.bin', 0),
      size,
      slice: (a, b) => ({ arrayBuffer: () => read(a, b) }),
    });
    const cases: [string, SharedFile][] = [
      ['removed', sliced((a, b) => (a > 0 ? Promise.reject(new DOMException('could not be read', 'NotReadableError')) : Promise.resolve(new ArrayBuffer(b - a))))],
      ['cut short', sliced((a, b) => Promise.resolve(new ArrayBuffer(a > 0 ? 10 : b - a)))],
      // A file with the browser's blob behind it is read through the blob's stream, without a slice.
      ['cut short, streamed', { ...file('gone.bin', 0), size: 100, slice: () => expect.unreachable(), blob: new Blob([new Uint8Array(10)]) }],
      ['removed, streamed', { ...file('gone.bin', 0), slice: () => expect.unreachable(), ...streamed(new Uint8Array(size), 70_000, 70_000) }],
    ];
    for (const [how, broken] of cases) {
      const channel = new FakeChannel();
      const transfer = new FileTransfer(channel, key);
      const seen: string[] = [];
      transfer.onerror = (error) => seen.push(`error ${error.message}`);
      transfer.onfilefailed = (info, error) => seen.push(`${info.name}: ${error.message}`);
      transfer.serveFiles([broken, file('ok', 5)]);
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(seen, how).toEqual(['gone.bin: gone.bin changed or was removed after it was chosen']));
      const told = JSON.parse(new TextDecoder().decode(await open(key, channel.sent.at(-1)!)));
      expect(told).toEqual({ type: 'error', message: 'gone.bin changed or was removed after it was chosen', index: 0 });
      const before = channel.sent.length;
      await ask(channel, { type: 'download', index: 1 });
      await vi.waitFor(() => expect(channel.sent.length).toBe(before + 2));
      const last = (await frames(channel)).slice(-2);
      expect(last.map((f) => f.kind)).toEqual([0, 1]);
      transfer.close();
    }
  });
});

// The host's side of the inlet as the bridge implements it (its own tests and the
// end-to-end tests run the real one): seals and reads of the files it was given,
// `null` for one it cannot read. Sealed packets land in the relay's `sent`.
class FakeInlet {
  readyState = 1;
  keys = new Map<number, CryptoKey>();
  private readonly listeners = new Map<string, ((event: { data: unknown }) => void)[]>();
  private work = Promise.resolve();
  constructor(
    private readonly files: (Uint8Array | null)[],
    private readonly relay: FakeChannel,
  ) {}
  addEventListener(type: string, listener: (event: { data: unknown }) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  private answer(data: unknown) {
    for (const listener of this.listeners.get('message') ?? []) listener({ data });
  }
  send(message: Uint8Array) {
    const bytes = message.slice();
    this.work = this.work.then(() => this.take(bytes));
  }
  private async take(m: Uint8Array) {
    const view = new DataView(m.buffer);
    if (m[0] === 0xfd) {
      if (m.length > 5) this.keys.set(view.getUint32(1), await crypto.subtle.importKey('raw', m.slice(5), 'AES-GCM', false, ['encrypt']));
      else this.keys.delete(view.getUint32(1));
      return;
    }
    const range = (at: number) => {
      const file = this.files[view.getUint32(at)];
      const offset = Number(view.getBigUint64(at + 4));
      return file && file.subarray(offset, offset + view.getUint32(at + 12));
    };
    if (m[0] === 0xfc) {
      const count = (m.length - 5) / 16;
      const read = Array.from({ length: count }, (_, i) => range(5 + 16 * i));
      const reply = new Uint8Array(9 + count + read.reduce((sum, bytes) => sum + (bytes?.length ?? 0), 0));
      reply.set(m.subarray(0, 5));
      new DataView(reply.buffer).setUint32(5, count);
      let at = 9 + count;
      read.forEach((bytes, i) => {
        reply[9 + i] = bytes ? 1 : 0;
        if (bytes) reply.set(bytes, (at += bytes.length) - bytes.length);
      });
      return this.answer(reply.buffer);
    }
    const request = view.getUint32(21);
    const parts: Uint8Array[] = [];
    for (let at = 26; at < m.length; ) {
      const part = m[at] === 0 ? m.subarray(at + 5, at + 5 + view.getUint32(at + 1)) : range(at + 1);
      if (!part) return this.answer(JSON.stringify({ failed: request }));
      at += m[at] === 0 ? 5 + part.length : 17;
      parts.push(part);
    }
    const plain = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    parts.reduce((at, part) => (plain.set(part, at), at + part.length), 0);
    this.relay.sent.push(await seal(this.keys.get(view.getUint32(17))!, plain));
    if (m[25] & 1) this.answer(JSON.stringify({ sealed: request }));
  }
}

describe("FileTransfer on the app's relay", () => {
  it('has the host read and seal the files it found, fails one it can no longer read alone, and reads those it did not find itself', async () => {
    const raw = crypto.getRandomValues(new Uint8Array(32));
    key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
    const bytes = (size: number, seed: number) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + seed) % 256);
    const big = bytes(RELAY_FRAME_SIZE * 2 + 5, 1);
    const small = [bytes(300, 2), bytes(40, 3)];
    const unread = (name: string, size: number) => ({ ...file(name, size), lastModified: 1, slice: () => expect.unreachable(`${name} read by the page`) });
    // Removed since the host found it: its frames cannot be sealed.
    const shared: SharedFile[] = [unread('big', big.length), unread('gone.bin', RELAY_FRAME_SIZE + 10), unread('s0', 300), unread('s1', 40), file('page', 7)];
    const channel = new (class extends FakeRelay {
      host = new HostFiles(new FakeInlet([big, null, ...small], this) as unknown as WebSocket, (async (_: string, args: { files: unknown[] }) =>
        args.files.map((_, at) => (at < 4 ? at : null))) as never);
      relayIds = () => new Uint8Array(16);
    })();
    const transfer = new FileTransfer(channel, key);
    transfer.hostKey = raw;
    const failed: string[] = [];
    transfer.onfilefailed = (info, error) => failed.push(`${info.name}: ${error.message}`);
    transfer.serveFiles(shared);

    await ask(channel, { type: 'download', index: 0 });
    await vi.waitFor(() => expect(channel.sent).toHaveLength(4));
    const sent = await frames(channel);
    expect(sent[0]).toMatchObject({ kind: 0, info: { name: 'big', size: big.length } });
    expect(sent.slice(1).map((f) => (f as { index: bigint }).index)).toEqual([0n, 1n, 2n]);
    const data = sent.slice(1).map((f) => (f as { data: Uint8Array }).data);
    expect(Buffer.concat(data).equals(Buffer.from(big))).toBe(true);

    await ask(channel, { type: 'progress', now: big.length, max: big.length, done: true });
    channel.sent = [];
    await ask(channel, { type: 'download', index: 1 });
    await vi.waitFor(() => expect(failed).toEqual(['gone.bin: gone.bin changed or was removed after it was chosen']));
    const told = JSON.parse(new TextDecoder().decode(await open(key, channel.sent.at(-1)!)));
    expect(told).toMatchObject({ type: 'error', index: 1 });

    // Small files read by the host together, and one the host does not know read by the page.
    channel.sent = [];
    for (const index of [2, 3, 4]) await ask(channel, { type: 'download', index });
    await vi.waitFor(async () => expect((await frames(channel)).filter((f) => f.kind === 1)).toHaveLength(3));
    const pieces = (await frames(channel)).filter((f) => f.kind === 1).map((f) => Array.from((f as { data: Uint8Array }).data));
    expect(pieces).toEqual([Array.from(small[0]), Array.from(small[1]), Array.from(bytes(7, 0).map((_, i) => i % 251))]);
    transfer.close();
  });
});

describe('FileTransfer pacing', () => {
  // A file whose reads are counted and answer at once.
  const counted = (size: number) => {
    const reads: number[] = [];
    const shared: SharedFile = {
      ...file('paced', 0),
      size,
      slice: (a, b) => {
        reads.push(a);
        return { arrayBuffer: () => Promise.resolve(new ArrayBuffer(b - a)) };
      },
    };
    return { shared, reads };
  };

  // A data channel that says when its buffer drains.
  class PacedChannel extends FakeChannel {
    bufferedAmountLowThreshold = 0;
    readonly events = new EventTarget();
    override addEventListener(type: string, listener: (event: { data: unknown }) => void, options?: AddEventListenerOptions) {
      if (type === 'message') return super.addEventListener(type, listener);
      this.events.addEventListener(type, listener as unknown as EventListener, options);
    }
  }

  it('waits on a full data channel for its "bufferedamountlow" event, not a timer, with a bounded read-ahead', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    try {
      const channel = new PacedChannel();
      channel.bufferedAmount = 6_000_000; // over the limit from the start
      const transfer = new FileTransfer(channel, key);
      const { shared, reads } = counted(1024 * 16_384); // 16 MiB
      transfer.serveFiles([shared]);
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(1)); // newFile
      await vi.advanceTimersByTimeAsync(5_000);
      expect(channel.sent).toHaveLength(1);
      expect(channel.bufferedAmountLowThreshold).toBe(1_000_000);
      // Held up, it has read at most two blocks of 1 MiB ahead.
      expect(reads.length).toBeLessThanOrEqual(2);
      channel.bufferedAmount = 0;
      channel.events.dispatchEvent(new Event('bufferedamountlow'));
      await vi.waitFor(() => expect(channel.sent).toHaveLength(1 + 1024));
      const indices = (await frames(channel)).slice(1).map((f) => Number((f as { index: bigint }).index));
      expect(indices).toEqual(Array.from({ length: 1024 }, (_, i) => i));
      transfer.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads and seals small files ahead of their turn, within a bound while the channel is full, and sends them in the order asked', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    try {
      const channel = new PacedChannel();
      channel.bufferedAmount = 6_000_000;
      const transfer = new FileTransfer(channel, key);
      const many = Array.from({ length: 1000 }, (_, i) => counted(i === 500 ? 0 : 100 + i));
      transfer.serveFiles(many.map(({ shared }) => shared));
      // A recipient that asks for them all at once, backwards in halves.
      const order = [...Array.from({ length: 500 }, (_, i) => 999 - i), ...Array.from({ length: 500 }, (_, i) => i)];
      for (const index of order) await ask(channel, { type: 'download', index });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(1)); // the first file's newFile
      await vi.advanceTimersByTimeAsync(5_000);
      expect(channel.sent).toHaveLength(1);
      // Some are read ahead of the file held up, and no more than 256 behind it.
      const read = many.filter(({ reads }) => reads.length > 0).length;
      expect(read).toBeGreaterThan(1);
      expect(read).toBeLessThanOrEqual(257);
      channel.bufferedAmount = 0;
      channel.events.dispatchEvent(new Event('bufferedamountlow'));
      await vi.waitFor(() => expect(channel.sent).toHaveLength(2000));
      const sent = await frames(channel);
      const sizes = sent.filter((f) => f.kind === 0).map((f) => (f as { info: { size: number } }).info.size);
      expect(sizes).toEqual(order.map((index) => many[index].shared.size));
      // Each newFile followed by its one frame, numbered 0 (an empty file's frame is empty).
      for (let i = 0; i < sent.length; i += 2) {
        const data = sent[i + 1] as { kind: number; index: bigint; data: Uint8Array };
        expect([data.kind, data.index, data.data.length]).toEqual([1, 0n, sizes[i / 2]]);
      }
      expect(many.every(({ reads }) => reads.length <= 1)).toBe(true);
      transfer.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads the browser's files of a batch as one blob, and each alone when that read comes short", async () => {
    // Real File objects, as the page has them; one claims more bytes than it holds, as a
    // file cut down after it was chosen reads.
    const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) % 256);
    for (const broken of [false, true]) {
      const files: SharedFile[] = Array.from({ length: 40 }, (_, i) => new File([bytes(i * 10, i)], `f${i}.bin`));
      if (broken) files[7] = { ...file('f7.bin', 70), blob: new File([bytes(10, 7)], 'f7.bin'), slice: () => ({ arrayBuffer: async () => new ArrayBuffer(10) }) };
      const reads = vi.spyOn(Blob.prototype, 'arrayBuffer');
      const channel = new FakeChannel();
      const transfer = new FileTransfer(channel, key);
      const failed: string[] = [];
      transfer.onfilefailed = (info) => failed.push(info.name);
      transfer.serveFiles(files);
      // All asked at once, as a recipient asks for what comes next.
      const asks = await Promise.all(files.map((_, index) => seal(key, new TextEncoder().encode(JSON.stringify({ type: 'download', index })))));
      for (const envelope of asks) channel.deliver(envelope.buffer);
      await vi.waitFor(() => expect(channel.sent.length).toBeGreaterThanOrEqual(2 * 40 - (broken ? 1 : 0)));
      await settle();
      const sent = await frames(channel);
      const data = new Map<string, Uint8Array>();
      let name = '';
      for (const frame of sent) {
        if (!frame) continue; // the "error" naming the file that failed
        if (frame.kind === 0) name = (frame as { info: { name: string } }).info.name;
        if (frame.kind === 1) data.set(name, (frame as { data: Uint8Array }).data);
      }
      for (let i = 0; i < 40; i++) if (!(broken && i === 7)) expect(data.get(`f${i}.bin`), `f${i}.bin`).toEqual(bytes(i * 10, i));
      expect(failed).toEqual(broken ? ['f7.bin'] : []);
      // A read or so for the forty; with one short, its batch is read again file by file.
      expect(reads.mock.calls.length).toBeLessThanOrEqual(broken ? 3 + 38 : 3);
      reads.mockRestore();
      transfer.close();
    }
  });

  it("on the relay, a grant of budget sends the next frame at once, with no timer's help", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    try {
      class GrantingRelay extends FakeRelay {
        private waiters: (() => void)[] = [];
        budgetGranted() {
          return new Promise<void>((resolve) => this.waiters.push(resolve));
        }
        grant(n: number) {
          this.dataPacketBudget = n;
          for (const wake of this.waiters.splice(0)) wake();
        }
      }
      const channel = new GrantingRelay();
      const transfer = new FileTransfer(channel, key);
      const { shared, reads } = counted(40 * RELAY_FRAME_SIZE); // 40 relay frames
      transfer.serveFiles([shared]);
      channel.dataPacketBudget = 2;
      await ask(channel, { type: 'download', index: 0 });
      await vi.waitFor(() => expect(channel.sent).toHaveLength(2));
      await new Promise((resolve) => setImmediate(resolve));
      expect(channel.sent).toHaveLength(2);
      // 8 frames sealed ahead of the one sent (4 frames a block, 1 MiB), and the next block read ahead.
      expect(reads.length).toBeLessThanOrEqual(4);
      channel.grant(3);
      await vi.waitFor(() => expect(channel.sent).toHaveLength(5));
      channel.grant(100);
      await vi.waitFor(() => expect(channel.sent).toHaveLength(41));
      transfer.close();
    } finally {
      vi.useRealTimers();
    }
  });
});
