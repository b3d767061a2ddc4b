import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AHEAD_BYTES,
  AHEAD_FILES,
  CANCELLED,
  FileFailed,
  Interrupted,
  NO_ANSWER,
  Receiver,
  REPORT_MS,
  REPORT_STEP,
  SENDER_GONE,
  SENDER_STALLED,
} from '../../page/src/receive/receiver';
import { SENDER_CANCELLED } from '../../page/src/receive/texts';
import { open, seal } from '../../page/src/sharing/envelope';
import { fileListFrame, fileListJson, fileListTexts, type FileInfo } from '../../page/src/sharing/frames';
import { FileTransfer, type SharedFile } from '../../page/src/sharing/transfer';
import type { FileSink } from '../../page/src/receive/save';

/** Where a file goes, kept in memory for the test; `gate` holds its close until released. */
class TestSink implements FileSink {
  parts: Uint8Array[] = [];
  events: string[] = [];
  gate: Promise<void> = Promise.resolve();
  failWrites = false;
  // Like the download saver, which moves each piece's buffer to its worker, give it up once copied.
  giveBack = false;
  async write(bytes: Uint8Array) {
    if (this.failWrites) throw new Error('disk full');
    this.parts.push(bytes.slice());
    if (this.giveBack) structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
  }
  async close() {
    await this.gate;
    this.events.push('closed');
  }
  async abort() {
    this.events.push('aborted');
  }
  bytes() {
    return Buffer.concat(this.parts);
  }
}

// Two ends of one in-memory channel, each message delivered on a later task as
// a real channel would. `relay` gives both ends the relay's members, so the
// sender packs a relay frame's pieces into each message. The real channels run
// in the end-to-end tests.
class End {
  readyState = 'open';
  binaryType = 'arraybuffer';
  bufferedAmount = 0;
  dataPacketBudget?: number;
  calculateBufferedAmount?: () => void;
  other!: End;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  private listeners: ((event: { data: unknown }) => void)[] = [];
  constructor(relay: boolean) {
    if (relay) {
      this.dataPacketBudget = Number.MAX_SAFE_INTEGER;
      this.calculateBufferedAmount = () => (this.bufferedAmount = 0);
    }
  }
  send(data: Uint8Array) {
    const copy = data.slice().buffer;
    // Lost with the link when this end is closed before it arrives.
    setTimeout(() => this.readyState === 'open' && this.other.listeners.forEach((listener) => listener({ data: copy })));
  }
  addEventListener(type: string, listener: (event: { data: unknown }) => void) {
    if (type === 'message') this.listeners.push(listener);
  }
}

function pair(relay = false): [End, End] {
  const a = new End(relay);
  const b = new End(relay);
  a.other = b;
  b.other = a;
  return [a, b];
}

const bytesOf = (size: number, seed: number) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + seed) % 256);
const file = (name: string, size: number, relativePath = ''): SharedFile & { bytes: Uint8Array } => {
  const bytes = bytesOf(size, name.length);
  return { name, size, type: '', webkitRelativePath: relativePath, bytes, slice: (a, b) => new Blob([bytes.slice(a, b)]) };
};

