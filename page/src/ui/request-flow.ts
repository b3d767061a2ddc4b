// A request for files: a link that someone with only a browser opens to bring
// files to this computer. The browser serves what it chose as a share serves its
// files; this end asks for them as the receive page would and writes them
// through the host's incoming service into the folder the user chose. Nothing
// is written before the user accepts what is offered.
//
// The receiving end of the protocol lives with the receive page; the app uses
// the same one.

import { FileFailed, Interrupted, Receiver, type Partial as FilePartial } from '../receive/receiver';
import { joined, type FileSink } from '../receive/save';
import type { FileInfo } from '../sharing/frames';
import type { RequestCall, RequestListener } from '../sharing/quickshare';
import { cannotSave, DECLINED, OFFER_EXPIRED, OTHER_FILES_TAKEN, REQUEST_ENDED } from '../sharing/request-texts';
import type { Route } from '../signaling/peer';
import { countFiles } from './format';
import { paced } from './paced';
import { RETURN_GRACE_MINUTES } from './share';

export const RequestPhase = {
  STARTING: 'starting',
  WAITING: 'waiting',
  OFFERED: 'offered',
  RECEIVING: 'receiving',
  /** The sender was lost mid-transfer; the request waits for it to come back. */
  INTERRUPTED: 'interrupted',
  RECEIVED: 'received',
  DECLINED: 'declined',
  FAILED: 'failed',
} as const;
export type RequestPhase = (typeof RequestPhase)[keyof typeof RequestPhase];

export interface RequestView {
  phase: RequestPhase;
  link: string | null;
  /** What the sender offers, once it has. */
  files: FileInfo[];
  total: number;
  received: number;
  route: Route | null;
  error: string | null;
  /** Files written, and why the others were not. */
  saved: number;
  failures: string[];
}

export const OFFER_LIMIT_MS = 10 * 60_000;
export const RETURN_GRACE_MS = RETURN_GRACE_MINUTES * 60_000;
export const SENDER_NOT_BACK = `The sender did not come back within ${RETURN_GRACE_MINUTES} minutes.`;
export const receivedNotice = (n: number) => ({ title: 'Files Received', body: `${countFiles(n)} received` });
export const folderRefused = (folder: string, reason: string) => `Could not save into ${folder}: ${reason}`;

const PAINT_MS = 250;
/**
 * Nothing from the sender for this long while a file comes is a lost connection
 * (its browser may be behind a cut that no socket has noticed yet): the request
 * waits for it to come back rather than failing.
 */
export const SENDER_QUIET_MS = 30_000;
// The receiving end's own stall watch would fail the request: it is left to the one above.
const NO_STALL_LIMIT = { listMs: 15_000, stallMs: 24 * 60 * 60_000 };
const LOST = 'Connection lost';
/** Bytes a file gathers before they go to the host together. */
export const HOST_WRITE_BYTES = 1024 * 1024;

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface RequestDeps {
  invoke: Invoke;
  startRequest: (
    onlink: (link: string) => void,
    oncall: (call: RequestCall, key: CryptoKey) => void,
  ) => Promise<RequestListener>;
  notify: (title: string, body: string) => void;
  onchange: (view: RequestView) => void;
  /** Lets go of every session and the signaling connection once the request is over. */
  release?: () => void;
}

const BASE64 = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const PAD = 0x3d; // "="
const ascii = new TextDecoder('latin1');

/**
 * Bytes as base64, through a table into bytes and one decode: a megabyte in about
 * 10 ms, where btoa over a string built from the bytes takes 20 times as long.
 */
