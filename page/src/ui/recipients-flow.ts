// A share for anyone with the link as the window follows it: each recipient that
// proves the key gets a transfer of its own, a few at once and the rest in line;
// one recipient leaving or failing touches no other. Kept apart from the view so
// that it can be tested without a browser.

import { endedText, type ShareEnd } from '../sharing/limits';
import { CONNECTION_LOST, type FileTransfer, type SharedFile } from '../sharing/transfer';
import type { Route } from '../signaling/peer';
import { countFiles } from './format';
import { paced } from './paced';
import { RETURN_GRACE_MINUTES } from './share';

/**
 * Recipients served at once; the others wait in line. The page encrypts for all of
 * them on one thread, so more at once only split the same rate further (see
 * docs/benchmarks.md), while each waiting recipient costs only its idle link.
 */
export const RECIPIENTS_AT_ONCE = 4;
// A waiting recipient hears from the sender this often, well within its page's wait for the list.
export const WAIT_NOTE_MS = 5_000;
const PAINT_MS = 250;
const RETURN_GRACE_MS = RETURN_GRACE_MINUTES * 60_000;

export const RecipientState = {
  WAITING: 'waiting',
  CHOOSING: 'choosing',
  RECEIVING: 'receiving',
  /** Lost mid-transfer; its place goes to the next in line until it comes back. */
  INTERRUPTED: 'interrupted',
  DONE: 'done',
  FAILED: 'failed',
} as const;
export type RecipientState = (typeof RecipientState)[keyof typeof RecipientState];

export interface RecipientRow {
  /** 1, 2, 3… in the order they came. */
  number: number;
  state: RecipientState;
  route: Route | null;
  current: number;
  total: number;
  /** Others before it, while it waits. */
  ahead?: number;
  /** Why it failed; or, once done, which files could not be sent. */
  note?: string;
}

export type Recipient = Pick<
  FileTransfer,
  | 'onfilebegin'
  | 'onprogress'
  | 'onfilefinished'
  | 'onfilefailed'
  | 'onerror'
  | 'serveFiles'
  | 'cancel'
  | 'close'
  | 'route'
  | 'recipient'
  | 'waitInLine'
  | 'endShare'
>;

export interface RecipientsDeps {
  /** The rows as they are now: a new array on every change. */
  show(rows: RecipientRow[]): void;
  /** The share is over: how many received it all, and the limit that ended it, if one did. */
  over(downloads: number, end: ShareEnd | null): void;
  /** The share reached a limit: callers with the key are told so from now on. */
  refuse(end: ShareEnd): void;
  /** Each recipient's endpoint, as it arrives (the tests read what each carried). */
  track?(transfer: Recipient): void;
}

export const sentToText = (n: number) => (n === 0 ? 'Nobody received the files' : `Sent to ${n} recipient${n === 1 ? '' : 's'}`);
export const SHARE_ENDED_TITLE = 'Share Ended';

/** The line a row shows under its number. */
export function recipientLine(row: RecipientRow): string {
  switch (row.state) {
    case RecipientState.WAITING:
      return row.ahead ? `Waiting in line (${row.ahead} ahead)` : 'Waiting in line';
    case RecipientState.CHOOSING:
      return 'Choosing where to save';
    case RecipientState.RECEIVING:
      return 'Receiving';
    case RecipientState.INTERRUPTED:
      return 'Connection lost: waiting for it to come back';
    case RecipientState.DONE:
      return row.note ? `Received, except ${row.note}` : 'Received';
    case RecipientState.FAILED:
      return row.note ?? 'Failed';
  }
}

interface Entry {
  row: RecipientRow;
  token: string | undefined;
  transfer: Recipient | null;
  over: Set<number>;
  overBytes: number;
  fileIndex: number;
  // Every file before this position is over.
  overBelow: number;
  failures: string[];
  grace?: ReturnType<typeof setTimeout>;
}

const ACTIVE: ReadonlySet<RecipientState> = new Set([RecipientState.CHOOSING, RecipientState.RECEIVING]);

