// The recipient's end of a transfer: asks the sender for its list, then for its
// files, writes the data in chunk order to where each file is saved and reports
// its progress. Small files that come next are asked for ahead of their turn and
// held until their turn comes, so that a folder of many small files does not wait
// a round trip per file; with a sender that takes them, many are asked for and
// reported done in one message.
// Uses the same envelope and frame codecs as the sending side.

import { drained, type TransferChannel } from '../signaling/relay-channel';
import { open, seal } from '../sharing/envelope';
import { controlMessage, readControl, readFrame, type ControlMessage, type FileInfo, type Frame } from '../sharing/frames';
import { endedText } from '../sharing/limits';
import { CHUNK_SIZE } from '../sharing/transfer';
import { release } from './release';
import type { FileSink } from './save';
import { saveFailed } from './failure';
import { CANCELLED, LIST_UNREADABLE, NO_ANSWER, SENDER_CANCELLED, SENDER_GONE, SENDER_STALLED, UNREADABLE } from './texts';

export { CANCELLED, NO_ANSWER, SENDER_GONE, SENDER_STALLED } from './texts';

// A report every 4 MiB received, whatever the channel's frame size, and at least
// every quarter second while bytes arrive, so that on a slow link the sender's
// window shows what this page shows. Each report costs both ends and everything
// between a message (over the relay at 100 MB/s, every 480 KiB was 200 a second).
export const REPORT_STEP = 256 * CHUNK_SIZE;
export const REPORT_MS = 250;
export const LIST_TIMEOUT_MS = 15_000;
export const STALL_TIMEOUT_MS = 30_000;
// A sink that does not drop its file within this long is not waited for.
const ABORT_LIMIT_MS = 2_000;
// Files asked for ahead of the one being saved: at most this many, holding at most
// this many bytes in all (a larger file waits for its turn to be asked for). Asks
// go out once half of it is free: with 1,024, files of 1 KiB ran out between two
// asks on a link with 50 ms of round trip.
export const AHEAD_FILES = 4096;
export const AHEAD_BYTES = 4 * 1024 * 1024;

/** The sender could not send this one file; the others still come. */
export class FileFailed extends Error {}

// What the sender's window shows when this page cannot read what arrives.
const UNREADABLE_FOR_SENDER = 'The recipient could not read a message from you. Share the files again.';

/** Where a file stands when its connection was lost: what its sink has, and the writes still under way. */
export interface Partial {
  written: number;
  writing: Promise<void>;
}

/** The connection was lost while a file was coming: its sink is kept, to resume into. */
export class Interrupted extends Error {
  constructor(
    message: string,
    readonly partial: Partial | null,
  ) {
    super(message);
  }
}

/**
 * Receives one file's frames and writes them to its sink in order, as they
 * arrive; never holds the file. "done" goes to the sender only once the sink has
 * the whole file (written to disk, or handed to the download). A file asked for
 * ahead has no sink yet: what arrives waits for one, and it reports nothing until
 * it has one (the sender takes every report for the file being saved).
 *
 * A resumed file asks for its first missing piece: a sender that knows the field
 * numbers its frames from that piece; one that does not sends the whole file from
 * index 0, and the bytes the sink already has are dropped.
 */
class Download {
  /** Bytes handed to the sink, in order. */
  written: number;
  // The file's byte at which the frame `next` starts.
  private position: number;
  private next: bigint;
  private deciding: boolean;
  // Frames that came before their predecessor (a channel keeps order, so rarely any).
  private readonly early = new Map<bigint, Uint8Array>();
  private heldBytes = 0;
  private writing: Promise<void>;
  private reported = 0;
  private reportedAt = 0;
  /** Bytes the sink has taken (its write resolved). */
  private stored = 0;
  private closing = false;
  private ended = false;
  // Failed for good: the sink was told to drop the file, and nothing more is written.
  private aborted = false;
  readonly done: Promise<void>;
  private resolve!: () => void;
  private rejectDone!: (error: Error) => void;
  private sink: FileSink | undefined;
  private onprogress?: (received: number, size: number) => void;
  private sinkGiven!: () => void;