export function toBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = BASE64[n >> 18];
    out[o++] = BASE64[(n >> 12) & 63];
    out[o++] = BASE64[(n >> 6) & 63];
    out[o++] = BASE64[n & 63];
  }
  const left = bytes.length - i;
  if (left > 0) {
    const n = (bytes[i] << 16) | (left === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = BASE64[n >> 18];
    out[o++] = BASE64[(n >> 12) & 63];
    out[o++] = left === 2 ? BASE64[(n >> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  return ascii.decode(out);
}

/**
 * One file on its way into the host's folder: its partial file is made with its
 * first bytes, which go to the host a megabyte at a time.
 */
export class HostSink implements FileSink {
  private file: Promise<number> | null = null;
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;

  constructor(
    private readonly invoke: Invoke,
    private readonly request: number,
    private readonly info: FileInfo,
  ) {}

  async write(bytes: Uint8Array): Promise<void> {
    this.pending.push(bytes);
    this.pendingBytes += bytes.length;
    if (this.pendingBytes >= HOST_WRITE_BYTES) await this.flush();
  }

  async close(): Promise<void> {
    await this.flush();
    await this.invoke('incoming.finish', { file: await this.opened() });
  }

  async abort(): Promise<void> {
    this.pending = [];
    this.pendingBytes = 0;
    if (this.file) await this.invoke('incoming.discard', { file: await this.file.catch(() => -1) });
  }

  private opened(): Promise<number> {
    this.file ??= this.invoke<{ file: number }>('incoming.begin', {
      request: this.request,
      path: this.info.relativePath || this.info.name,
      size: this.info.size,
    }).then((answer) => answer.file);
    return this.file;
  }

  private async flush(): Promise<void> {
    const file = await this.opened();
    if (this.pendingBytes === 0) return;
    const data = toBase64(joined(this.pending, this.pendingBytes));
    this.pending = [];
    this.pendingBytes = 0;
    await this.invoke('incoming.write', { file, data });
  }
}

const sameFiles = (a: FileInfo[], b: FileInfo[]) =>
  a.length === b.length && a.every((file, i) => file.name === b[i].name && file.size === b[i].size && file.relativePath === b[i].relativePath);

interface Connection {
  call: RequestCall;
  receiver: Receiver;
}

export class IncomingRequest {
  private view: RequestView = {
    phase: RequestPhase.STARTING,
    link: null,
    files: [],
    total: 0,
    received: 0,
    route: null,
    error: null,
    saved: 0,
    failures: [],
  };
  private listener: RequestListener | null = null;
  private current: Connection | null = null;
  private hostRequest: number | null = null;
  private expiry: ReturnType<typeof setTimeout> | undefined;
  private grace: ReturnType<typeof setTimeout> | undefined;
  private comeBack: ((back: boolean) => void) | null = null;
  private over = false;
  private readonly progress = paced<number>(PAINT_MS, (received) => this.change({ received }));

  constructor(
    /** Where accepted files go; changeable until they are accepted. */
    public folder: string,
    private readonly deps: RequestDeps,
  ) {}

  get phase(): RequestPhase {
    return this.view.phase;
  }

  async start(): Promise<void> {
    try {
      this.listener = await this.deps.startRequest(
        (link) => this.change({ phase: RequestPhase.WAITING, link }),
        (call, key) => this.called(call, key),
      );
    } catch (error) {
      this.fail((error as Error)?.message || String(error));
    }
  }

  /** The user takes what is offered: it goes into the folder. */
  async accept(): Promise<void> {
    if (this.view.phase !== RequestPhase.OFFERED || !this.current) return;
    clearTimeout(this.expiry);
    this.change({ phase: RequestPhase.RECEIVING, received: 0 });
    try {
      this.hostRequest = (await this.deps.invoke<{ request: number }>('incoming.open', { folder: this.folder })).request;
    } catch (error) {
      const reason = (error as Error).message;
      this.current.receiver.refuse(cannotSave(reason));
      return this.fail(folderRefused(this.folder, reason));
    }
    await this.receiveAll();
  }

  /** The user refuses what is offered: the sender hears so, and nothing is written. */
  decline(text = DECLINED): Promise<void> {
    if (this.view.phase !== RequestPhase.OFFERED) return Promise.resolve();
    clearTimeout(this.expiry);
    this.change({ phase: RequestPhase.DECLINED, error: text });
    return this.finish((receiver) => receiver.refuse(text));
  }

  /** The user ends the request, whatever its state: what did not finish is removed. */
  end(): Promise<void> {
    if (this.over) return Promise.resolve();
    const receiving = this.view.phase === RequestPhase.RECEIVING || this.view.phase === RequestPhase.OFFERED;
    return this.finish((receiver) => (receiving ? receiver.refuse(REQUEST_ENDED) : undefined));
  }

  /** Revealed in the file manager, once files are in. */
  reveal(): Promise<unknown> {
    return this.hostRequest === null ? Promise.resolve() : this.deps.invoke('incoming.reveal', { request: this.hostRequest });
  }

  private change(patch: Partial<RequestView>): void {
    this.view = { ...this.view, ...patch };
    this.deps.onchange(this.view);
  }

  // Each caller proves the key by the list it sends; one sender at a time. A
  // sender that comes back after everything is in (its last "done" was lost with
  // its connection) is told so.
  private called(call: RequestCall, key: CryptoKey): void {
    const phase = this.view.phase;
    const welcome =
      !this.over && (phase === RequestPhase.WAITING || phase === RequestPhase.INTERRUPTED || phase === RequestPhase.RECEIVED);
    if (!welcome) return this.letGo(call);
    const receiver = new Receiver(call.channel, key, NO_STALL_LIMIT);
    // The sender keeps within a window of what the host wrote (see the send page).
    receiver.reportWritten = true;
    receiver.list().then(
      (files) => {
        if (this.over) return this.letGo(call);
        call.session.onclose = () => this.listener?.release(call.callerId);
        call.session.onlost = () => receiver.abort(new Error(LOST));
        const connection = { call, receiver };
        if (this.view.phase === RequestPhase.WAITING) return this.offered(connection, files);
        if (this.view.phase === RequestPhase.RECEIVED && sameFiles(files, this.view.files))
          return void receiver.allReceived().finally(() => this.letGo(call));
        if (this.view.phase === RequestPhase.INTERRUPTED && sameFiles(files, this.view.files)) return this.back(connection);
        receiver.refuse(OTHER_FILES_TAKEN);
        void receiver.flush().then(() => this.letGo(call));
      },
      () => this.letGo(call),
    );
  }

  private letGo(call: RequestCall): void {
    call.session.close();
    this.listener?.release(call.callerId);
  }

  private offered(connection: Connection, files: FileInfo[]): void {
    this.current = connection;
    // A sender that leaves before the user answers takes its offer with it.
    connection.receiver.onerror = () => {
      if (this.current !== connection || this.view.phase !== RequestPhase.OFFERED) return;
      clearTimeout(this.expiry);
      this.current = null;
      this.letGo(connection.call);
      this.change({ phase: RequestPhase.WAITING, files: [], total: 0, route: null });
    };
    this.expiry = setTimeout(() => void this.decline(OFFER_EXPIRED), OFFER_LIMIT_MS);
    this.change({
      phase: RequestPhase.OFFERED,
      files,
      total: files.reduce((sum, file) => sum + file.size, 0),
      route: connection.call.session.route ?? null,
    });
  }

  private back(connection: Connection): void {
    clearTimeout(this.grace);
    this.current = connection;
    this.change({ phase: RequestPhase.RECEIVING, route: connection.call.session.route ?? null });
    this.comeBack?.(true);
    this.comeBack = null;
  }

  // Files in order; over a new connection the one under way goes on from what the host has.
  private async receiveAll(): Promise<void> {
    const { files } = this.view;
    const sinks = new Map<number, HostSink>();
    const failures: string[] = [];
    let heard = Date.now();
    const quiet = setInterval(() => {
      if (this.view.phase === RequestPhase.RECEIVING && Date.now() - heard > SENDER_QUIET_MS)
        this.current?.receiver.abort(new Error(LOST));
    }, 1000);
    try {
      await this.receiveEach(files, sinks, failures, () => (heard = Date.now()));
    } finally {
      clearInterval(quiet);
    }
  }

  private async receiveEach(files: FileInfo[], sinks: Map<number, HostSink>, failures: string[], heard: () => void): Promise<void> {
    const { total } = this.view;
    const plan = files.map((info, index) => ({ index, info }));
    let planned: Receiver | null = null;
    let before = 0;
    for (let index = 0; index < files.length; index++) {
      const info = files[index];
      let partial: FilePartial | undefined;
      for (;;) {
        if (this.over || !this.current) return;
        // Each connection asks for the small files that come next ahead of their turn.
        if (planned !== this.current.receiver) {
          planned = this.current.receiver;
          planned.expect(plan);
        }
        const sink = sinks.get(index) ?? new HostSink(this.deps.invoke, this.hostRequest!, info);
        sinks.set(index, sink);
        try {
          heard();
          await this.current.receiver.download(index, info, sink, (got) => {
            heard();
            this.progress.push(before + got);
          }, partial);
          this.change({ saved: this.view.saved + 1 });
          break;
        } catch (error) {
          if (this.over) return;
          if (error instanceof Interrupted) {
            partial = error.partial ?? undefined;
            if (!(await this.senderBack())) return;
            continue;
          }
          if (error instanceof FileFailed) {
            failures.push(error.message);
            this.change({ failures: [...failures] });
            break;
          }
          return this.fail((error as Error).message);
        }
      }
      before += info.size;
    }
    this.progress.flush();
    await this.current?.receiver.flush();
    this.change({ phase: RequestPhase.RECEIVED, received: total });
    const { title, body } = receivedNotice(this.view.saved);
    this.deps.notify(title, body);
  }

  // Resolves true once the sender is back, false when it did not come in time or the request ended.
  private senderBack(): Promise<boolean> {
    this.progress.flush();
    // The lost connection is let go, so that the sender's next one is taken.
    if (this.current) this.letGo(this.current.call);
    this.current = null;
    this.change({ phase: RequestPhase.INTERRUPTED, route: null });
    return new Promise<boolean>((resolve) => {
      this.comeBack = resolve;
      this.grace = setTimeout(() => {
        this.comeBack = null;
        this.fail(SENDER_NOT_BACK);
        resolve(false);
      }, RETURN_GRACE_MS);
    });
  }

  private fail(text: string): void {
    if (this.over) return;
    this.change({ phase: RequestPhase.FAILED, error: text });
    void this.finish();
  }

  // Over: the sender told (`tell`), what did not finish removed, the listener gone.
  private async finish(tell?: (receiver: Receiver) => void): Promise<void> {
    if (this.over) return;
    this.over = true;
    clearTimeout(this.expiry);
    clearTimeout(this.grace);
    this.comeBack?.(false);
    this.comeBack = null;
    const connection = this.current;
    if (connection) {
      if (tell) tell(connection.receiver);
      await connection.receiver.flush();
      connection.call.session.close();
    }
    if (this.hostRequest !== null) await this.deps.invoke('incoming.close', { request: this.hostRequest }).catch(() => {});
    this.listener?.close();
    this.deps.release?.();
  }
}
