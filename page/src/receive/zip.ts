// A stored (not compressed) zip, written as the download reads it. A small file
// is copied in whole, header and all, so that many of them cost one chunk rather
// than a few stream chunks each; a large one streams through, its CRC and sizes
// in a data descriptor after it. ZIP64 records where a size, an offset or the
// count outgrows the classic fields.

export interface ZipFile {
  /** The path inside the zip, folders separated by '/'. */
  name: string;
  lastModified: Date;
  /** The file's size: a streamed file that ends at another size fails the zip. */
  size: number;
  /** The whole file, or its bytes as they come. */
  input: Uint8Array | ReadableStream<Uint8Array>;
}

export interface ZipOptions {
  /** Chunks are about this long: each costs the download a round trip. */
  chunk?: number;
  /** What waits goes on after this long without more. */
  waitMs?: number;
  /** The classic fields' limits; lower ones let a test see the ZIP64 records. */
  limits?: { bytes: number; count: number };
}

const CLASSIC = { bytes: 0xffffffff, count: 0xffff };
const UTF8_NAMES = 0x0800;
const DESCRIPTOR_FOLLOWS = 0x0008;
const MADE_BY_UNIX = (3 << 8) | 45;
const REGULAR_FILE = (0o100644 << 16) >>> 0;

interface Written {
  name: Uint8Array;
  flags: number;
  time: number;
  date: number;
  crc: number;
  size: number;
  offset: number;
}

/** The zip of the files `next` gives until it gives null; it fails if `next` rejects or a file's stream fails. */
export function zipStream(next: () => Promise<ZipFile | null>, options: ZipOptions = {}): ReadableStream<Uint8Array> {
  const writer = new ZipWriter(next, options.chunk ?? 64 * 1024, options.limits ?? CLASSIC);
  const waitMs = options.waitMs ?? 20;
  let working: Promise<void> | null = null;
  return new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        for (;;) {
          const chunk = writer.take();
          if (chunk) return controller.enqueue(chunk);
          if (writer.done) return controller.close();
          working ??= writer.work().finally(() => (working = null));
          // A part-filled chunk goes on once it has waited a while (and no timer runs while nothing waits).
          const waited = writer.holding().then(() => new Promise<boolean>((resolve) => setTimeout(resolve, waitMs, false)));
          if (!(await Promise.race([working.then(() => true), waited]))) writer.release();
        }
      },
      cancel: (reason) => writer.cancel(reason),
    },
    { highWaterMark: 0 },
  );
}

interface Streaming {
  file: ZipFile;
  entry: Written;
  big: boolean;
  reader: ReadableStreamDefaultReader<Uint8Array>;
}

class ZipWriter {
  done = false;
  private out: Uint8Array<ArrayBuffer>;
  private used = 0;
  private readonly ready: Uint8Array[] = [];
  private offset = 0;
  private readonly written: Written[] = [];
  // The streamed file under way.
  private current: Streaming | null = null;
  private scratch = new Uint8Array(256);
  private held: Promise<void> | null = null;
  private nowHolding: (() => void) | null = null;
  private readonly names = new TextEncoder();

  constructor(
    private readonly next: () => Promise<ZipFile | null>,
    private readonly chunk: number,
    private readonly limits: { bytes: number; count: number },
  ) {
    this.out = new Uint8Array(chunk);
  }

  /** Resolves once a part-filled chunk waits. */
  holding(): Promise<void> {
    if (this.used > 0) return Promise.resolve();
    return (this.held ??= new Promise((resolve) => (this.nowHolding = resolve)));
  }

  /** A chunk that is ready, if any. */
  take(): Uint8Array | undefined {
    return this.ready.shift();
  }

  /** What waits in the part-filled chunk goes on as it is. */
  release(): void {
    if (this.used === 0) return;
    this.ready.push(this.out.subarray(0, this.used));
    this.out = new Uint8Array(this.chunk);
    this.used = 0;
  }

  cancel(reason: unknown): void {
    void this.current?.reader.cancel(reason).catch(() => {});
  }

  /** Writes files until a chunk is ready or the zip is over. */
  async work(): Promise<void> {
    while (this.ready.length === 0 && !this.done) {
      if (this.current) {
        await this.readOn(this.current);
        continue;
      }
      const file = await this.next();
      if (!file) {
        this.finish();
        this.release();
        this.done = true;
      } else if (file.input instanceof Uint8Array) {
        const entry = this.entry(file, 0, crc32(file.input), file.input.length);
        this.header(entry, this.big(entry.size));
        this.put(file.input);
      } else {
        const big = this.big(file.size);
        const entry = this.entry(file, DESCRIPTOR_FOLLOWS, 0, 0);
        this.header(entry, big);
        this.current = { file, entry, big, reader: file.input.getReader() };
      }
    }
  }

