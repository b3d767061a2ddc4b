// Where received files go, by what the browser offers: straight into a folder
// the user picks, a download streamed through the site's service worker (one
// file as itself, several as one zip), or, where neither exists, memory.

import type { FileInfo } from '../sharing/frames';
import { zipStream, type ZipFile } from './zip';

/** One file's bytes, in order. */
export interface FileSink {
  /** Takes `bytes` and the buffer behind them: the caller does not use either again. */
  write(bytes: Uint8Array): Promise<void>;
  /** Every byte is in: resolves once the file is complete on disk or handed to the download. */
  close(): Promise<void>;
  /** The file will not be complete: nothing of it may stay looking complete. */
  abort(): Promise<void>;
}

export interface Saver {
  /** The next file, in the order of the list. */
  open(info: FileInfo): Promise<FileSink>;
  /** Every file is over (some may have failed). */
  finish(): Promise<void>;
  /** The whole save ends early: whatever is under way is not left looking complete. */
  abort(): Promise<void>;
}

/** Pieces are written to a folder in about this much at a time. */
const WRITE_BYTES = 1024 * 1024;
/** A file in a folder is made safe on disk after at least this much more of it arrived. */
export const COMMIT_MIN_BYTES = 16 * 1024 * 1024;

/** Files larger than this in all are better not received into memory. */
export const MEMORY_WARNING_BYTES = 500 * 1024 * 1024;

const UNSAFE = /[\u0000-\u001f\u007f<>:"\\|?*]/g;

/** A relative path as folder names and a file name that no file system takes for anything else. */
export function safeSegments(path: string): string[] {
  const segments = path
    .split('/')
    .map((segment) => segment.replace(UNSAFE, '_').replace(/[. ]+$/, ''))
    .filter((segment) => segment !== '' && segment !== '.' && segment !== '..');
  return segments.length > 0 ? segments : ['file'];
}

/** "name.ext", or "name (2).ext" and so on when the name is taken. */
export async function freeName(taken: (name: string) => Promise<boolean>, name: string): Promise<string> {
  if (!(await taken(name))) return name;
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!(await taken(candidate))) return candidate;
  }
}

// ---- a folder the user picked -------------------------------------------------

/** Where a file stood in a folder when the page went: its name there and the bytes made safe on disk. */
export interface FolderPlace {
  name: string;
  bytes: number;
  /** Bytes that will be on disk if the commit begun as the page went completes. */
  hoped?: number;
}

/**
 * Writes each file into its relative path below the folder, every piece at its
 * own position as it arrives. The browser writes into a copy of the file and puts
 * it in place only when it is closed (a file left incomplete is removed), so the
 * file is closed and opened again now and then, each time after half as much again
 * as it holds: a reload or a crash then loses at most a third of what arrived, and
 * the copies cost about twice the file's size in disk writes.
 */
export class FolderSaver implements Saver {
  /** A file's bytes up to `place.bytes` are on disk under `place.name`. */
  oncommit?: (info: FileInfo, place: FolderPlace) => void;

  constructor(
    readonly root: FileSystemDirectoryHandle,
    private readonly commitMin = COMMIT_MIN_BYTES,
    // Where "pagehide" is heard: the page's window.
    private readonly page: EventTarget | undefined = 'addEventListener' in globalThis ? (globalThis as unknown as EventTarget) : undefined,
  ) {}

  async open(info: FileInfo): Promise<FileSink> {
    return (await this.place(info, null)).sink;
  }

  /**
   * Continues the file where `place` says it stood, when it is still there and long
   * enough (else it starts over); `written` is where it goes on from.
   */
  async reopen(info: FileInfo, place: FolderPlace): Promise<{ sink: FileSink; written: number }> {
    return this.place(info, place);
  }