  constructor(
    readonly index: number,
    readonly info: FileInfo,
    sink: FileSink | undefined,
    private readonly send: (message: ControlMessage) => void,
    onprogress?: (received: number, size: number) => void,
    start: Partial = { written: 0, writing: Promise.resolve() },
    // Progress is reported as the sink takes it, not as it arrives: a sender that
    // keeps within a window of the reports then waits for a slow disk.
    private readonly reportWritten = false,
  ) {
    this.written = this.reported = this.stored = start.written;
    this.reportedAt = Date.now();
    this.writing = sink ? start.writing : new Promise<void>((resolve) => (this.sinkGiven = resolve));
    this.sink = sink;
    this.onprogress = onprogress;
    this.next = BigInt(this.firstPiece);
    this.position = this.firstPiece * CHUNK_SIZE;
    this.deciding = this.firstPiece > 0;
    this.done = new Promise<void>((resolve, reject) => {
      this.resolve = resolve;
      this.rejectDone = reject;
    });
    // A file asked for ahead may fail before anyone waits for it.
    this.done.catch(() => {});
  }

  /** Whether it takes no more frames: all of it is in, or it ended. */
  get over(): boolean {
    return this.closing || this.ended;
  }

  /** Its turn: what arrived goes to `sink`, and the sender hears of it from now on. */
  attach(sink: FileSink, onprogress?: (received: number, size: number) => void): void {
    this.sink = sink;
    this.onprogress = onprogress;
    this.reportedAt = Date.now();
    // Failed meanwhile (the sender could not read it): the sink drops its file too.
    if (this.aborted) void sink.abort().catch(() => {});
    this.sinkGiven();
    if (this.ended || this.closing) return;
    this.onprogress?.(this.received, this.info.size);
    if (!this.reportWritten) this.maybeReport(this.received);
  }

  // Nothing reaches the sender before the file's turn.
  private report(message: ControlMessage): void {
    if (this.sink) this.send(message);
  }

  /** Asked for ahead and not wanted after all: whatever still comes of it is dropped. */
  discard(): void {
    this.ended = this.aborted = true;
  }

  /** The piece to ask for: the first one the sink does not have whole. */
  get firstPiece(): number {
    return this.written < this.info.size ? Math.floor(this.written / CHUNK_SIZE) : 0;
  }

  get received(): number {
    return this.written + this.heldBytes;
  }

  /** Takes one fileData frame. */
  place(index: bigint, data: Uint8Array): void {
    if (this.deciding) {
      this.deciding = false;
      // The sender started the file over.
      if (index < this.next) [this.next, this.position] = [0n, 0];
    }
    if (this.ended || this.closing || index < this.next || this.early.has(index)) return; // repeated
    if (this.position + this.heldBytes + data.length > this.info.size)
      return this.fail(new Error(`The sender sent more data than ${this.info.name} holds.`));
    this.early.set(index, data);
    this.heldBytes += data.length;
    for (let piece = this.early.get(this.next); piece; piece = this.early.get(this.next)) {
      this.early.delete(this.next);
      this.heldBytes -= piece.length;
      this.next++;
      // Bytes the sink already has (a file sent over from its start) are not written again.
      const fresh = this.position >= this.written ? piece : piece.subarray(Math.min(piece.length, this.written - this.position));
      this.position += piece.length;
      if (fresh.length === 0) continue;
      this.written += fresh.length;
      this.write(fresh);
    }
    this.onprogress?.(this.received, this.info.size);
    if (this.finishIfComplete()) return;
    if (!this.reportWritten) this.maybeReport(this.received);
  }

  // A report every REPORT_STEP bytes, and at least every REPORT_MS while they come.
  private maybeReport(now: number): void {
    const at = Date.now();
    if (
      Math.floor(now / REPORT_STEP) > Math.floor(this.reported / REPORT_STEP) ||
      (now > this.reported && at - this.reportedAt >= REPORT_MS)
    ) {
      this.reported = now;
      this.reportedAt = at;
      this.report({ type: 'progress', now, max: this.info.size, done: false });
    }
  }