  // One more piece of a streamed file, or its end and the data descriptor.
  private async readOn(current: Streaming): Promise<void> {
    const { file, entry, big, reader } = current;
    const { done, value } = await reader.read();
    if (!done) {
      entry.crc = crc32(value, entry.crc);
      entry.size += value.length;
      this.put(value);
      return;
    }
    this.current = null;
    if (entry.size !== file.size) throw new Error(`${file.name} ended at ${entry.size} of ${file.size} bytes`);
    const view = this.view(big ? 24 : 16);
    view.setUint32(0, 0x08074b50, true);
    view.setUint32(4, entry.crc, true);
    if (big) {
      view.setBigUint64(8, BigInt(entry.size), true);
      view.setBigUint64(16, BigInt(entry.size), true);
    } else {
      view.setUint32(8, entry.size, true);
      view.setUint32(12, entry.size, true);
    }
    this.putScratch(big ? 24 : 16);
  }

  private big(size: number): boolean {
    return size >= this.limits.bytes;
  }

  private entry(file: ZipFile, flags: number, crc: number, size: number): Written {
    const { time, date } = dosTime(file.lastModified);
    const entry = { name: this.names.encode(file.name), flags: flags | UTF8_NAMES, time, date, crc, size, offset: this.offset };
    this.written.push(entry);
    return entry;
  }

  // The local header: sizes and CRC now when known, else zero with a descriptor after.
  private header(entry: Written, big: boolean): void {
    const known = !(entry.flags & DESCRIPTOR_FOLLOWS);
    const extra = big ? 20 : 0;
    const view = this.view(30 + entry.name.length + extra);
    view.setUint32(0, 0x04034b50, true);
    view.setUint16(4, big ? 45 : 20, true);
    view.setUint16(6, entry.flags, true);
    view.setUint16(8, 0, true); // stored
    view.setUint16(10, entry.time, true);
    view.setUint16(12, entry.date, true);
    view.setUint32(14, known ? entry.crc : 0, true);
    const size = big ? 0xffffffff : known ? entry.size : 0;
    view.setUint32(18, size, true);
    view.setUint32(22, size, true);
    view.setUint16(26, entry.name.length, true);
    view.setUint16(28, extra, true);
    this.scratch.set(entry.name, 30);
    if (big) {
      const at = 30 + entry.name.length;
      view.setUint16(at, 1, true);
      view.setUint16(at + 2, 16, true);
      view.setBigUint64(at + 4, BigInt(known ? entry.size : 0), true);
      view.setBigUint64(at + 12, BigInt(known ? entry.size : 0), true);
    }
    this.putScratch(30 + entry.name.length + extra);
  }

  // The central directory and its end, with ZIP64 records where a field overflows.
  private finish(): void {
    const start = this.offset;
    for (const entry of this.written) {
      const bigSize = entry.size >= this.limits.bytes;
      const bigOffset = entry.offset >= this.limits.bytes;
      const extra = bigSize || bigOffset ? 4 + (bigSize ? 16 : 0) + (bigOffset ? 8 : 0) : 0;
      const view = this.view(46 + entry.name.length + extra);
      view.setUint32(0, 0x02014b50, true);
      view.setUint16(4, MADE_BY_UNIX, true);
      view.setUint16(6, extra ? 45 : 20, true);
      view.setUint16(8, entry.flags, true);
      view.setUint16(10, 0, true);
      view.setUint16(12, entry.time, true);
      view.setUint16(14, entry.date, true);
      view.setUint32(16, entry.crc, true);
      view.setUint32(20, bigSize ? 0xffffffff : entry.size, true);
      view.setUint32(24, bigSize ? 0xffffffff : entry.size, true);
      view.setUint16(28, entry.name.length, true);
      view.setUint16(30, extra, true);
      view.setUint16(32, 0, true); // comment
      view.setUint16(34, 0, true); // disk
      view.setUint16(36, 0, true); // internal attributes
      view.setUint32(38, REGULAR_FILE, true);
      view.setUint32(42, bigOffset ? 0xffffffff : entry.offset, true);
      this.scratch.set(entry.name, 46);
      if (extra) {
        let at = 46 + entry.name.length;
        view.setUint16(at, 1, true);
        view.setUint16(at + 2, extra - 4, true);
        at += 4;
        if (bigSize) {
          view.setBigUint64(at, BigInt(entry.size), true);
          view.setBigUint64(at + 8, BigInt(entry.size), true);
          at += 16;
        }
        if (bigOffset) view.setBigUint64(at, BigInt(entry.offset), true);
      }
      this.putScratch(46 + entry.name.length + extra);
    }
    const count = this.written.length;
    const size = this.offset - start;
    const bigCount = count >= this.limits.count;
    const bigSize = size >= this.limits.bytes;
    const bigStart = start >= this.limits.bytes;
    if (bigCount || bigSize || bigStart) {
      const at = this.offset;
      const view = this.view(56 + 20);
      view.setUint32(0, 0x06064b50, true);
      view.setBigUint64(4, 44n, true);
      view.setUint16(12, MADE_BY_UNIX, true);
      view.setUint16(14, 45, true);
      view.setUint32(16, 0, true);
      view.setUint32(20, 0, true);
      view.setBigUint64(24, BigInt(count), true);
      view.setBigUint64(32, BigInt(count), true);
      view.setBigUint64(40, BigInt(size), true);
      view.setBigUint64(48, BigInt(start), true);
      view.setUint32(56, 0x07064b50, true);
      view.setUint32(60, 0, true);
      view.setBigUint64(64, BigInt(at), true);
      view.setUint32(72, 1, true);
      this.putScratch(76);
    }
    const view = this.view(22);
    view.setUint32(0, 0x06054b50, true);
    view.setUint16(4, 0, true);
    view.setUint16(6, 0, true);
    view.setUint16(8, bigCount ? 0xffff : count, true);
    view.setUint16(10, bigCount ? 0xffff : count, true);
    view.setUint32(12, bigSize ? 0xffffffff : size, true);
    view.setUint32(16, bigStart ? 0xffffffff : start, true);
    view.setUint16(20, 0, true);
    this.putScratch(22);
  }