let key: CryptoKey;
beforeEach(async () => {
  for (const level of ['log', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
});
afterEach(() => vi.restoreAllMocks());

function share(files: SharedFile[], relay = false) {
  const [senderEnd, receiverEnd] = pair(relay);
  const sender = new FileTransfer(senderEnd, key);
  const reports: [number, number, boolean][] = [];
  const finished: string[] = [];
  const errors: string[] = [];
  sender.onfilebegin = () => {};
  sender.onprogress = (now, max, done) => reports.push([now, max, done]);
  sender.onfilefinished = (info) => finished.push(info!.name);
  sender.onerror = (error) => errors.push(error.message);
  sender.serveFiles(files);
  return { sender, senderEnd, receiverEnd, reports, finished, errors };
}

async function receiveAll(receiver: Receiver, giveBack = false): Promise<[FileInfo[], Uint8Array[]]> {
  const list = await receiver.list();
  const out: Uint8Array[] = [];
  for (const [index, info] of list.entries()) {
    const sink = new TestSink();
    sink.giveBack = giveBack;
    await receiver.download(index, info, sink);
    expect(sink.events).toEqual(['closed']);
    out.push(sink.bytes());
  }
  return [list, out];
}

describe('Receiver against the real FileTransfer', () => {
  it.each([
    ['a data channel', false, [0, 1, 16_384, 16_385, 100_000]],
    ['the relay', true, [0, 31 * 16_384, 31 * 16_384 + 100, 32 * 16_384, 1]],
  ])('gets every file byte-identical over %s, one at a time, each reported done', async (_, relay, sizes) => {
    const files = sizes.map((size, i) => file(`f${i}.bin`, size, i === 1 ? `dir/sub/f${i}.bin` : ''));
    const { receiverEnd, finished, errors } = share(files, relay);
    // Each piece a sink takes looks into a buffer of its own: a sink that gives
    // one up (detaches it) must not take bytes from the next.
    const [list, received] = await receiveAll(new Receiver(receiverEnd, key), true);
    expect(list.map((info) => [info.relativePath, info.size])).toEqual(
      files.map((f, i) => [i === 1 ? `dir/sub/f${i}.bin` : f.name, f.size]),
    );
    // Buffer comparison: a deep equality over megabytes is slow.
    expect(received.map((bytes, i) => Buffer.from(bytes).equals(files[i].bytes))).toEqual(files.map(() => true));
    await vi.waitFor(() => expect(finished).toEqual(files.map((f) => f.name)));
    expect(errors).toEqual([]);
  });

  it('reports progress every 4 MiB and once done, never past the size', async () => {
    // The clock stands still: only the byte steps report.
    vi.spyOn(Date, 'now').mockReturnValue(1_000_000);
    const size = 4 * REPORT_STEP + 1000;
    const { receiverEnd, reports } = share([file('big', size)]);
    const receiver = new Receiver(receiverEnd, key);
    const seen: number[] = [];
    const [info] = await receiver.list();
    await receiver.download(0, info, new TestSink(), (received) => seen.push(received));
    // Both ends decrypt concurrently: reports may be handled out of order, and when the
    // short last frame is placed early, the final step is covered by the "done" report alone.
    await vi.waitFor(() => expect(reports.some(([, , done]) => done)).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 50));
    reports.sort(([a], [b]) => a - b);
    const steps = reports.filter(([, , done]) => !done).map(([now]) => Math.floor(now / REPORT_STEP));
    expect([1, 2, 3].every((step) => steps.includes(step))).toBe(true);
    expect(steps.every((step, i) => step === i + 1)).toBe(true); // one report per step, none past the size
    expect(reports.at(-1)).toEqual([size, size, true]);
    expect(reports.every(([, max]) => max === size)).toBe(true);
    expect(seen.at(-1)).toBe(size);
  });

  it('reports at least every quarter second while bytes arrive, whatever the step', async () => {
    // Every look at the clock finds a quarter second gone: each piece is reported.
    let clock = 0;
    vi.spyOn(Date, 'now').mockImplementation(() => (clock += REPORT_MS));
    const size = 5 * 16_384;
    const { receiverEnd, reports } = share([file('small', size)]);
    const receiver = new Receiver(receiverEnd, key);
    const [info] = await receiver.list();
    await receiver.download(0, info, new TestSink(), () => {});
    await vi.waitFor(() => expect(reports.some(([, , done]) => done)).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const before = reports.filter(([, , done]) => !done).map(([now]) => now);
    expect(before.length).toBeGreaterThanOrEqual(3);
    expect(before.every((now) => now > 0 && now < size)).toBe(true);
  });

  it('joins a list that came in pieces, whatever their order', async () => {
    const [senderEnd, receiverEnd] = pair();
    const infos: FileInfo[] = Array.from({ length: 900 }, (_, i) => ({
      relativePath: `folder/${'ü'.repeat(40)}-${i}.txt`,
      name: `${i}.txt`,
      size: i,
      type: 'text/plain',
    }));
    const pieces = fileListTexts(fileListJson(infos));
    expect(pieces.length).toBeGreaterThan(1);
    const receiver = new Receiver(receiverEnd, key);
    const answer = receiver.list();
    for (const piece of pieces.reverse()) senderEnd.send(await seal(key, fileListFrame(piece)));
    expect(await answer).toEqual(infos);
  });

  it('cancels: the sender hears "User canceled" and the request ends', async () => {
    const { receiverEnd, errors } = share([file('big', 50 * 16_384)]);
    const receiver = new Receiver(receiverEnd, key);
    const [info] = await receiver.list();
    // A folder's file takes a while to be removed; the page says "Cancelled" only once it is gone.
    const sink = new TestSink();
    let removed!: () => void;
    sink.abort = async () => {
      sink.events.push('aborting');
      await new Promise<void>((resolve) => (removed = resolve));
      sink.events.push('aborted');
    };
    const download = receiver.download(0, info, sink);
    const settled = download.catch(() => sink.events.push('rejected'));
    receiver.cancel();
    await vi.waitFor(() => expect(sink.events).toEqual(['aborting']));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(sink.events).toEqual(['aborting']); // not told while the file is still being removed
    removed();
    await settled;
    await expect(download).rejects.toThrow(CANCELLED);
    await vi.waitFor(() => expect(errors).toEqual(['User canceled']));
    expect(sink.events).toEqual(['aborting', 'aborted', 'rejected']); // nothing of it stays looking complete
  });

  it('in line: the list waits past its deadline while the sender says so, then comes; a share that ends meanwhile says why', async () => {
    const [senderEnd, receiverEnd] = pair();
    const sender = new FileTransfer(senderEnd, key);
    let heard: string | undefined;
    sender.onauthentic = () => (heard = sender.recipient);
    const receiver = new Receiver(receiverEnd, key, { listMs: 300, stallMs: 300 });
    receiver.recipient = '0123456789abcdef';
    const places: number[] = [];
    receiver.onwait = (ahead) => places.push(ahead);
    const listed = receiver.list();
    await vi.waitFor(() => expect(heard).toBe('0123456789abcdef'));
    for (const ahead of [2, 1, 0]) {
      sender.waitInLine(ahead);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    sender.serveFiles([file('a', 3)]);
    expect((await listed).map((info) => info.name)).toEqual(['a']);
    expect(places).toEqual([2, 1, 0]);

    const [otherSender, otherEnd] = pair();
    const waiting = new FileTransfer(otherSender, key);
    const other = new Receiver(otherEnd, key);
    const refused = other.list();
    await new Promise((resolve) => setTimeout(resolve, 50));
    const told = expect(refused).rejects.toThrow('This share has ended: it was limited to 3 downloads.');
    void waiting.endShare({ downloads: 3 });
    await told;
  });

  it('hears the sender: its cancel ends the transfer, a failed file is skipped and the next arrives', async () => {
    // Cancelled as its first bytes arrive: far too large to be all in by then.
    const cancelled = share([file('big', 2000 * 16_384)]);
    const receiver = new Receiver(cancelled.receiverEnd, key);
    const [info] = await receiver.list();
    let arriving!: () => void;
    const arrived = new Promise<void>((resolve) => (arriving = resolve));
    const download = receiver.download(0, info, new TestSink(), () => arriving());
    await arrived;
    const cancelling = cancelled.sender.cancel();
    await expect(download).rejects.toThrow(SENDER_CANCELLED);
    cancelled.senderEnd.onclose?.({}); // the page closes its end once it has read the cancel
    await cancelling;

    const good = file('kept', 40_000);
    const gone: SharedFile = { ...file('gone', 0), size: 70_000, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('NotReadableError')) }) };
    const partial = share([gone, good]);
    const failed: string[] = [];
    partial.sender.onfilefailed = (fileInfo, error) => failed.push(`${fileInfo.name}: ${error.message}`);
    const second = new Receiver(partial.receiverEnd, key);
    const list = await second.list();
    const failedSink = new TestSink();
    await expect(second.download(0, list[0], failedSink)).rejects.toThrow(FileFailed);
    expect(failedSink.events).toEqual(['aborted']);
    const keptSink = new TestSink();
    await second.download(1, list[1], keptSink);
    expect(keptSink.bytes().equals(good.bytes)).toBe(true);
    expect(failed).toEqual(['gone: gone changed or was removed after it was chosen']);
    await vi.waitFor(() => expect(partial.finished).toEqual(['kept']));
    expect(partial.errors).toEqual([]);
  });

  it.each([
    ['a wrong key: the sender cannot read the request and never answers', 'list', NO_ANSWER],
    ['the sender closing its channel', 'close', SENDER_GONE],
    ['a sender that stops sending midway', 'stall', SENDER_STALLED],
  ])('fails cleanly on %s', async (_, how, text) => {
    const { senderEnd, receiverEnd, errors } = share([file('a', 10), file('b', 10)]);
    const otherKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    const receiver = new Receiver(receiverEnd, how === 'list' ? otherKey : key, { listMs: 300, stallMs: 300 });
    if (how === 'list') {
      await expect(receiver.list()).rejects.toThrow(text);
      expect(errors).toHaveLength(1); // the sender saw one unreadable message and goes on serving
      return;
    }
    const [info] = await receiver.list();
    if (how === 'close') {
      const download = receiver.download(0, { ...info, size: 20 }, new TestSink()); // waits for bytes that never come
      await new Promise((resolve) => setTimeout(resolve, 50));
      receiverEnd.onclose!({});
      await expect(download).rejects.toThrow(text);
    } else {
      senderEnd.readyState = 'closed'; // nothing leaves the sender any more
      await expect(receiver.download(1, info, new TestSink())).rejects.toThrow(text);
    }
  });

  it('ignores a repeated chunk index and refuses more bytes than the file holds', async () => {
    const [senderEnd, receiverEnd] = pair();
    const receiver = new Receiver(receiverEnd, key);
    const sender = new FileTransfer(senderEnd, key);
    const info: FileInfo = { relativePath: 'x', name: 'x', size: 4, type: '' };
    let placed = 0;
    const sink = new TestSink();
    const download = receiver.download(0, info, sink, (received) => (placed = received));
    const frame = (index: number, data: number[]) => sender._constructFileDataPacketAndEncrypt(Uint8Array.from(data), index);
    senderEnd.send(await frame(1, [3, 4]));
    await vi.waitFor(() => expect(placed).toBe(2)); // the original is in before its repeat arrives
    senderEnd.send(await frame(1, [9, 9]));
    await new Promise((resolve) => setTimeout(resolve, 200)); // the repeat is handled before the file can complete
    senderEnd.send(await frame(0, [1, 2]));
    await download;
    expect([...sink.bytes()]).toEqual([1, 2, 3, 4]); // written in index order, though 1 came first

    const tooMuch = receiver.download(0, { ...info, size: 1 }, new TestSink());
    const refused = expect(tooMuch).rejects.toThrow('more data than x holds');
    senderEnd.send(await frame(0, [1, 2]));
    await refused;
  });

  it('reports a file done only once its sink has all of it, and a write that fails ends the share with why', async () => {
    const { receiverEnd, finished, errors } = share([file('a.bin', 100_000), file('b.bin', 10)]);
    const receiver = new Receiver(receiverEnd, key);
    const list = await receiver.list();
    let release!: () => void;
    const slow = new TestSink();
    slow.gate = new Promise((resolve) => (release = resolve));
    let saved = false;
    const download = receiver.download(0, list[0], slow).then(() => (saved = true));
    await vi.waitFor(() => expect(slow.bytes().length).toBe(100_000));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect([saved, finished]).toEqual([false, []]); // every byte is in, but the file is not yet closed
    release();
    await download;
    await vi.waitFor(() => expect(finished).toEqual(['a.bin']));

    const full = new TestSink();
    full.failWrites = true;
    await expect(receiver.download(1, list[1], full)).rejects.toThrow('Could not save b.bin: disk full');
    expect(full.events).toEqual(['aborted']);
    await vi.waitFor(() => expect(errors).toEqual(['Could not save b.bin: disk full']));
  });
});