  private async place(info: FileInfo, earlier: FolderPlace | null): Promise<{ sink: FileSink; written: number }> {
    const segments = safeSegments(info.relativePath || info.name);
    let folder = this.root;
    for (const segment of segments.slice(0, -1)) folder = await folder.getDirectoryHandle(segment, { create: true });
    let handle: FileSystemFileHandle | null = null;
    let position = 0;
    if (earlier) {
      // The file this page wrote before; not as it was left, it is written again from its start.
      handle = await folder.getFileHandle(earlier.name).catch(() => null);
      const onDisk = handle ? (await handle.getFile()).size : -1;
      for (const bytes of [earlier.hoped ?? 0, earlier.bytes])
        if (bytes <= info.size && bytes <= onDisk && position === 0) position = bytes;
    }
    if (!handle) {
      const exists = (name: string) =>
        folder.getFileHandle(name).then(
          () => true,
          () => folder.getDirectoryHandle(name).then(
            () => true,
            () => false,
          ),
        );
      handle = await folder.getFileHandle(await freeName(exists, segments.at(-1)!), { create: true });
    }
    const file = handle;
    const name = file.name;
    // Chromium writes through "<name>.crswap" and leaves it behind when it crashes
    // mid-write; nothing of ours has it open now (one still in use refuses removal).
    if (earlier) await folder.removeEntry(`${name}.crswap`).catch(() => {});
    let writable = await file.createWritable({ keepExistingData: position > 0 });
    if (position > 0) await writable.truncate(position);
    let committed = position;
    let given = position;
    let pending: Uint8Array[] = [];
    let pendingBytes = 0;
    let closed = false;
    // What is done to the file happens in turn: a commit as the page goes comes between writes.
    let turns: Promise<void> = Promise.resolve();
    const inTurn = (work: () => Promise<void>) => (turns = turns.then(work));
    const flush = async () => {
      if (pendingBytes === 0) return;
      const data = joined(pending, pendingBytes);
      pending = [];
      pendingBytes = 0;
      await writable.write({ type: 'write', position, data });
      position += data.length;
    };
    const commit = async () => {
      await writable.close();
      committed = position;
      this.oncommit?.(info, { name, bytes: committed });
      writable = await file.createWritable({ keepExistingData: true });
    };
    // A reload or a closed tab: what arrived is committed, if the browser lets the
    // page finish; the journal hears of it at once, as the page may be gone next.
    const leaving = () => {
      if (closed || given === committed) return;
      this.oncommit?.(info, { name, bytes: committed, hoped: given });
      void inTurn(async () => {
        await flush();
        await commit();
      }).catch(() => {});
    };
    this.page?.addEventListener('pagehide', leaving);
    const done = () => {
      closed = true;
      this.page?.removeEventListener('pagehide', leaving);
    };
    const sink: FileSink = {
      write: async (bytes) => {
        pending.push(bytes);
        pendingBytes += bytes.length;
        given += bytes.length;
        if (pendingBytes < WRITE_BYTES) return;
        await inTurn(async () => {
          await flush();
          if (position - committed >= Math.max(this.commitMin, committed / 2) && position < info.size) await commit();
        });
      },
      close: async () => {
        done();
        await inTurn(async () => {
          await flush();
          await writable.close();
        });
        // The page before may have gone while its commit opened the next copy, after
        // the one above was removed: the browser leaves that copy behind.
        if (earlier) await folder.removeEntry(`${name}.crswap`).catch(() => {});
      },
      abort: async () => {
        done();
        await writable.abort().catch(() => {});
        await folder.removeEntry(name).catch(() => {});
      },
    };
    return { sink, written: position };
  }

  async finish(): Promise<void> {}
  async abort(): Promise<void> {}
}

// ---- a streamed download --------------------------------------------------------

/**
 * A byte stream fed from outside: write() queues, the reader pulls. Writers wait
 * while more than `limit` bytes are queued, so memory stays bounded by it. Pieces
 * that wait together leave as one chunk of up to `join` bytes: each chunk costs
 * the download a message to the service worker, and a frame is as small as 16 KiB.
 */
export class Pipe {
  readonly stream: ReadableStream<Uint8Array>;
  private readonly queue: Uint8Array[] = [];
  private queued = 0;
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  private ending = false;
  private failed: Error | null = null;
  private wakeReader: (() => void) | null = null;
  private wakeWriters: (() => void)[] = [];
  private consumed!: () => void;
  /** Resolves when the reader has taken everything up to the end. */
  readonly drained = new Promise<void>((resolve) => (this.consumed = resolve));

  constructor(
    private readonly limit = 4 * 1024 * 1024,
    private readonly join = 1024 * 1024,
  ) {
    this.stream = new ReadableStream<Uint8Array>(
      {
        start: (controller) => void (this.controller = controller),
        pull: (controller) => this.pull(controller),
        cancel: (reason) => this.error(reason instanceof Error ? reason : new Error('The download was cancelled')),
      },
      { highWaterMark: 0 },
    );
  }