  // A record is built in the scratch buffer, zeroed, then copied out.
  private view(length: number): DataView {
    if (this.scratch.length < length) this.scratch = new Uint8Array(Math.max(length, 2 * this.scratch.length));
    this.scratch.fill(0, 0, length);
    return new DataView(this.scratch.buffer, 0, length);
  }

  private putScratch(length: number): void {
    this.put(this.scratch.subarray(0, length), false);
  }

  // `own`: the bytes look into a buffer of their own, so a whole chunk of them may go on as it is.
  private put(bytes: Uint8Array, own = true): void {
    this.offset += bytes.length;
    if (own && this.used === 0 && bytes.length >= this.chunk) {
      this.ready.push(bytes);
      return;
    }
    let at = 0;
    while (at < bytes.length) {
      const room = this.chunk - this.used;
      const part = Math.min(room, bytes.length - at);
      this.out.set(bytes.subarray(at, at + part), this.used);
      this.used += part;
      at += part;
      if (this.used === this.chunk) this.release();
    }
    if (this.used > 0 && this.nowHolding) {
      this.nowHolding();
      this.nowHolding = this.held = null;
    }
  }
}

/** The date and time as MS-DOS writes them (local time, two-second steps, 1980 to 2107). */
function dosTime(at: Date): { time: number; date: number } {
  const year = Math.min(2107, Math.max(1980, at.getFullYear()));
  if (year !== at.getFullYear()) return { time: 0, date: ((year - 1980) << 9) | (1 << 5) | 1 };
  return {
    time: (at.getHours() << 11) | (at.getMinutes() << 5) | (at.getSeconds() >> 1),
    date: ((year - 1980) << 9) | ((at.getMonth() + 1) << 5) | at.getDate(),
  };
}

// CRC-32 (as zip and gzip use it), eight bytes a step.
const TABLE = (() => {
  const table = new Int32Array(8 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  for (let n = 0; n < 256; n++) for (let t = 1; t < 8; t++) table[t * 256 + n] = (table[(t - 1) * 256 + n] >>> 8) ^ table[table[(t - 1) * 256 + n] & 0xff];
  return table;
})();

/** The CRC-32 of `bytes`, going on from `crc` (that of the bytes before). */
export function crc32(bytes: Uint8Array, crc = 0): number {
  const t = TABLE;
  let c = ~crc;
  let i = 0;
  const n = bytes.length;
  for (; i + 8 <= n; i += 8) {
    const a = (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)) ^ c;
    c =
      t[1792 + (a & 0xff)] ^
      t[1536 + ((a >>> 8) & 0xff)] ^
      t[1280 + ((a >>> 16) & 0xff)] ^
      t[1024 + (a >>> 24)] ^
      t[768 + bytes[i + 4]] ^
      t[512 + bytes[i + 5]] ^
      t[256 + bytes[i + 6]] ^
      t[bytes[i + 7]];
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}