export class RecipientsShare {
  private readonly entries: Entry[] = [];
  // Recipients waiting for a place, first in line first.
  private line: Entry[] = [];
  private downloads = 0;
  private closing = false;
  private end: ShareEnd | null = null;
  private finished = false;
  private readonly total: number;
  private readonly paint = paced<null>(PAINT_MS, () => this.publish());
  private readonly notes = setInterval(() => this.tellLine(), WAIT_NOTE_MS);

  constructor(
    private readonly files: SharedFile[],
    private readonly deps: RecipientsDeps,
    private readonly downloadLimit?: number,
  ) {
    this.total = files.reduce((sum, file) => sum + file.size, 0);
  }

  /** A recipient that proved the key: a new one, or one that comes back over a new connection. */
  add(transfer: Recipient): void {
    if (this.closing) return void transfer.close();
    this.deps.track?.(transfer);
    const token = transfer.recipient;
    let entry = token === undefined ? undefined : this.entries.find((e) => e.token === token);
    if (entry && entry.row.state === RecipientState.DONE) {
      // It has everything: its page only asks again after a reload. Nothing is sent twice.
      transfer.close();
      return;
    }
    if (entry) {
      // The same recipient over a new connection: the old one is gone, whether or not it was noticed.
      const old = entry.transfer;
      entry.transfer = null;
      this.line = this.line.filter((e) => e !== entry);
      old?.close();
      clearTimeout(entry.grace);
      console.log('[App] Recipient', entry.row.number, 'is back');
    } else {
      entry = {
        row: { number: this.entries.length + 1, state: RecipientState.WAITING, route: null, current: 0, total: this.total },
        token,
        transfer: null,
        over: new Set(),
        overBytes: 0,
        fileIndex: 0,
        overBelow: 0,
        failures: [],
      };
      this.entries.push(entry);
    }
    entry.transfer = transfer;
    entry.row.route = transfer.route ?? null;
    this.watch(entry, transfer);
    // One that was already receiving goes before the others in line.
    if (entry.row.current > 0) this.line.unshift(entry);
    else this.line.push(entry);
    entry.row.state = RecipientState.WAITING;
    this.admit();
  }

  /** The share's time is up: nobody new is taken, and those in line are told; those receiving finish. */
  timeUp(end: ShareEnd): void {
    if (this.closing) return;
    this.endWith(end);
  }

  /** The user ends the share: every transfer is cancelled and everyone in line told so. */
  async stop(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    const running = this.entries.map((entry) => entry.transfer?.cancel());
    this.line = [];
    await Promise.allSettled(running);
    this.finish();
  }

  /** Lets go of every link without a word (the window has moved on). */
  close(): void {
    this.closing = true;
    for (const entry of this.entries) entry.transfer?.close();
    this.finish(false);
  }

  get rows(): RecipientRow[] {
    return this.entries.map((entry) => ({ ...entry.row }));
  }

  private active(): number {
    return this.entries.filter((entry) => ACTIVE.has(entry.row.state)).length;
  }

  // Places are given in line order while there are places, and never more than the
  // downloads the limit still allows, so that nobody starts one that cannot count.
  private admit(): void {
    while (this.line.length > 0 && !this.end && !this.closing) {
      const left = this.downloadLimit === undefined ? Infinity : this.downloadLimit - this.downloads;
      const active = this.active();
      if (active >= RECIPIENTS_AT_ONCE || active >= left) break;
      const entry = this.line.shift()!;
      entry.row.state = RecipientState.CHOOSING;
      entry.row.ahead = undefined;
      entry.transfer!.serveFiles(this.files);
    }
    this.tellLine();
    this.publish();
  }

  private tellLine(): void {
    this.line.forEach((entry, ahead) => {
      entry.row.ahead = ahead;
      entry.transfer?.waitInLine(ahead);
    });
  }