  async write(bytes: Uint8Array): Promise<void> {
    while (this.queued >= this.limit && !this.failed) await new Promise<void>((resolve) => this.wakeWriters.push(resolve));
    if (this.failed) throw this.failed;
    if (bytes.length === 0) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    this.wakeReader?.();
  }

  /** No more bytes: resolves once the reader has taken them all. */
  end(): Promise<void> {
    this.ending = true;
    this.wakeReader?.();
    return this.drained;
  }

  error(reason: Error): void {
    if (this.failed) return;
    this.failed = reason;
    this.queue.length = 0;
    this.queued = 0;
    for (const wake of this.wakeWriters.splice(0)) wake();
    try {
      this.controller.error(reason);
    } catch {
      // already closed or errored
    }
  }

  private async pull(controller: ReadableStreamDefaultController<Uint8Array>): Promise<void> {
    while (this.queue.length === 0 && !this.ending && !this.failed)
      await new Promise<void>((resolve) => (this.wakeReader = resolve));
    this.wakeReader = null;
    if (this.failed) return;
    const next = this.take();
    if (next) {
      this.queued -= next.length;
      for (const wake of this.wakeWriters.splice(0)) wake();
      controller.enqueue(next);
      return;
    }
    controller.close();
    this.consumed();
  }

  // The first queued piece, joined with those behind it that fit within `join`.
  private take(): Uint8Array | undefined {
    let count = 0;
    let size = 0;
    while (count < this.queue.length && (count === 0 || size + this.queue[count].length <= this.join)) size += this.queue[count++].length;
    if (count <= 1) return this.queue.shift();
    return joined(this.queue.splice(0, count), size);
  }
}

/** `pieces` (of `size` bytes in all) copied into one buffer of their own. */
export function joined(pieces: Uint8Array[], size: number): Uint8Array<ArrayBuffer> {
  const whole = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    whole.set(piece, at);
    at += piece.length;
  }
  return whole;
}

/** What the page needs of the service worker that serves streamed downloads. */
export interface DownloadChannel {
  /** Starts the browser's download of `stream` under `name`; resolves once its last byte is handed over. */
  start(stream: ReadableStream<Uint8Array>, name: string, size: bigint | undefined): Promise<void>;
}

/** The zip's name: the folder all files share, else a dated one. */
export function archiveName(files: FileInfo[], now = new Date()): string {
  const tops = new Set(files.map((file) => safeSegments(file.relativePath || file.name)).map((s) => (s.length > 1 ? s[0] : '')));
  const [top] = tops;
  if (tops.size === 1 && top) return `${top}.zip`;
  return `Ferryhold ${now.toISOString().slice(0, 10)}.zip`;
}

const zipEntry = (info: FileInfo, input: ZipFile['input']): ZipFile => ({
  name: safeSegments(info.relativePath || info.name).join('/'),
  size: info.size,
  lastModified: new Date(),
  input,
});

/** Files up to this size enter a zip whole, as bytes: a stream of their own costs more than they do. */
export const WHOLE_ENTRY_BYTES = 64 * 1024;
/** At most about this much of such files waits for the zip writer; the next file's end waits for room. */
export const WHOLE_ENTRIES_HELD = 4 * 1024 * 1024;

/**
 * One file is downloaded as itself; several, or a folder, as one stored (not
 * compressed) zip with their paths, ZIP64 past 4 GiB. A single file counts as
 * saved once the download has taken its last byte, a file of a zip once the zip
 * writer has (it streams on as the download pulls), or, when small, once it
 * waits whole for the writer within a bound.
 */
export class DownloadSaver implements Saver {
  private readonly zip: boolean;
  private download: Promise<void> | null = null;
  private current: Pipe | null = null;
  // The zip's entries, handed to its writer one by one as they start.
  private readonly waiting: { resolve: (entry: ZipFile | null) => void; reject: (error: Error) => void }[] = [];
  private readonly queued: ZipFile[] = [];
  private noMore = false;
  private stopped: Error | null = null;
  // Bytes of whole entries not yet taken by the writer, and the file ends waiting for room.
  private held = 0;
  private readonly waitingRoom: (() => void)[] = [];

  constructor(
    private readonly files: FileInfo[],
    private readonly channel: DownloadChannel,
  ) {
    this.zip = files.length !== 1 || safeSegments(files[0].relativePath || files[0].name).length > 1;
  }

