// FileTransfer: serves the user's files to one peer over an open channel, every
// message an AES-GCM envelope. The peer drives: it asks for the list, then for
// files, and reports its progress on each in turn. Files leave in the order they
// were asked for, each as soon as the one before it has left: a recipient that asks
// for the next files ahead hides the round trip a "done" costs, and one that asks
// after each "done" gets one file at a time as before. A recipient that says it can
// ("batch") asks for and reports on many files in a message, and gets small files
// bundled, many to a message.

import type { Route } from '../signaling/peer';
import type { TransferChannel } from '../signaling/relay-channel';
import type { HostFiles } from '../signaling/host-files';
import { open, seal } from './envelope';
import type { ShareEnd } from './limits';
import {
  bundleFrame,
  bundleSize,
  controlMessage,
  fileDataFrame,
  fileListFrame,
  fileListJson,
  fileListTexts,
  isRecipientToken,
  newFileFrame,
  type ControlMessage,
  type FileInfo,
} from './frames';

export const CHUNK_SIZE = 16_384;
/**
 * A relay frame carries 16 pieces (256 KiB). The server holds a session's packets up
 * to a count (its window, 64) but a recipient's backlog up to a size (64 MiB): two
 * windows of these frames stay below that size even when budget grants reach the
 * page late and more than a window is under way, where frames of 31 pieces overran
 * it and lost frames. Each frame costs every hop a message, so fewer, larger frames
 * are faster up to a point (on one build, 8 pieces measured 31-34 MB/s and 16 pieces
 * 34-40; on a later one, 16 pieces 58-70 and 31 pieces 38-41).
 */
export const RELAY_FRAME_SIZE = 16 * CHUNK_SIZE;
// Above this many bytes waiting in a data channel the sender waits for it to drain
// to LOW_WATER_MARK (the channel's "bufferedamountlow" event).
const BACKPRESSURE_LIMIT = 5_000_000;
const LOW_WATER_MARK = 1_000_000;
const BACKPRESSURE_RECHECK_MS = 1;
const RELAY_BUDGET_RECHECK_MS = 500;
// Frames read and encrypted ahead of the one being sent: reading, encryption and
// sending overlap, and memory stays at about this many bytes of frames (plus one
// read block ahead).
const BYTES_IN_FLIGHT = 2 * 1024 * 1024;
const MAX_FRAMES_IN_FLIGHT = 16;
/**
 * A data channel frame carries as many pieces as one message to the peer may hold,
 * up to 15 (240 KiB; Chromium takes messages of 256 KiB): each message costs both
 * pages an event and a decryption, and 15 pieces measured about a tenth faster than
 * one. A peer that announces no size takes SCTP's 64 KiB (3 pieces); where the
 * engine does not tell, frames stay at one piece.
 */
const MAX_DIRECT_PIECES = 15;
// On the relay, frames wait while this much is still in the page's socket to the host.
const RELAY_SOCKET_LIMIT = 1_000_000;
/**
 * A file the page reads and seals itself for a data channel leaves two spent
 * buffers per frame (the browser's read and the cipher's output), and the engine
 * collects them only once some 64 MiB have piled up. Where the page is given the
 * collector (the app's engine), a full collection after this many bytes, a few
 * milliseconds each, keeps the sending page's growth to a few tens of MiB at no
 * cost the benchmarks could tell from their spread. Young-only collections as
 * often cost about a twentieth of the rate.
 */
const COLLECT_EVERY = 8 * 1024 * 1024;
const collect = (globalThis as { gc?: () => void }).gc;

export const CONNECTION_LOST = 'Connection lost';
/** While a file is under way, this long without any sign of the recipient ends the transfer. */
export const STALL_LIMIT_MS = 30_000;
const STALL_CHECK_MS = 1_000;
/**
 * How long a cancel waits for the recipient to close its end before the link is
 * closed: the cancel queues behind up to BACKPRESSURE_LIMIT bytes, and a recipient
 * that misses it takes the closed link for a lost one and tries to connect again.
 */
const CANCEL_FLUSH_MS = 3_000;

export const fileChanged = (name: string) => `${name} changed or was removed after it was chosen`;

/** The link a transfer runs over, as far as the endpoint needs it. */
export interface TransferLink {
  onlost?: () => void;
  close(): void;
  /** The largest message the peer takes over a data channel, where it said. */
  readonly maxMessageSize?: number;
  readonly route?: Route;
}

// A fileData frame's envelope around its file bytes: kind, index, IV and tag.
const FILE_DATA_OVERHEAD = 1 + 8 + 12 + 16;

/** The bytes of file per data channel frame for a peer that takes messages of up to `maxMessageSize` bytes. */
export function directFrameSize(maxMessageSize: number | undefined): number {
  const pieces = maxMessageSize ? Math.floor((maxMessageSize - FILE_DATA_OVERHEAD) / CHUNK_SIZE) : 1;
  return CHUNK_SIZE * Math.max(1, Math.min(MAX_DIRECT_PIECES, pieces));
}

/** What the endpoint needs of a file: the File interface's members. */
export interface SharedFile {
  name: string;
  size: number;
  type: string;
  webkitRelativePath?: string;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
  /** The browser's own file behind it, where the page has one: read through its stream, or with others. */
  blob?: Blob;
}

const blobOf = (file: SharedFile): Blob | undefined => (file instanceof Blob ? file : file.blob);