  /** The connection is gone: nothing more is taken, and the sink is kept for the next one. */
  interrupt(error: Error): void {
    // A file whose last bytes are in completes on this side; only its "done" is lost.
    if (this.ended || this.closing) return;
    this.ended = true;
    this.rejectDone(new Interrupted(error.message, { written: this.written, writing: this.writing }));
  }

  /** Once every byte is in order, the file is closed, and then reported done. */
  finishIfComplete(): boolean {
    if (this.written !== this.info.size || this.closing || this.ended) return false;
    this.closing = true;
    void this.writing
      .then(() => (this.ended ? undefined : this.sink!.close()))
      .then(
        () => {
          if (this.ended) return;
          this.ended = true;
          this.report({ type: 'progress', now: this.written, max: this.info.size, done: true });
          this.resolve();
        },
        (error) => this.fail(new Error(saveFailed(this.info.name, error)), true),
      );
    return true;
  }

  /** The file will not be complete: the sink drops what it has. `tell` also tells the sender why. */
  fail(error: Error, tell = false): void {
    if (this.ended) return;
    this.ended = this.aborted = true;
    // What the file had is gone from disk before anyone hears that it failed (within a bound).
    const dropped = this.sink
      ? Promise.race([this.sink.abort().catch(() => {}), new Promise((resolve) => setTimeout(resolve, ABORT_LIMIT_MS))])
      : Promise.resolve();
    if (tell) this.report({ type: 'error', message: error.message });
    void dropped.then(() => this.rejectDone(error));
  }

  private write(piece: Uint8Array): void {
    this.writing = this.writing.then(async () => {
      if (this.aborted) return;
      try {
        const size = piece.length;
        await this.sink!.write(piece);
        this.stored += size;
        if (this.reportWritten && !this.closing && !this.ended) this.maybeReport(this.stored);
      } catch (error) {
        const failure = new Error(saveFailed(this.info.name, error));
        // Interrupted: whoever resumes the file learns it from `writing`.
        if (this.ended) throw failure;
        this.fail(failure, true);
      }
    });
  }
}

const OPENING_BRACE = 0x7b; // no frame kind: a control message's JSON

const sameFile = (a: FileInfo, b: FileInfo) => a.size === b.size && a.relativePath === b.relativePath && a.name === b.name;

export class Receiver {
  /** A failure outside any request: the channel closed, or a message did not decrypt. */
  onerror?: (error: Error) => void;
  /** The sender serves others first: this page waits in line behind `ahead` of them. */
  onwait?: (ahead: number) => void;
  /** Sent with the list request: lets a sender with several recipients know this one when it comes back. */
  recipient?: string;
  /** Progress reports follow what the sinks took, not what arrived (see Download). */
  reportWritten = false;

  private listPieces: string[] = [];
  private listWaiter: { resolve: (files: FileInfo[]) => void; reject: (error: Error) => void } | null = null;
  // The file being saved.
  private current: Download | null = null;
  // Files asked for whose frames have not begun, in the order the sender serves them;
  // each newFile frame moves the next one to `arriving`, which takes the fileData frames.
  private asked: Download[] = [];
  private arriving: Download | null = null;
  // Files asked for ahead of their turn, by position, and the bytes they may hold.
  private readonly ahead = new Map<number, Download>();
  private aheadBytes = 0;
  // The files the caller will want next, in order (see expect()).
  private plan: { index: number; info: FileInfo }[] = [];
  private planAt = 0;
  // One timer for the watch; each message moves the deadline instead of replacing it.
  private timer: ReturnType<typeof setTimeout> | undefined;
  private deadline = 0;
  private firesAt = 0;
  private watchText = '';
  // Set once the connection is gone: what is asked of it after that is interrupted at once.
  private lost: Error | null = null;
  // The messages being read, so that a lost connection is reported after them.
  private incoming: Promise<void> = Promise.resolve();
  private outgoing: Promise<void> = Promise.resolve();
  // On the relay an empty file is its newFile frame alone; a data channel adds one empty fileData frame.
  private readonly relay: boolean;
  // The sender takes "downloads" and "done" (it said "batch"); the "done"s not yet sent.
  private batch = false;
  private doneFiles = 0;