describe('Resuming a file over a new connection', () => {
  // The first connection is lost once `cut` bytes or more of messages have reached
  // the receiver, so the rest of the file never does (cut by bytes written instead,
  // every frame may already be in when the cut comes, as Node may decrypt them out
  // of order, and the file then completes as it should).
  async function interruptedAt(source: ReturnType<typeof file>, relay: boolean, cut: number) {
    const first = share([source], relay);
    const receiver = new Receiver(first.receiverEnd, key);
    const [info] = await receiver.list();
    const sink = new TestSink();
    const lost = new Promise<void>((resolve) => {
      let arrived = 0;
      first.receiverEnd.addEventListener('message', ({ data }) => {
        arrived += (data as ArrayBuffer).byteLength;
        if (arrived >= cut && first.senderEnd.readyState === 'open') {
          first.senderEnd.readyState = 'closed'; // nothing more leaves the sender
          first.receiverEnd.onclose?.({});
          resolve();
        }
      });
    });
    const download = receiver.download(0, info, sink);
    await lost;
    first.sender.close(); // the sender's side of the lost link stops too
    const failure = await download.catch((error) => error);
    expect(failure).toBeInstanceOf(Interrupted);
    expect(failure.message).toBe(SENDER_GONE);
    await failure.partial.writing;
    expect(sink.events).toEqual([]); // kept, not aborted
    return { info, sink, partial: failure.partial as { written: number; writing: Promise<void> } };
  }

  it.each([
    ['a data channel', false],
    ['the relay', true],
  ])('over %s: asks from the first missing piece, gets only the rest, and the file is byte-identical', async (_, relay) => {
    const source = file('big.bin', 4_000_001);
    const { info, sink, partial } = await interruptedAt(source, relay, 300_000);
    expect(partial.written % 16_384).toBe(0);
    expect(partial.written).toBe(sink.bytes().length);

    const second = share([source], relay);
    const receiver = new Receiver(second.receiverEnd, key);
    expect(await receiver.list()).toEqual([info]);
    const seen: number[] = [];
    await receiver.download(0, info, sink, (received) => seen.push(received), partial);
    expect(sink.events).toEqual(['closed']);
    expect(Buffer.compare(sink.bytes(), Buffer.from(source.bytes))).toBe(0);
    expect(second.sender.dataBytesSent).toBe(source.size - partial.written);
    expect(seen[0]).toBeGreaterThan(partial.written); // progress counts what was there before
    // Reports may be handled out of order under Node (as in the progress test): the one "done" is what counts.
    await vi.waitFor(() => expect(second.reports.some(([, , done]) => done)).toBe(true));
    expect(second.reports.filter(([, , done]) => done)).toEqual([[source.size, source.size, true]]);
  });

  it.each([
    ['numbers its frames from the piece asked for', [1, 2]],
    ['does not know the field and sends the whole file from index 0', [0, 1, 2]],
  ])('a sender that %s: the sink gets each byte once', async (_, indices) => {
    const [senderEnd, receiverEnd] = pair();
    const receiver = new Receiver(receiverEnd, key);
    const sender = new FileTransfer(senderEnd, key);
    const bytes = bytesOf(40_000, 7);
    const info: FileInfo = { relativePath: 'r', name: 'r', size: bytes.length, type: '' };
    const sink = new TestSink();
    await sink.write(bytes.slice(0, 16_384)); // what the first connection saved
    const asked: unknown[] = [];
    senderEnd.addEventListener('message', async (event) =>
      asked.push(JSON.parse(new TextDecoder().decode(await sender.decryptData(new Uint8Array(event.data as ArrayBuffer))))),
    );
    const download = receiver.download(0, info, sink, undefined, { written: 16_384, writing: Promise.resolve() });
    await vi.waitFor(() => expect(asked).toEqual([{ type: 'download', index: 0, from: 1 }]));
    for (const index of indices)
      senderEnd.send(await sender._constructFileDataPacketAndEncrypt(bytes.slice(index * 16_384, (index + 1) * 16_384), index));
    await download;
    expect(Buffer.compare(sink.bytes(), Buffer.from(bytes))).toBe(0);
  });

  it('a request after the connection was lost is interrupted at once, and a failed write is not resumed over', async () => {
    const source = file('w.bin', 4_000_000);
    const { info, partial } = await interruptedAt(source, false, 50_000);
    const [, receiverEnd] = pair();
    const receiver = new Receiver(receiverEnd, key);
    receiver.abort(new Error('The connection to the sender was lost.'));
    await new Promise((resolve) => setTimeout(resolve)); // after what was being read
    await expect(receiver.download(0, info, new TestSink(), undefined, partial)).rejects.toBeInstanceOf(Interrupted);
    await expect(receiver.list()).rejects.toBeInstanceOf(Interrupted);
  });

  it('a sender refuses a starting piece outside the file and sends it whole', async () => {
    const { resumePiece } = await import('../../page/src/sharing/transfer');
    expect([resumePiece(2, 40_000), resumePiece(3, 40_000), resumePiece(-1, 40_000), resumePiece(1.5, 40_000), resumePiece('1', 40_000)]).toEqual([2, 0, 0, 0, 0]);
  });
});