  private watch(entry: Entry, transfer: Recipient): void {
    const mine = () => entry.transfer === transfer;
    transfer.onfilebegin = (_info, index) => {
      if (!mine()) return;
      for (; entry.overBelow < index; entry.overBelow++) this.fileOver(entry, entry.overBelow);
      entry.fileIndex = index;
      entry.row.state = RecipientState.RECEIVING;
      this.paint.push(null);
    };
    transfer.onprogress = (now) => {
      if (!mine()) return;
      entry.row.current = entry.overBytes + now;
      this.paint.push(null);
    };
    transfer.onfilefinished = () => {
      if (mine()) this.fileOver(entry, entry.fileIndex);
    };
    transfer.onfilefailed = (_info, failure, index) => {
      if (!mine()) return;
      entry.failures.push(failure.message);
      this.fileOver(entry, index);
    };
    transfer.onerror = (failure) => {
      if (!mine() || this.closing) return;
      entry.transfer = null;
      const waiting = this.line.includes(entry);
      this.line = this.line.filter((e) => e !== entry);
      if (entry.row.state === RecipientState.DONE) return this.admit();
      if (failure?.message === CONNECTION_LOST && (entry.row.current > 0 || !waiting)) {
        console.warn('[App] Recipient', entry.row.number, 'lost; waiting', RETURN_GRACE_MINUTES, 'minutes for it');
        entry.row.state = RecipientState.INTERRUPTED;
        entry.grace = setTimeout(() => {
          if (entry.row.state !== RecipientState.INTERRUPTED) return;
          entry.row.state = RecipientState.FAILED;
          entry.row.note = `Did not come back within ${RETURN_GRACE_MINUTES} minutes`;
          this.admit();
          this.settleIfOver();
        }, RETURN_GRACE_MS);
      } else if (waiting && entry.row.current === 0) {
        // It left before its turn: nothing of it to show.
        this.entries.splice(this.entries.indexOf(entry), 1);
      } else {
        console.error('[App] Recipient', entry.row.number, 'failed:', failure?.message);
        entry.row.state = RecipientState.FAILED;
        entry.row.note = failure?.message || CONNECTION_LOST;
      }
      this.admit();
      this.settleIfOver();
    };
  }

  private fileOver(entry: Entry, index: number): void {
    if (entry.over.has(index)) return;
    entry.over.add(index);
    entry.overBytes += this.files[index]?.size ?? 0;
    entry.row.current = entry.overBytes;
    if (entry.over.size < this.files.length) return this.paint.push(null);
    this.paint.flush();
    entry.row.state = RecipientState.DONE;
    if (entry.failures.length > 0) entry.row.note = countFiles(entry.failures.length);
    this.downloads++;
    console.log('[App] Recipient', entry.row.number, 'has every file;', this.downloads, 'downloads');
    if (this.downloadLimit !== undefined && this.downloads >= this.downloadLimit) this.endWith({ downloads: this.downloadLimit });
    this.admit();
    this.settleIfOver();
  }

  // Nobody new is taken; those in line hear why. Those receiving (never more than the
  // downloads a count allows) finish.
  private endWith(end: ShareEnd): void {
    if (this.end) return;
    this.end = end;
    this.deps.refuse(end);
    for (const entry of this.line) void entry.transfer?.endShare(end);
    for (const entry of this.line) this.entries.splice(this.entries.indexOf(entry), 1);
    this.line = [];
    this.publish();
    this.settleIfOver();
  }

  private settleIfOver(): void {
    if (!this.end || this.closing || this.active() > 0) return;
    this.closing = true;
    for (const entry of this.entries) {
      clearTimeout(entry.grace);
      if (entry.row.state === RecipientState.INTERRUPTED) {
        entry.row.state = RecipientState.FAILED;
        entry.row.note = endedText(this.end);
      }
    }
    this.finish();
  }

  private finish(report = true): void {
    if (this.finished) return;
    this.finished = true;
    clearInterval(this.notes);
    for (const entry of this.entries) clearTimeout(entry.grace);
    this.paint.flush();
    this.publish();
    if (report) this.deps.over(this.downloads, this.end);
  }

  private publish(): void {
    this.deps.show(this.rows);
  }
}