  constructor(
    private readonly channel: TransferChannel,
    private readonly key: CryptoKey,
    private readonly limits = { listMs: LIST_TIMEOUT_MS, stallMs: STALL_TIMEOUT_MS },
  ) {
    this.relay = typeof channel.dataPacketBudget === 'number';
    // Each message is opened as it comes, and acted on in the order it came: the
    // frames of one file must all be placed before the next file's newFile moves on.
    channel.addEventListener('message', (event) => {
      const bytes = event.data instanceof Uint8Array ? event.data : new Uint8Array(event.data as ArrayBuffer);
      const opened = open(this.key, bytes).then((plaintext) => {
        // Each message arrives in a buffer of its own, read once.
        release(bytes);
        return plaintext;
      });
      opened.catch(() => {}); // read in turn below
      this.incoming = this.incoming.then(() => this.onMessage(opened)).catch((error) => console.error('[Receiver]', error));
    });
    // A sender that closes before it ever answered could not read the request: most
    // likely the link's key is not the share's. What arrived before the close (the
    // sender's cancel) is read first.
    channel.onclose = () =>
      void this.incoming.then(() => (this.listWaiter ? this.fail(new Error(NO_ANSWER)) : this.lose(new Error(SENDER_GONE))));
  }

  /** Asks for the offered files; rejects when no list comes back in time. */
  list(): Promise<FileInfo[]> {
    if (this.lost) return Promise.reject(new Interrupted(this.lost.message, null));
    this.listPieces = [];
    const answer = new Promise<FileInfo[]>((resolve, reject) => (this.listWaiter = { resolve, reject }));
    this.watch(this.limits.listMs, NO_ANSWER);
    void this.send(this.recipient ? { type: 'list', recipient: this.recipient, batch: true } : { type: 'list', batch: true });
    return answer;
  }

  /**
   * The files that will be downloaded next, whole and in this order: those that are
   * small are asked for ahead of their turn (within AHEAD_FILES and AHEAD_BYTES).
   */
  expect(files: { index: number; info: FileInfo }[]): void {
    this.plan = files;
    this.planAt = 0;
  }

  /** Asks for the file at `index` of the list, writes it to `sink`, and resolves once the sink has all of it. */
  download(
    index: number,
    info: FileInfo,
    sink: FileSink,
    onprogress?: (received: number, size: number) => void,
    start?: Partial,
  ): Promise<void> {
    if (this.lost) return Promise.reject(new Interrupted(this.lost.message, start ?? null));
    let download = this.ahead.get(index);
    if (download) {
      this.ahead.delete(index);
      this.aheadBytes -= download.info.size;
    }
    if (download && !(start?.written ?? 0) && sameFile(download.info, info)) {
      download.attach(sink, onprogress);
    } else {
      download?.discard();
      download = this.ask(index, info, sink, onprogress, start);
    }
    this.current = download;
    this.watch(this.limits.stallMs, SENDER_STALLED);
    this.askAhead(index);
    const mine = download;
    return mine.done.finally(() => {
      if (this.current === mine) this.current = null;
      this.unwatch();
    });
  }

  private ask(index: number, info: FileInfo, sink?: FileSink, onprogress?: (received: number, size: number) => void, start?: Partial): Download {
    const download = this.track(index, info, sink, onprogress, start);
    const from = download.firstPiece;
    void this.send(from > 0 ? { type: 'download', index, from } : { type: 'download', index });
    return download;
  }

  // A file about to be asked for: its frames come in the order files were asked for.
  private track(index: number, info: FileInfo, sink?: FileSink, onprogress?: (received: number, size: number) => void, start?: Partial): Download {
    const download = new Download(index, info, sink, (message) => void this.send(message), onprogress, start, this.reportWritten);
    this.asked.push(download);
    return download;
  }