describe('Files asked for ahead of their turn', () => {
  const decoder = new TextDecoder();
  type Said = { type: string; index?: number; done?: boolean; indices?: number[]; files?: number; batch?: boolean };

  /**
   * What the receiver says to the sender, in order. `older`: the sender is one that
   * does not know "batch" (it ignores the field, so the request reaches it without).
   */
  function listen(end: End, older = false): Said[] {
    const said: Said[] = [];
    let reading = Promise.resolve();
    const send = end.send.bind(end);
    end.send = (data: Uint8Array) => {
      const copy = data.slice();
      reading = reading.then(async () => {
        const message = JSON.parse(decoder.decode(await open(key, copy)));
        said.push(message);
        if (!older || message.type !== 'list') return send(copy);
        delete message.batch;
        send(await seal(key, new TextEncoder().encode(JSON.stringify(message))));
      });
    };
    return said;
  }

  /** As the receive page does: each file in turn, the later ones expected; a lost connection is made again with `reconnect`. */
  async function receiveExpecting(first: Receiver, reconnect?: () => Promise<Receiver>) {
    let receiver = first;
    const list = await receiver.list();
    const plan = list.map((info, index) => ({ index, info }));
    receiver.expect(plan);
    const sinks: TestSink[] = [];
    const failed: number[] = [];
    for (const [index, info] of list.entries()) {
      const sink = new TestSink();
      sinks.push(sink);
      let partial: { written: number; writing: Promise<void> } | undefined;
      for (;;) {
        try {
          await receiver.download(index, info, sink, undefined, partial);
          break;
        } catch (error) {
          if (error instanceof FileFailed) {
            failed.push(index);
            break;
          }
          if (!(error instanceof Interrupted) || !reconnect) throw error;
          partial = error.partial ?? undefined;
          receiver = await reconnect();
          await receiver.list();
          receiver.expect(plan);
        }
      }
    }
    return { sinks, failed };
  }

  const smallFiles = (count: number, sizes = [0, 1, 100, 1000, 16_384, 40_000]) =>
    Array.from({ length: count }, (_, i) => file(`s${i}.bin`, sizes[i % sizes.length], `folder/s${i}.bin`));

  it.each([
    ['a data channel', 'a sender that takes many asks in a message', false, false],
    ['the relay', 'a sender that takes many asks in a message', true, false],
    ['a data channel', 'an older sender, asked and told file by file', false, true],
    ['the relay', 'an older sender, asked and told file by file', true, true],
  ])('over %s, %s: many small files arrive whole and in order, the next ones asked for before the first is done', async (_, __, relay, older) => {
    // Past the bounds: more files than may wait (small enough for their count to bind
    // before their bytes do, a full frame among them now and then), and one too large to
    // be asked for early.
    const sizes = Array.from({ length: 32 }, (_, i) => (i === 31 ? 16_384 : [0, 1, 100, 700][i % 4]));
    const files = [...smallFiles(AHEAD_FILES + 40, sizes), file('large.bin', AHEAD_BYTES + 1), ...smallFiles(5)];
    const { receiverEnd, finished, errors } = share(files, relay);
    const said = listen(receiverEnd, older);
    const { sinks, failed } = await receiveExpecting(new Receiver(receiverEnd, key));
    expect(failed).toEqual([]);
    expect(sinks.map((sink, i) => Buffer.from(sink.bytes()).equals(files[i].bytes))).toEqual(files.map(() => true));
    expect(sinks.every((sink) => sink.events.join() === 'closed')).toBe(true);
    await vi.waitFor(() => expect(finished).toHaveLength(files.length));
    expect(finished).toEqual(files.map((f) => f.name));
    expect(errors).toEqual([]);

    const doneIn = (m: Said) => (m.type === 'done' ? m.files! : m.done ? 1 : 0);
    const askedIn = (m: Said) => (m.type === 'downloads' ? m.indices! : m.type === 'download' ? [m.index!] : []);
    await vi.waitFor(() => expect(said.reduce((sum, m) => sum + doneIn(m), 0)).toBe(files.length));
    expect(said.flatMap(askedIn)).toEqual(files.map((_, i) => i)); // each once, in order
    // Asked for ahead, never more than the bounds allow, and the large file only once its turn came.
    let asked = 0;
    let done = 0;
    let most = 0;
    for (const message of said) {
      asked += askedIn(message).length;
      done += doneIn(message);
      most = Math.max(most, asked - done);
      if (askedIn(message).includes(AHEAD_FILES + 40)) expect(done).toBe(AHEAD_FILES + 40);
    }
    expect(said.findIndex((m) => doneIn(m) > 0)).toBeGreaterThan(said.findIndex((m) => askedIn(m).includes(2)));
    expect(most).toBe(AHEAD_FILES + 1);
    if (older) {
      // Nothing the sender would not know: one request and one "done" per file.
      expect(said.filter((m) => m.type === 'downloads' || m.type === 'done')).toEqual([]);
      expect(said.filter((m) => m.type === 'download')).toHaveLength(files.length);
    } else {
      // A few messages ask for all of them, and "done"s finished together leave together.
      expect(said.filter((m) => m.type === 'downloads').length).toBeLessThan(10);
      expect(said.length).toBeLessThan(files.length / 4);
    }
  });

  it('an older sender that serves each file only once the one before is done still sends them all', async () => {
    const files = smallFiles(12);
    const { sender, receiverEnd, finished } = share(files);
    const said = listen(receiverEnd, true);
    // Requests reach the sender one at a time, each once the file before it was reported done.
    const send = receiverEnd.send.bind(receiverEnd);
    const held: Uint8Array[] = [];
    let serving = false;
    let reading = Promise.resolve();
    sender.onfilefinished = (info) => {
      finished.push(info!.name);
      const next = held.shift();
      serving = next !== undefined;
      if (next) send(next);
    };
    receiverEnd.send = (data: Uint8Array) => {
      const copy = data.slice();
      reading = reading.then(async () => {
        if (JSON.parse(decoder.decode(await open(key, copy))).type !== 'download') return send(copy);
        if (serving) return void held.push(copy);
        serving = true;
        send(copy);
      });
    };
    const { sinks } = await receiveExpecting(new Receiver(receiverEnd, key));
    expect(sinks.map((sink, i) => Buffer.from(sink.bytes()).equals(files[i].bytes))).toEqual(files.map(() => true));
    await vi.waitFor(() => expect(finished).toEqual(files.map((f) => f.name)));
    expect(said.filter((m) => m.type === 'download')).toHaveLength(files.length);
  });

  it('a file asked for ahead that the sender cannot read fails alone, and its sink drops it', async () => {
    const gone: ReturnType<typeof file> = { ...file('gone', 0), size: 700, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('NotReadableError')) }) };
    // Between small files that would leave together: they leave before it, and after.
    const files = [file('a', 40_000), file('p', 10), gone, file('b', 1000), file('c', 0)];
    const { receiverEnd, finished, errors } = share(files);
    const { sinks, failed } = await receiveExpecting(new Receiver(receiverEnd, key));
    expect(failed).toEqual([2]);
    expect(sinks[2].events).toEqual(['aborted']);
    for (const i of [0, 1, 3, 4]) expect(Buffer.from(sinks[i].bytes()).equals(files[i].bytes)).toBe(true);
    await vi.waitFor(() => expect(finished).toEqual(['a', 'p', 'b', 'c']));
    expect(errors).toEqual([]);
  });

  it.each([
    ['a data channel', false],
    ['the relay', true],
  ])('over %s: a connection lost with files asked ahead goes on over the next, each file written once', async (_, relay) => {
    const files = [...smallFiles(60), file('mid.bin', 300_000), ...smallFiles(60)];
    let connection = share(files, relay);
    // Cut once about half of the bytes have come.
    const total = files.reduce((sum, f) => sum + f.size, 0);
    let arrived = 0;
    connection.receiverEnd.addEventListener('message', ({ data }) => {
      arrived += (data as ArrayBuffer).byteLength;
      if (arrived >= total / 2 && connection.senderEnd.readyState === 'open') {
        connection.senderEnd.readyState = 'closed';
        connection.receiverEnd.onclose?.({});
        connection.sender.close();
      }
    });
    let connections = 1;
    const { sinks, failed } = await receiveExpecting(new Receiver(connection.receiverEnd, key), async () => {
      connections++;
      connection = share(files, relay);
      return new Receiver(connection.receiverEnd, key);
    });
    expect(connections).toBe(2);
    expect(failed).toEqual([]);
    expect(sinks.map((sink, i) => Buffer.from(sink.bytes()).equals(files[i].bytes))).toEqual(files.map(() => true));
    expect(sinks.every((sink) => sink.events.join() === 'closed')).toBe(true);
  });
});