  async open(info: FileInfo): Promise<FileSink> {
    if (this.zip) {
      this.startZip();
      if (info.size <= WHOLE_ENTRY_BYTES) return this.whole(info);
    }
    const pipe = new Pipe();
    this.current = pipe;
    if (!this.zip) {
      this.download = this.started(this.channel.start(pipe.stream, safeSegments(info.name).at(-1)!, BigInt(info.size)));
      return {
        write: (bytes) => pipe.write(bytes),
        close: async () => {
          await pipe.end();
          await this.download;
        },
        abort: async () => pipe.error(new Error('The file could not be completed')),
      };
    }
    // A file enters the zip with its first byte (or its end, when empty): one that
    // fails before that is left out instead of ending the whole download.
    let entered = false;
    const enter = () => {
      if (entered) return;
      entered = true;
      this.add(zipEntry(info, pipe.stream));
    };
    return {
      write: (bytes) => {
        enter();
        return pipe.write(bytes);
      },
      close: () => {
        enter();
        return pipe.end();
      },
      abort: async () => pipe.error(new Error('The file could not be completed')),
    };
  }

  async finish(): Promise<void> {
    if (this.zip) {
      this.startZip();
      this.noMore = true;
      for (const waiter of this.waiting.splice(0)) waiter.resolve(null);
    }
    await this.download;
  }

  async abort(): Promise<void> {
    if (this.stopped) return;
    this.noMore = true;
    this.stopped = new Error('The download was stopped');
    this.current?.error(this.stopped);
    // The writer fails rather than ends: a zip cut short must not look complete.
    for (const waiter of this.waiting.splice(0)) waiter.reject(this.stopped);
    this.queued.length = 0;
    this.held = 0;
    for (const wake of this.waitingRoom.splice(0)) wake();
  }

  /** A small file: held until its end, then queued for the zip whole. */
  private whole(info: FileInfo): FileSink {
    let parts: Uint8Array[] = [];
    let size = 0;
    return {
      write: async (bytes) => {
        parts.push(bytes);
        size += bytes.length;
      },
      close: async () => {
        // Each chunk the download takes looks into a buffer of its own.
        const bytes = joined(parts, size);
        parts = [];
        while (this.held >= WHOLE_ENTRIES_HELD && !this.stopped) await new Promise<void>((wake) => this.waitingRoom.push(wake));
        if (this.stopped) throw this.stopped;
        this.held += bytes.length;
        this.add(zipEntry(info, bytes));
      },
      abort: async () => void (parts = []),
    };
  }

  private add(entry: ZipFile): void {
    const waiter = this.waiting.shift();
    if (waiter) this.take(entry, waiter.resolve);
    else this.queued.push(entry);
  }

  private next(): Promise<ZipFile | null> {
    if (this.stopped) return Promise.reject(this.stopped);
    const entry = this.queued.shift();
    if (entry) return new Promise((resolve) => this.take(entry, resolve));
    if (this.noMore) return Promise.resolve(null);
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  // The writer has the entry: a whole one no longer counts against the room.
  private take(entry: ZipFile, give: (entry: ZipFile) => void): void {
    if (entry.input instanceof Uint8Array) {
      this.held -= entry.input.length;
      if (this.held < WHOLE_ENTRIES_HELD) for (const wake of this.waitingRoom.splice(0)) wake();
    }
    give(entry);
  }

  private startZip(): void {
    if (this.download) return;
    // The length is announced only when it will hold: a file left out would break it.
    this.download = this.started(this.channel.start(zipStream(() => this.next()), archiveName(this.files), undefined));
  }

  // A download the browser stopped (the user cancelled it) stops the transfer too.
  private started(download: Promise<void>): Promise<void> {
    download.catch(() => void this.abort());
    return download;
  }
}

// ---- memory, where nothing else exists ------------------------------------------

/** Holds each file whole, then hands it to the browser as an ordinary download. */
export class MemorySaver implements Saver {
  constructor(private readonly save: (blob: Blob, name: string) => void) {}

  async open(info: FileInfo): Promise<FileSink> {
    let parts: Uint8Array[] = [];
    return {
      write: async (bytes) => void parts.push(bytes),
      close: async () => {
        this.save(new Blob(parts as BlobPart[], { type: info.type || 'application/octet-stream' }), safeSegments(info.name).at(-1)!);
        parts = [];
      },
      abort: async () => void (parts = []),
    };
  }

  async finish(): Promise<void> {}
  async abort(): Promise<void> {}
}