  // Asks for the planned files after `index` while they fit within the bounds, once
  // half the room ahead is free: a sender that takes many asks in one message then
  // gets one message for many files, not one per file saved.
  private askAhead(index: number): void {
    while (this.planAt < this.plan.length && this.plan[this.planAt].index <= index) this.planAt++;
    if (this.ahead.size > AHEAD_FILES / 2 || this.aheadBytes > AHEAD_BYTES / 2) return;
    const together: number[] = [];
    while (this.planAt < this.plan.length && this.ahead.size < AHEAD_FILES) {
      const { index: next, info } = this.plan[this.planAt];
      if (this.aheadBytes + info.size > AHEAD_BYTES) break;
      this.planAt++;
      if (this.ahead.has(next)) continue;
      this.ahead.set(next, this.track(next, info));
      together.push(next);
      this.aheadBytes += info.size;
    }
    if (this.batch && together.length > 1) void this.send({ type: 'downloads', indices: together });
    else for (const next of together) void this.send({ type: 'download', index: next });
  }

  /** Tells the sender that the user gave up, and ends the request under way. */
  cancel(): void {
    void this.send({ type: 'error', message: 'cancel' });
    this.fail(new Error(CANCELLED));
  }

  /** Tells a sender that came back that every file is already in; resolves once that has left. */
  async allReceived(): Promise<void> {
    await this.send({ type: 'received' });
    await this.flush();
  }

  /** Tells the sender why its files are not taken (they were declined), and ends what is under way. */
  refuse(text: string): void {
    void this.send({ type: 'error', message: text });
    this.fail(new Error(text));
  }

  /**
   * Resolves once every message made so far has been handed to the channel and has
   * left it (at most `ms`: the last file's "done" must reach the sender even on a
   * busy machine, but a dead channel must not hold the page).
   */
  async flush(ms = 5000): Promise<void> {
    const until = Date.now() + ms;
    this.sendDone();
    await Promise.race([this.outgoing, new Promise((resolve) => setTimeout(resolve, ms))]);
    await drained(this.channel, until);
  }

  /** The connection is gone, by a reason found outside the channel (its socket, its peer connection). */
  abort(error: Error): void {
    void this.incoming.then(() => this.lose(error));
  }

  // The file under way keeps what it has, to go on over the next connection.
  private lose(error: Error): void {
    if (this.lost) return;
    this.lost = error;
    this.unwatch();
    this.dropAhead();
    if (this.listWaiter) return this.fail(new Interrupted(error.message, null));
    if (this.current) return this.current.interrupt(error);
    this.onerror?.(new Interrupted(error.message, null));
  }

  // Messages leave in the order they were made: a file's "done" before the next
  // request. To a sender that takes them, the "done"s of files that finish close
  // together leave as one message, before any other.
  private send(message: ControlMessage): Promise<void> {
    if (this.batch && message.type === 'progress' && message.done) {
      if (this.doneFiles++ === 0) setTimeout(() => this.sendDone());
      return this.outgoing;
    }
    this.sendDone();
    return this.seal(message);
  }

  private sendDone(): void {
    const files = this.doneFiles;
    this.doneFiles = 0;
    if (files > 0) void this.seal({ type: 'done', files });
  }

  private seal(message: ControlMessage): Promise<void> {
    this.outgoing = this.outgoing.then(async () => {
      const envelope = await seal(this.key, controlMessage(message));
      if (this.channel.readyState === 'open') this.channel.send(envelope);
    });
    return this.outgoing;
  }

  private async onMessage(opened: Promise<Uint8Array>): Promise<void> {
    let plaintext: Uint8Array;
    let frame;
    let bundled: (Frame | null)[] = [];
    try {
      plaintext = await opened;
      frame = plaintext[0] === OPENING_BRACE ? null : readFrame(plaintext);
      if (frame?.kind === 3) bundled = frame.frames.map(readFrame);
    } catch {
      void this.send({ type: 'error', message: UNREADABLE_FOR_SENDER });
      this.fail(new Error(UNREADABLE));
      return;
    }
    // The sender speaks JSON control messages too: it gives up, or one file failed.
    if (plaintext[0] === OPENING_BRACE) return this.onControl(readControl(plaintext));
    if (!frame) return;
    if (this.current) this.watch(this.limits.stallMs, SENDER_STALLED);
    if (frame.kind !== 3) return this.onFrame(frame);
    // Small files' frames in one message, taken as if each came alone; each file's
    // bytes in a buffer of their own, as a sink takes the buffer with them.
    for (const inner of bundled) {
      if (inner?.kind === 1) this.onFrame({ ...inner, data: inner.data.slice() });
      else if (inner?.kind === 0) this.onFrame(inner);
    }
  }

