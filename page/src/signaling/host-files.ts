// The host reads the files the user chose (in the window's chooser or by a drop)
// itself, and seals relay packets of them, on the page's word through the inlet:
// the page's engine would otherwise read each file through its browser process and
// copy every byte five times on its way out. Messages and answers as the host
// defines them (big-endian numbers).

const READ = 0xfc;
const KEY = 0xfd;
const SEAL = 0xfe;

/** What the host knows a file by, and the file as the page has it. */
export interface HostFile {
  name: string;
  size: number;
  webkitRelativePath?: string;
  lastModified?: number;
  blob?: Blob;
}

/** A part of a sealed packet's plaintext: bytes, or a range of a file the host reads. */
export type SealPart = Uint8Array | { handle: number; offset: number; length: number };

/** Runs a host command (the bridge's invoke). */
export type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

const modifiedOf = (file: HostFile) => (file.blob instanceof File ? file.blob.lastModified : file.lastModified);

export class HostFiles {
  private nextRequest = 1;
  private nextKey = 1;
  private readonly answers = new Map<number, (sealed: boolean) => void>();
  private readonly reads = new Map<number, (bytes: Uint8Array | null) => void>();
  private readonly failed = new Set<number>();
  private readonly handles = new WeakMap<object, number | null>();
  private closed = false;

  constructor(
    private readonly socket: WebSocket,
    private readonly invoke: Invoke,
  ) {
    socket.addEventListener('message', (event) => this.answered(event.data));
    socket.addEventListener('close', () => {
      this.closed = true;
      for (const answer of this.answers.values()) answer(false);
      for (const read of this.reads.values()) read(null);
      this.answers.clear();
      this.reads.clear();
    });
  }

  /** Each file's handle where the host can read it, else null; asked once per file. */
  async find(files: HostFile[]): Promise<(number | null)[]> {
    const unknown = files.filter((file) => !this.handles.has(file) && typeof modifiedOf(file) === 'number');
    if (unknown.length > 0) {
      const asked = unknown.map((file) => ({ path: file.webkitRelativePath || file.name, size: file.size, modified: modifiedOf(file) }));
      const found = await this.invoke<(number | null)[]>('ws_find_files', { files: asked }).catch(() => []);
      unknown.forEach((file, at) => this.handles.set(file, typeof found[at] === 'number' ? found[at] : null));
    }
    return files.map((file) => this.handles.get(file) ?? null);
  }

  /** The handle `find` gave the file, if any. */
  handleOf(file: HostFile): number | null {
    return this.handles.get(file) ?? null;
  }

  get open(): boolean {
    return !this.closed && this.socket.readyState === 1;
  }

  /** Hands the host a key for seals; its id. */
  useKey(raw: Uint8Array): number {
    const id = this.nextKey++;
    this.sendKey(id, raw);
    return id;
  }

  /** The host lets go of a key. */
  forgetKey(id: number): void {
    if (this.open) this.sendKey(id, new Uint8Array(0));
  }

  // A key message: the key's id and its bytes (none: forget it). The copy is wiped once sent.
  private sendKey(id: number, raw: Uint8Array): void {
    const message = new Uint8Array(5 + raw.length);
    message[0] = KEY;
    new DataView(message.buffer).setUint32(1, id, false);
    message.set(raw, 5);
    this.socket.send(message);
    message.fill(0);
  }

  /**
   * Has the host seal `parts` as one relay packet with the header's `ids` (its 16
   * bytes after the code) and send it in turn with the page's packets. Returns the
   * request's number and, with `answer`, whether it left once the host says.
   */
  seal(ids: Uint8Array, key: number, parts: SealPart[], answer: boolean): { request: number; left?: Promise<boolean> } {
    const request = this.nextRequest++;
    let size = 1 + 16 + 4 + 4 + 1;
    for (const part of parts) size += part instanceof Uint8Array ? 5 + part.length : 17;
    const message = new Uint8Array(size);
    const view = new DataView(message.buffer);
    message[0] = SEAL;
    message.set(ids.subarray(0, 16), 1);
    view.setUint32(17, key, false);
    view.setUint32(21, request, false);
    message[25] = answer ? 1 : 0;
    let at = 26;
    for (const part of parts) {
      if (part instanceof Uint8Array) {
        message[at] = 0;
        view.setUint32(at + 1, part.length, false);
        message.set(part, at + 5);
        at += 5 + part.length;
      } else {
        message[at] = 1;
        view.setUint32(at + 1, part.handle, false);
        view.setBigUint64(at + 5, BigInt(part.offset), false);
        view.setUint32(at + 13, part.length, false);
        at += 17;
      }
    }
    if (!this.open) return { request, left: answer ? Promise.resolve(false) : undefined };
    const left = answer ? new Promise<boolean>((resolve) => this.answers.set(request, resolve)) : undefined;
    this.socket.send(message);
    return { request, left };
  }

  /** Whether any seal from `first` to `last` failed so far (forgotten once asked). */
  failedBetween(first: number, last: number): boolean {
    let any = false;
    for (const request of this.failed)
      if (request >= first && request <= last) {
        this.failed.delete(request);
        any = true;
      }
    return any;
  }

  /** The files' ranges, read by the host: each one's bytes, or undefined where it could not be read. */
  read(ranges: { handle: number; offset: number; length: number }[]): Promise<(Uint8Array | undefined)[]> {
    const request = this.nextRequest++;
    const message = new Uint8Array(5 + 16 * ranges.length);
    const view = new DataView(message.buffer);
    message[0] = READ;
    view.setUint32(1, request, false);
    ranges.forEach(({ handle, offset, length }, at) => {
      view.setUint32(5 + 16 * at, handle, false);
      view.setBigUint64(9 + 16 * at, BigInt(offset), false);
      view.setUint32(17 + 16 * at, length, false);
    });
    if (!this.open) return Promise.resolve(ranges.map(() => undefined));
    const reply = new Promise<Uint8Array | null>((resolve) => this.reads.set(request, resolve));
    this.socket.send(message);
    return reply.then((bytes) => {
      if (!bytes || bytes.length < 9 + ranges.length) return ranges.map(() => undefined);
      let at = 9 + ranges.length;
      return ranges.map(({ length }, index) => {
        if (bytes[9 + index] !== 1) return undefined;
        at += length;
        return bytes.subarray(at - length, at);
      });
    });
  }

  private answered(data: unknown): void {
    if (typeof data === 'string') {
      let answer: { sealed?: unknown; failed?: unknown };
      try {
        answer = JSON.parse(data);
      } catch {
        return;
      }
      const request = Number(answer.sealed ?? answer.failed);
      const sealed = answer.sealed !== undefined;
      const waiting = this.answers.get(request);
      if (waiting) {
        this.answers.delete(request);
        waiting(sealed);
      } else if (!sealed) this.failed.add(request);
      return;
    }
    if (!(data instanceof ArrayBuffer) || data.byteLength < 9) return;
    const bytes = new Uint8Array(data);
    if (bytes[0] !== READ) return;
    const request = new DataView(data).getUint32(1, false);
    const waiting = this.reads.get(request);
    this.reads.delete(request);
    waiting?.(bytes);
  }
}