/**
 * The files' bytes, each whole, read as one blob: one read instead of one per file,
 * which in a folder of small files costs more than the bytes (and a file alone is
 * read the same way: a stream costs more to open and close than a small file's
 * bytes); or, where the `host` found them all, read by the host in one answer.
 * Nothing when the page has no blob for one of them or the read fails or comes
 * short (a file changed).
 */
function readTogether(files: SharedFile[], host?: HostFiles): Promise<Uint8Array[] | undefined> {
  const handles = host ? files.map((file) => host.handleOf(file)) : [];
  if (host && files.length > 0 && handles.every((handle) => handle !== null)) {
    const ranges = files.map((file, at) => ({ handle: handles[at]!, offset: 0, length: file.size }));
    return host.read(ranges).then((read) => (read.every((bytes) => bytes !== undefined) ? (read as Uint8Array[]) : undefined));
  }
  const blobs = files.map(blobOf);
  if (files.length === 0 || !blobs.every((blob) => blob !== undefined)) return Promise.resolve(undefined);
  const total = files.reduce((sum, file) => sum + file.size, 0);
  return new Blob(blobs).arrayBuffer().then(
    (bytes) => {
      if (bytes.byteLength !== total) return undefined;
      let at = 0;
      return files.map((file) => new Uint8Array(bytes, (at += file.size) - file.size, file.size));
    },
    () => undefined,
  );
}