  private onFrame(frame: Frame): void {
    switch (frame.kind) {
      case 2:
        return this.onListText(frame.text);
      case 0:
        // The sender serves files in the order asked; a newFile the page did not ask for starts nothing.
        this.arriving = this.asked.shift() ?? null;
        if (this.relay) this.arriving?.finishIfComplete();
        return;
      case 1:
        // A sender that leaves out a newFile still reaches the file asked for next.
        if (!this.arriving || (this.arriving.over && this.asked.length > 0)) this.arriving = this.asked.shift() ?? null;
        this.arriving?.place(frame.index, frame.data);
        return;
    }
  }

  // Files asked for ahead are of no more use: their frames, if any come, are dropped.
  private dropAhead(): void {
    for (const download of this.ahead.values()) download.discard();
    this.ahead.clear();
    this.aheadBytes = 0;
    this.plan = [];
  }

  private onControl(message: ControlMessage | null): void {
    if (message?.type === 'batch') {
      this.batch = true;
      return;
    }
    if (message?.type === 'wait' && this.listWaiter) {
      // Each word from the sender in line moves the list's deadline.
      this.watch(this.limits.listMs, NO_ANSWER);
      this.onwait?.(message.ahead);
      return;
    }
    if (message?.type !== 'error') return;
    if (message.index !== undefined) {
      // That one file will not come; the sender goes on with the next one asked for.
      const failed = this.ahead.get(message.index) ?? (this.current?.index === message.index ? this.current : null);
      if (!failed) return;
      this.asked = this.asked.filter((download) => download !== failed);
      if (failed === this.current) this.unwatch();
      failed.fail(new FileFailed(message.message));
      return;
    }
    if (message.ended) return this.fail(new Error(endedText(message.ended)));
    this.fail(new Error(message.message === 'cancel' ? SENDER_CANCELLED : SENDER_GONE));
  }

  // The whole list, or one of `total` pieces that are joined in index order.
  private onListText(text: string): void {
    if (!this.listWaiter) return;
    try {
      const value = JSON.parse(text);
      if (Array.isArray(value)) return this.settleList(value);
      const { chunk, index, total } = value as { chunk: string; index: number; total: number };
      if (typeof chunk !== 'string' || !Number.isInteger(index) || !Number.isInteger(total) || index < 0 || index >= total)
        throw new Error('bad list piece');
      this.listPieces[index] = chunk;
      if (this.listPieces.filter((piece) => piece !== undefined).length === total)
        this.settleList(JSON.parse(this.listPieces.join('')));
    } catch {
      this.fail(new Error(LIST_UNREADABLE));
    }
  }

  private settleList(files: FileInfo[]): void {
    this.unwatch();
    this.listWaiter?.resolve(files);
    this.listWaiter = null;
  }

  private watch(ms: number, text: string): void {
    this.deadline = Date.now() + ms;
    this.watchText = text;
    if (this.timer === undefined || this.deadline < this.firesAt) {
      clearTimeout(this.timer);
      this.arm(ms);
    }
  }

  private arm(ms: number): void {
    this.firesAt = Date.now() + ms;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const left = this.deadline - Date.now();
      if (left > 0) this.arm(left);
      else if (this.watchText === SENDER_STALLED) this.lose(new Error(SENDER_STALLED));
      else this.fail(new Error(this.watchText));
    }, ms);
  }

  private unwatch(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private fail(error: Error): void {
    this.unwatch();
    this.dropAhead();
    if (this.listWaiter) {
      this.listWaiter.reject(error);
      this.listWaiter = null;
    } else if (this.current) {
      this.current.fail(error);
    } else {
      this.onerror?.(error);
    }
  }
}