/** The piece a "download" may resume from: 0 (the whole file) unless it lies inside the file. */
export function resumePiece(from: unknown, size: number): number {
  return Number.isSafeInteger(from) && (from as number) > 0 && (from as number) * CHUNK_SIZE < size ? (from as number) : 0;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const decoder = new TextDecoder();

export function fileInfoOf(file: SharedFile): FileInfo {
  return { relativePath: file.webkitRelativePath || file.name, name: file.name, size: file.size, type: file.type ?? '' };
}

// Reading a file costs a round trip to the browser's file store per call, which
// at 16 KiB a call caps a transfer at a few MB/s. Pieces are therefore cut from
// blocks read on demand, the next block read while the current one is cut:
// memory stays at two blocks per transfer.
const READ_BLOCK = 64 * CHUNK_SIZE;
// Files of one frame are read and sealed (or made ready for a bundle) this far ahead
// of their turn: a folder of thousands would otherwise wait, file after file, on a
// read and two encryptions.
const SEAL_AHEAD_FILES = 256;
const SEAL_AHEAD_BYTES = 4 * 1024 * 1024;
// Files read together are read in parts of this many, all parts at once: the
// browser opens and reads a blob's files one after another (about 0.4 ms a file in
// the app's engine), and parts read side by side overlap that.
const READ_TOGETHER = 32;

/** The file could not be read as it was when chosen. */
class UnreadableFile extends Error {}

/** Hands out a file's pieces; a piece is a view valid until the next call. */
interface PieceSource {
  /** The piece at `offset` (a multiple of the piece size), shorter at the end of the file. */
  piece(offset: number, size: number): Promise<Uint8Array>;
  /** Done with the file: lets go of what is still being read. */
  close(): void;
}

function pieceSource(file: SharedFile, pieceSize: number): PieceSource {
  const blob = blobOf(file);
  return typeof blob?.stream === 'function' ? new StreamedPieces(blob, file.size) : new BlockPieces(file, pieceSize);
}

/**
 * A file read front to back through one stream of the browser's. A read of a
 * slice hands its bytes over in shared memory mapped afresh for that read, a page
 * fault per 4 KiB on both sides, about half the sending page's time on the relay;
 * a stream keeps one such buffer for the whole file and fills it ahead.
 */
class StreamedPieces implements PieceSource {
  private reader: ReadableStreamDefaultReader<Uint8Array> | undefined;
  private at = -1; // the file's byte where `held` starts
  private held: Uint8Array[] = [];
  private heldBytes = 0;
  private joined = new Uint8Array(0);

  constructor(
    private readonly blob: Blob,
    private readonly size: number,
  ) {}

  async piece(offset: number, size: number): Promise<Uint8Array> {
    const want = Math.max(0, Math.min(offset + size, this.size) - offset);
    if (offset !== this.at) this.startAt(offset);
    while (this.heldBytes < want) {
      let next: ReadableStreamReadResult<Uint8Array>;
      try {
        next = await this.reader!.read();
      } catch {
        throw new UnreadableFile(); // the browser refuses a file that changed since it was chosen
      }
      if (next.done) throw new UnreadableFile(); // cut down since it was chosen
      this.held.push(next.value);
      this.heldBytes += next.value.length;
    }
    this.at = offset + want;
    return this.take(want);
  }

  // The first `want` bytes held: a view of one chunk, or the chunks joined in a buffer used again.
  private take(want: number): Uint8Array {
    if (want === 0) return new Uint8Array(0);
    this.heldBytes -= want;
    const first = this.held[0];
    if (first.length >= want) {
      if (first.length === want) this.held.shift();
      else this.held[0] = first.subarray(want);
      return first.subarray(0, want);
    }
    if (this.joined.length < want) this.joined = new Uint8Array(want);
    for (let filled = 0; filled < want; ) {
      const chunk = this.held[0];
      const used = Math.min(chunk.length, want - filled);
      this.joined.set(chunk.subarray(0, used), filled);
      filled += used;
      if (used === chunk.length) this.held.shift();
      else this.held[0] = chunk.subarray(used);
    }
    return this.joined.subarray(0, want);
  }

  private startAt(offset: number): void {
    this.close();
    this.reader = (offset === 0 ? this.blob : this.blob.slice(offset)).stream().getReader();
    this.at = offset;
  }

  close(): void {
    this.reader?.cancel().catch(() => {});
    this.reader = undefined;
    this.held = [];
    this.heldBytes = 0;
    this.at = -1;
  }
}

/** A file with no blob of the browser's behind it: read in blocks through its slices. */
class BlockPieces implements PieceSource {
  private block: Uint8Array = new Uint8Array(0);
  private blockStart = 0;
  private ahead: { start: number; read: Promise<Uint8Array> } | undefined;
  // Whole pieces per block, so that no piece spans two blocks.
  private readonly blockSize: number;

  constructor(
    private readonly file: SharedFile,
    pieceSize: number,
  ) {
    this.blockSize = pieceSize * Math.ceil(READ_BLOCK / pieceSize);
  }

  private read(start: number): Promise<Uint8Array> {
    const end = Math.min(start + this.blockSize, this.file.size);
    // A shorter read means the file was cut down since it was chosen.
    const read = this.file
      .slice(start, end)
      .arrayBuffer()
      .then(
        (bytes) => {
          if (bytes.byteLength !== end - start) throw new UnreadableFile();
          return new Uint8Array(bytes);
        },
        () => {
          throw new UnreadableFile();
        },
      );
    read.catch(() => {}); // a read ahead that is never used must not count as unhandled
    return read;
  }

  async piece(offset: number, size: number): Promise<Uint8Array> {
    const end = Math.min(offset + size, this.file.size);
    if (offset < this.blockStart || end > this.blockStart + this.block.length) {
      const read = this.ahead?.start === offset ? this.ahead.read : this.read(offset);
      this.block = await read;
      this.blockStart = offset;
      const next = offset + this.block.length;
      this.ahead = next < this.file.size ? { start: next, read: this.read(next) } : undefined;
    }
    return this.block.subarray(offset - this.blockStart, end - this.blockStart);
  }

  close(): void {
    this.ahead = undefined;
  }
}

// A file of one frame, ready to leave: its newFile and its one data frame (none for
// an empty file over the relay), each sealed, or plain to go in a bundle.
interface Prepared {
  frames: Uint8Array<ArrayBuffer>[];
  sealed: boolean;
}

// A file asked for, waiting its turn; small ones may be prepared already.
interface Queued {
  file: SharedFile;
  index: number;
  from: number;
  prepared?: Promise<Prepared>;
}

// A file on its way or sent, until the recipient reports it done. `start` is where
// its byte 0 lies in the transfer's positions (below the position it began at, when resumed).
interface Outstanding {
  index: number;
  info: FileInfo;
  start: number;
  left: boolean;
  begun: boolean;
}

/** The transfer ended before its time; the endpoint stops, and its link is closed. */
class Ended extends Error {}

export class FileTransfer {
  chunkMapIndex = 0;
  /** File bytes handed to the channel so far (a resumed file counts only what was sent again). */
  dataBytesSent = 0;

  /**
   * The recipient's reports now concern this file: its record and its position in
   * the list. Later files may already be on their way.
   */
  onfilebegin?: (info: FileInfo, index: number) => void;
  onprogress?: (now: number, max: number, done: boolean, info: FileInfo | undefined) => void;
  onfilefinished?: (info: FileInfo | undefined) => void;
  /** A file could not be sent (changed on disk, unreadable); the recipient was told and later files go on. */
  onfilefailed?: (info: FileInfo, error: Error, index: number) => void;
  onerror?: (error: Error) => void;
  /**
   * Bytes a file may run ahead of what the recipient reported, 0 for no limit: a
   * recipient that reports what it wrote then paces the sender to its disk.
   */
  aheadLimit = 0;
  // Files begun and not yet reported done, in the order they left: the recipient
  // reports on the first. Positions count the file bytes of this transfer in that
  // order, so that the limit above holds across files.
  private outstanding: Outstanding[] = [];
  private position = 0;
  private recipientHas = 0;
  private reportWaiters: (() => void)[] = [];
  /** The recipient says every file is already in (it came back after the last "done" was lost). */
  onallreceived?: () => void;
  /** The recipient's first message decrypted: it holds the key. Once. */
  onauthentic?: () => void;
  /** The token the recipient's first message gave, the same on each of its connections. */
  recipient: string | undefined;

  private files: SharedFile[] = [];
  private authentic = false;
  // The recipient asks for and reports on many files in a message (it said so, and was told we do).
  private batch = false;
  // Messages are read from the start and acted on once the files are known.
  private served!: () => void;
  private readonly serving = new Promise<void>((resolve) => (this.served = resolve));
  // Files asked for and not yet reported done: a second request for one of them is ignored.
  private readonly requested = new Set<number>();
  // Files leave one after another: a request that arrives while a file is still
  // being sent waits for it, so the two never share the index and relay buffer.
  private sending: Promise<void> = Promise.resolve();
  private readonly queue: Queued[] = [];
  // The queue's first files that are prepared, and their bytes.
  private readyFiles = 0;
  private readyBytes = 0;
  private prepareScheduled = false;
  private ended = false;
  // Resolves when the transfer ends, so that nothing waits on a channel that is gone.
  private endedSignal!: () => void;
  private readonly endedPromise = new Promise<void>((resolve) => (this.endedSignal = resolve));
  private closedSignal!: () => void;
  private readonly channelClosed = new Promise<void>((resolve) => (this.closedSignal = resolve));
  // The messages being read, so that a lost link is reported after them.
  private incoming: Promise<void> = Promise.resolve();
  // The stall watch is armed while a file is asked for and not reported done.
  private lastSign = Date.now();
  private lastBuffered = 0;
  private lastBudget = 0;
  // Bytes sealed by the page for a data channel since the last collection.
  private uncollected = 0;
  private readonly stallTimer: ReturnType<typeof setInterval>;
  private frameBuffer = new Uint8Array(0);
  /** The key's bytes, for the host to seal the files it reads itself (the app's relay). */
  hostKey?: Uint8Array;
  private hostKeyId: number | undefined;

  constructor(
    readonly channel: TransferChannel,
    readonly key: CryptoKey,
    private readonly link?: TransferLink,
  ) {
    console.log('[FileTransfer] Created, channel.readyState:', channel.readyState);
    channel.onclose = () => {
      console.log('[FileTransfer] Channel closed');
      this.closedSignal();
      this.lose();
    };
    channel.onerror = (event) => {
      const error = ((event as { error?: unknown })?.error ?? event) as Error;
      console.error('[FileTransfer] Channel error:', error?.name, error?.message, 'readyState:', channel.readyState);
      // The engine's own text ("User-Initiated Abort…") means nothing to a user.
      this.lose();
    };
    if (link) link.onlost = () => this.lose();
    this.stallTimer = setInterval(() => this.checkStall(), STALL_CHECK_MS);
    // Each message is opened as it comes and acted on in the order it came: a report
    // is about the file before the one a later report is about.
    channel.addEventListener('message', (event) => {
      const bytes = event.data instanceof Uint8Array ? event.data : new Uint8Array(event.data as ArrayBuffer);
      const opened = this.ended ? null : this.decryptData(bytes);
      opened?.catch(() => {}); // read in turn below
      this.incoming = this.incoming.then(() => this.handleMessage(opened)).catch((error) => console.error('[FileTransfer]', error));
    });
  }

  /** The way this transfer's files take, where its link says. */
  get route(): Route | undefined {
    return this.link?.route;
  }

  /** Whether the transfer has ended: failed, cancelled or closed. */
  get isEnded(): boolean {
    return this.ended;
  }

  /**
   * The sender gives up: reading stops at once, the recipient is told, and the
   * link is closed once the message has had a moment to leave.
   */
  cancel(): Promise<void> {
    return this.giveUp({ type: 'error', message: 'cancel' });
  }

  /** As cancel(), the recipient told that the share reached its limit. */
  endShare(ended: ShareEnd): Promise<void> {
    return this.giveUp({ type: 'error', message: 'ended', ended });
  }

  /** Tells a recipient whose list waits (no files served yet) how many are before it in line. */
  waitInLine(ahead: number): void {
    if (!this.ended) this.tell({ type: 'wait', ahead }).catch(() => {});
  }

  private async giveUp(message: ControlMessage): Promise<void> {
    if (this.ended) return;
    this.stop();
    const until = Date.now() + CANCEL_FLUSH_MS;
    try {
      // On the relay the cancel needs budget like any packet: sent without, the
      // relay channel would drop it, and the recipient would take the closing link
      // for a lost connection.
      await this.budgetForCancel(until);
      this.sendData(await this.encryptData(controlMessage(message)), { force: true });
      // Closing the link drops what is still on its way (the cancel queues behind
      // the file's data); the recipient closes its end once it has read the cancel.
      await Promise.race([this.channelClosed, sleep(Math.max(0, until - Date.now()))]);
    } catch {
      // The link is closed below all the same.
    }
    this.link?.close();
  }

  private async budgetForCancel(until: number): Promise<void> {
    let closed = false;
    void this.channelClosed.then(() => (closed = true));
    while (this.isUsingRelayChannel() && (this.channel.dataPacketBudget ?? 1) <= 0 && !closed && Date.now() < until) {
      await Promise.race([
        this.channel.budgetGranted?.() ?? sleep(RELAY_BUDGET_RECHECK_MS),
        sleep(Math.max(0, until - Date.now())),
        this.channelClosed,
      ]);
    }
  }

  /** Ends the transfer without a word to the recipient (it is already gone) and releases the link. */
  close(): void {
    this.stop();
    this.link?.close();
  }

  private stop(): void {
    this.ended = true;
    this.endedSignal();
    clearInterval(this.stallTimer);
    if (this.hostKeyId !== undefined) this.channel.host?.forgetKey(this.hostKeyId);
    this.hostKeyId = undefined;
  }

  // The host, where it reads and seals the user's files for this transfer: the app's
  // relay, with the key given. The page reads them itself otherwise.
  private relayHost(): HostFiles | undefined {
    const host = this.channel.host;
    return host?.open && this.hostKey && this.isUsingRelayChannel() ? host : undefined;
  }

  // The link is gone; what arrived before it went (a cancel with its reason) is read first.
  private lose(): void {
    void this.incoming.finally(() => this.fail(new Error(CONNECTION_LOST)));
  }

  private fail(error: Error): void {
    if (this.ended) return;
    this.close();
    this.onerror?.(error);
  }

  private sign(): void {
    this.lastSign = Date.now();
  }

  // A report, a draining send buffer or a fresh relay budget all show the recipient is there.
  private checkStall(): void {
    const buffered = this.channel.bufferedAmount;
    const budget = this.channel.dataPacketBudget ?? 0;
    if (buffered < this.lastBuffered || budget > this.lastBudget) this.sign();
    this.lastBuffered = buffered;
    this.lastBudget = budget;
    if (this.requested.size === 0) return this.sign();
    if (Date.now() - this.lastSign >= STALL_LIMIT_MS) {
      console.error('[FileTransfer] No sign of the recipient for', STALL_LIMIT_MS, 'ms');
      this.fail(new Error(CONNECTION_LOST));
    }
  }

  private throwIfEnded(): void {
    if (this.ended) throw new Ended();
  }

  isUsingRelayChannel(): boolean {
    return typeof this.channel.dataPacketBudget === 'number' && typeof this.channel.calculateBufferedAmount === 'function';
  }

  serveFiles(files: SharedFile[]): void {
    console.log('[FileTransfer] serveFiles called, channel.readyState:', this.channel.readyState, 'files:', files.length);
    this.files = files;
    // Requests wait until the host has said which files it reads itself.
    const host = this.relayHost();
    if (host)
      void host
        .find(files)
        .then((handles) => console.log('[FileTransfer] The host reads', handles.filter((handle) => handle !== null).length, 'of', files.length, 'files itself'))
        .finally(() => this.served());
    else this.served();
  }

  private async handleMessage(opened: Promise<Uint8Array> | null): Promise<void> {
    if (this.ended || !opened) return;
    this.sign();
    // Nothing is logged per message: progress reports come many times a second.
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(decoder.decode(await opened));
    } catch (failure) {
      console.error('[FileTransfer] Failed to decrypt/parse message:', failure);
      const error = failure instanceof Error ? failure : new Error(String(failure));
      // A caller without the key has no transfer to go on with: its link ends, not the share.
      if (!this.authentic) return this.fail(error);
      this.onerror?.(error);
      return;
    }
    if (!this.authentic) {
      this.authentic = true;
      if (message?.type === 'list' && isRecipientToken(message.recipient)) this.recipient = message.recipient;
      this.onauthentic?.();
    }
    await this.serving;
    if (this.ended) return;
    switch (message?.type) {
      case 'progress': {
        // A report is about the first file not yet done; with none under way it means nothing.
        const head = this.outstanding[0];
        if (!head) return;
        // A "done" counts only once all of the file has left.
        if (message.done === true && head.left) return this.finishHead();
        const max = head.info.size;
        const now = Math.min(Math.max(Number(message.now) || 0, 0), max);
        this.recipientHas = Math.max(this.recipientHas, head.start + now);
        for (const wake of this.reportWaiters.splice(0)) wake();
        this.onprogress?.(now, max, false, head.info);
        return;
      }
      case 'done': {
        const { files } = message;
        if (!this.batch || !Number.isSafeInteger(files)) return;
        for (let left = files as number; left > 0 && this.outstanding[0]?.left; left--) this.finishHead();
        return;
      }
      case 'error': {
        const text =
          message.message === 'cancel'
            ? 'User canceled'
            : typeof message.message === 'string' && message.message
              ? message.message
              : 'Remote error';
        this.fail(new Error(text));
        return;
      }
      case 'list':
        // Told only to a recipient that asked: others would not know the message.
        if (message.batch === true) {
          this.batch = true;
          await this.tell({ type: 'batch' }).catch(() => {});
        }
        return this.sendFileList();
      case 'received':
        return this.onallreceived?.();
      case 'download':
        return this.request(message.index, message.from);
      case 'downloads':
        if (this.batch && Array.isArray(message.indices)) for (const index of message.indices) this.request(index);
        return;
      default:
        return;
    }
  }

  // The first file not yet done is done: the recipient's reports now concern the next.
  private finishHead(): void {
    const head = this.outstanding.shift()!;
    this.recipientHas = Math.max(this.recipientHas, head.start + head.info.size);
    for (const wake of this.reportWaiters.splice(0)) wake();
    this.onprogress?.(head.info.size, head.info.size, true, head.info);
    this.requested.delete(head.index);
    this.onfilefinished?.(head.info);
    this.beginHead();
  }

  // The recipient asks for the file at `index`, from piece `from` when it resumes one.
  private request(index: unknown, from?: unknown): void {
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0 || index >= this.files.length) return;
    if (this.requested.has(index)) return console.warn('[FileTransfer] File', index, 'is already on its way');
    this.requested.add(index);
    const file = this.files[index];
    this.queue.push({ file, index, from: resumePiece(from, file.size) });
    this.schedulePrepare();
    // Not awaited: a lost link is reported without waiting for the file to go out.
    this.sending = this.sending.then(() => {
      if (this.queue.length === 0) return; // it left in a bundle
      if (!this.queue[0].prepared) this.prepareAhead(true);
      if (this.batch && this.queue[0].prepared) return this.sendBundle();
      const next = this.dequeue();
      this.prepareAhead(false);
      return this.sendFileReporting(next.file, next.index, next.from, next.prepared);
    });
  }

  private async sendFileList(): Promise<void> {
    console.log('[FileTransfer] Building file list for', this.files.length, 'files');
    const json = fileListJson(this.files.map(fileInfoOf));
    console.log('[FileTransfer] File list JSON size:', json.length, 'bytes');
    const texts = fileListTexts(json);
    if (texts.length === 1) {
      try {
        const envelope = await this.encryptData(fileListFrame(json));
        console.log('[FileTransfer] Sending file list, size:', envelope.length);
        await this.waitForBudget();
        this.sendData(envelope);
      } catch (failure) {
        console.error('[FileTransfer] Failed to encrypt/send file list:', failure);
        this.onerror?.(failure as Error);
      }
      return;
    }
    console.log('[FileTransfer] File list too large, sending in chunks');
    // All pieces are encrypted at once; each leaves as soon as it is ready.
    await Promise.all(
      texts.map(async (piece, index) => {
        try {
          const envelope = await this.encryptData(fileListFrame(piece));
          console.log('[FileTransfer] Sending file list chunk', index + 1, '/', texts.length);
          await this.waitForBudget();
          this.sendData(envelope);
        } catch (failure) {
          console.error('[FileTransfer] Failed to send chunk:', failure);
          this.onerror?.(failure as Error);
        }
      }),
    );
  }

  // The file the recipient reports on next is announced once.
  private beginHead(): void {
    const head = this.outstanding[0];
    if (head && !head.begun) {
      head.begun = true;
      this.onfilebegin?.(head.info, head.index);
    }
  }

  // A file that cannot be read midway fails alone: the recipient hears why at once
  // (an "error" naming the file's position) and the share goes on with the next request.
  private async sendFileReporting(file: SharedFile, index: number, from: number, prepared?: Promise<Prepared>): Promise<void> {
    if (this.ended) return;
    this.sign();
    const info = fileInfoOf(file);
    const entry: Outstanding = { index, info, start: this.position - from * CHUNK_SIZE, left: false, begun: false };
    this.outstanding.push(entry);
    this.beginHead();
    try {
      if (prepared) await this.sendPrepared(await prepared, from);
      else await this.sendFile(file, from, entry);
      entry.left = true;
    } catch (failure) {
      if (failure instanceof Ended || this.ended) return;
      // What of it left is dropped by the recipient: the next file takes its place in
      // the positions, and the recipient, told, reports on the file after it.
      this.outstanding = this.outstanding.filter((other) => other !== entry);
      this.requested.delete(index);
      this.position = entry.start + from * CHUNK_SIZE;
      const error = new Error(
        failure instanceof UnreadableFile
          ? fileChanged(file.name)
          : `Could not send ${file.name}: ${(failure as Error)?.message || 'read failed'}`,
      );
      console.error('[FileTransfer] File failed:', error.message);
      await this.tell({ type: 'error', message: error.message, index }).catch(() => {});
      this.onfilefailed?.(info, error, index);
      this.beginHead();
    }
  }

  // A control message to the recipient, as the recipient sends them to us.
  private tell(message: ControlMessage): Promise<void> {
    return this.sendSealed(controlMessage(message));
  }

  // One message or frame, sealed, once the relay has budget for it.
  private async sendSealed(plaintext: Uint8Array): Promise<void> {
    const envelope = await this.encryptData(plaintext);
    await this.waitForBudget();
    this.sendData(envelope);
  }

  // Frames are read and encrypted ahead, a bounded number at a time, and leave in
  // order as the channel has room: a data channel takes frames of as many pieces as
  // the peer's messages hold, the relay frames of 16 pieces (one budget each).
  // A resumed file (`from` > 0) starts at that piece's byte and its frames are
  // numbered from `from`, so that a recipient tells it from a whole file (index 0).
  private async sendFile(file: SharedFile, from: number, entry: Outstanding): Promise<void> {
    this.chunkMapIndex = from;
    if (from > 0) console.log('[FileTransfer] Resuming', file.name, 'from byte', from * CHUNK_SIZE);
    const host = this.relayHost();
    const handle = host?.handleOf(file) ?? null;
    if (host && handle !== null) return this.sendFileFromHost(file, entry.info, host, handle);
    const relay = this.isUsingRelayChannel();
    const frameSize = this.frameSize();
    const depth = Math.min(MAX_FRAMES_IN_FLIGHT, Math.ceil(BYTES_IN_FLIGHT / frameSize));
    const reader = pieceSource(file, frameSize);
    await this.sendSealed(newFileFrame(entry.info));

    const sealing: Promise<Uint8Array<ArrayBuffer>>[] = [];
    // A channel copies what it sends, so a sent envelope's buffer takes a later
    // frame: fewer fresh buffers a frame, less for the page to allocate and collect.
    const spare: ArrayBuffer[] = [];
    let read = from * CHUNK_SIZE;
    try {
      while (read < file.size || sealing.length > 0) {
        while (read < file.size && sealing.length < depth) {
          this.throwIfEnded();
          const piece = await reader.piece(read, frameSize);
          const sealed = this._constructFileDataPacketAndEncrypt(piece, this.chunkMapIndex++, spare.pop());
          sealed.catch(() => {}); // awaited in turn below; a failure then ends the file
          sealing.push(sealed);
          read += piece.length;
        }
        const next = await sealing.shift()!;
        await this.sendFrame(next);
        spare.push(next.buffer);
        if (collect && !relay && (this.uncollected += next.length) >= COLLECT_EVERY) {
          this.uncollected = 0;
          collect();
        }
      }
    } finally {
      sealing.length = 0;
      reader.close();
    }
    // A data channel carries an empty file as one empty fileData frame; the relay as newFile alone.
    if (file.size === 0 && !relay) this.sendData(await this._constructFileDataPacketAndEncrypt(new Uint8Array(), this.chunkMapIndex++));
  }

  // As sendFile, each frame read and sealed by the host in turn with the page's
  // packets: the page paces them and counts their budget as its own.
  private async sendFileFromHost(file: SharedFile, info: FileInfo, host: HostFiles, handle: number): Promise<void> {
    const from = this.chunkMapIndex;
    await this.sendSealed(newFileFrame(info));
    const ids = this.channel.relayIds!();
    this.hostKeyId ??= host.useKey(this.hostKey!);
    let first: number | undefined;
    let last = 0;
    let left: Promise<boolean> | undefined;
    for (let read = from * CHUNK_SIZE; read < file.size; ) {
      const length = Math.min(RELAY_FRAME_SIZE, file.size - read);
      await this.withinReach();
      await this.roomToSend();
      const end = read + length >= file.size;
      if (this.canSend()) {
        this.channel.dataPacketBudget! -= 1;
        const header = fileDataFrame(this.chunkMapIndex, new Uint8Array(0));
        const sealed = host.seal(ids, this.hostKeyId, [header, { handle, offset: read, length }], end);
        first ??= sealed.request;
        last = sealed.request;
        left = sealed.left;
        this.dataBytesSent += length;
      }
      this.position += length;
      this.chunkMapIndex++;
      read += length;
      // The host could not read the file (changed or gone since it was chosen).
      if (first !== undefined && host.failedBetween(first, last)) throw new UnreadableFile();
    }
    const sent = (await left) ?? true;
    if (!host.open) throw new Ended(); // the inlet went, and the relay with it
    if (!sent || (first !== undefined && host.failedBetween(first, last))) throw new UnreadableFile();
  }

  // The file bytes a data frame carries on this channel.
  private frameSize(): number {
    return this.isUsingRelayChannel() ? RELAY_FRAME_SIZE : directFrameSize(this.link?.maxMessageSize);
  }

  // Requests come many at once: preparing waits for the rest of them, to read them together.
  private schedulePrepare(): void {
    if (this.prepareScheduled) return;
    this.prepareScheduled = true;
    setTimeout(() => {
      this.prepareScheduled = false;
      this.prepareAhead(false);
    }, 0);
  }

  // Prepares the files next in line that fit in one frame, up to the bounds ahead
  // (the first larger file waits its turn, and so do those after it), read together
  // in parts. Batches start once half the room ahead is free, or `now` for the next to leave.
  private prepareAhead(now: boolean): void {
    if (this.ended || (!now && this.readyFiles >= SEAL_AHEAD_FILES / 2)) return;
    const frameSize = this.frameSize();
    // Files are prepared in turn: those already prepared lead the queue, and the
    // search starts after them (this runs as each file leaves).
    let bytes = this.readyBytes;
    const batch: Queued[] = [];
    for (let at = this.readyFiles; at < this.queue.length; at++) {
      const queued = this.queue[at];
      // Whole files only: what is read together is read whole, even when resumed.
      const { size } = queued.file;
      if (at >= SEAL_AHEAD_FILES || size > frameSize || bytes + size > SEAL_AHEAD_BYTES) break;
      bytes += size;
      batch.push(queued);
    }
    if (batch.length === 0) return;
    this.readyFiles += batch.length;
    this.readyBytes = bytes;
    for (let first = 0; first < batch.length; first += READ_TOGETHER) {
      const part = batch.slice(first, first + READ_TOGETHER);
      const together = readTogether(part.map(({ file }) => file), this.relayHost());
      for (const [at, queued] of part.entries()) {
        queued.prepared = this.prepare(queued.file, queued.from, frameSize, together.then((whole) => whole?.[at]));
        queued.prepared.catch(() => {}); // awaited in its turn; a failure then fails the file
      }
    }
  }

  // The next file in line leaves the queue.
  private dequeue(): Queued {
    const queued = this.queue.shift()!;
    if (queued.prepared) {
      this.readyFiles--;
      this.readyBytes -= queued.file.size;
    }
    return queued;
  }

  // A file's frames, sealed; or plain, for a recipient that takes bundles.
  private async prepare(file: SharedFile, from: number, frameSize: number, read: Promise<Uint8Array | undefined>): Promise<Prepared> {
    const newFile = newFileFrame(fileInfoOf(file));
    const start = from * CHUNK_SIZE;
    let piece: Uint8Array | undefined;
    if (start < file.size) {
      // Read with the others, or alone when that read failed (to find the file that did).
      const together = (await read)?.subarray(start);
      const alone = together ? undefined : pieceSource(file, frameSize);
      try {
        piece = together ?? (await alone!.piece(start, frameSize));
      } finally {
        alone?.close();
      }
    } else if (file.size === 0 && !this.isUsingRelayChannel()) piece = new Uint8Array();
    if (this.batch) return { frames: piece ? [newFile, fileDataFrame(from, piece)] : [newFile], sealed: false };
    const data = piece && this._constructFileDataPacketAndEncrypt(piece, from);
    return { frames: await Promise.all([this.encryptData(newFile), ...(data ? [data] : [])]), sealed: true };
  }

  // A file prepared ahead leaves as sendFile would send it: its newFile, then its frame.
  private async sendPrepared(prepared: Prepared, from: number): Promise<void> {
    const [newFile, data] = prepared.sealed ? prepared.frames : await Promise.all(prepared.frames.map((frame) => this.encryptData(frame)));
    await this.waitForBudget();
    this.sendData(newFile);
    this.chunkMapIndex = from;
    if (!data) return;
    this.chunkMapIndex++;
    await this.sendFrame(data);
  }

  // Small files prepared ahead leave together, as many as one frame holds: one
  // message, one encryption and one decryption for all of them. A file that could
  // not be read ends the bundle before it, and fails alone in its turn.
  private async sendBundle(): Promise<void> {
    const limit = 1 + 8 + this.frameSize(); // as long as a full data frame before its seal
    const taken: { queued: Queued; prepared: Prepared }[] = [];
    let size = 1;
    while (this.queue[0]?.prepared) {
      let prepared: Prepared;
      try {
        prepared = await this.queue[0].prepared;
      } catch {
        break;
      }
      const more = bundleSize(prepared.frames) - 1;
      if (taken.length > 0 && size + more > limit) break;
      taken.push({ queued: this.dequeue(), prepared });
      size += more;
      this.prepareAhead(false);
    }
    if (this.ended) return;
    if (taken.length < 2) {
      // One file alone (or none ready): sent as it would be without bundles.
      const next = taken[0]?.queued ?? this.dequeue();
      return this.sendFileReporting(next.file, next.index, next.from, taken[0] ? Promise.resolve(taken[0].prepared) : next.prepared);
    }
    this.sign();
    // Each file's byte 0 in the transfer's positions, as if each had left alone.
    let bytes = 0;
    const entries = taken.map(({ queued: { file, index, from } }) => {
      const entry: Outstanding = { index, info: fileInfoOf(file), start: this.position + bytes - from * CHUNK_SIZE, left: false, begun: false };
      bytes += Math.max(0, file.size - from * CHUNK_SIZE);
      this.outstanding.push(entry);
      return entry;
    });
    this.beginHead();
    try {
      await this.sendFrame(await this.encryptData(bundleFrame(taken.flatMap(({ prepared }) => prepared.frames))), bytes);
    } catch (failure) {
      if (failure instanceof Ended || this.ended) return;
      return this.fail(failure instanceof Error ? failure : new Error(String(failure)));
    }
    for (const entry of entries) entry.left = true;
  }

  // A file's data frame leaves within reach of the reports and once the channel has
  // room; `bytes` of files in it (a bundle's).
  private async sendFrame(frame: Uint8Array, bytes = frame.length - FILE_DATA_OVERHEAD): Promise<void> {
    await this.withinReach();
    await this.roomToSend();
    if (this.sendData(frame)) this.dataBytesSent += bytes;
    this.position += bytes;
  }

  // Frames are built in one buffer: each is encrypted (and so copied) before the next is built.
  _constructFileDataPacketAndEncrypt(data: Uint8Array, index: number, reuse?: ArrayBuffer): Promise<Uint8Array<ArrayBuffer>> {
    if (this.frameBuffer.length < 9 + data.length) this.frameBuffer = new Uint8Array(9 + data.length);
    return this.encryptData(fileDataFrame(index, data, this.frameBuffer), reuse);
  }

  // Waits while the files are more than aheadLimit past the recipient's last report.
  private async withinReach(): Promise<void> {
    while (this.aheadLimit > 0 && this.position - this.recipientHas > this.aheadLimit) {
      this.throwIfEnded();
      await Promise.race([this.endedPromise, new Promise<void>((resolve) => this.reportWaiters.push(resolve))]);
    }
    this.throwIfEnded();
  }

  // Waits until the channel takes another frame: the relay's budget, or a data
  // channel's buffer below the limit (woken by its "bufferedamountlow" event).
  private async roomToSend(): Promise<void> {
    this.throwIfEnded();
    if (this.isUsingRelayChannel()) {
      await this.waitForBudget();
      this.channel.calculateBufferedAmount?.();
      while (this.channel.bufferedAmount > RELAY_SOCKET_LIMIT) {
        await sleep(BACKPRESSURE_RECHECK_MS);
        this.throwIfEnded();
        this.channel.calculateBufferedAmount?.();
      }
      return;
    }
    const channel = this.channel as TransferChannel & Partial<Pick<RTCDataChannel, 'bufferedAmountLowThreshold'>>;
    if (channel.bufferedAmount <= BACKPRESSURE_LIMIT) return;
    while (channel.bufferedAmount > BACKPRESSURE_LIMIT) {
      if (channel.bufferedAmountLowThreshold !== undefined) {
        channel.bufferedAmountLowThreshold = LOW_WATER_MARK;
        await Promise.race([this.endedPromise, bufferedAmountLow(channel as unknown as EventTarget)]);
      } else {
        await sleep(BACKPRESSURE_RECHECK_MS);
      }
      this.throwIfEnded();
    }
    this.sign(); // the send buffer drained: the recipient is taking data
  }

  sendData(envelope: Uint8Array, { force = false } = {}): boolean {
    if (!this.canSend(force)) return false;
    if (this.isUsingRelayChannel()) this.channel.dataPacketBudget! -= 1;
    this.channel.send(envelope);
    return true;
  }

  // Whether a packet handed over now leaves (one that cannot costs no budget).
  private canSend(force = false): boolean {
    if (this.ended && !force) return false;
    if (this.channel.readyState !== 'open' || this.channel.writable?.() === false) {
      console.error('[FileTransfer] Cannot send - channel not open, state:', this.channel.readyState);
      return false;
    }
    return true;
  }

  encryptData(plaintext: Uint8Array, reuse?: ArrayBuffer): Promise<Uint8Array<ArrayBuffer>> {
    return seal(this.key, plaintext, this.channel.headroom ?? 0, reuse);
  }

  decryptData(envelope: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
    return open(this.key, envelope);
  }

  // No frame goes to the relay without budget; a grant from the server wakes the wait.
  private async waitForBudget(): Promise<void> {
    if (!this.isUsingRelayChannel() || (this.channel.dataPacketBudget ?? 1) > 0) return;
    while ((this.channel.dataPacketBudget ?? 1) <= 0) {
      this.throwIfEnded();
      await Promise.race([this.endedPromise, this.channel.budgetGranted?.() ?? sleep(RELAY_BUDGET_RECHECK_MS)]);
    }
    this.throwIfEnded();
    this.sign(); // a grant: the server has written earlier packets to the recipient
  }
}

// The channel's "bufferedamountlow" event, once.
function bufferedAmountLow(channel: EventTarget): Promise<void> {
  return new Promise((resolve) => channel.addEventListener('bufferedamountlow', () => resolve(), { once: true }));
}
