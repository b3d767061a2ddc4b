// The relay presented as a channel: each payload is one relay packet, paced by
// the packet budget the server grants. The two ends differ only in how a packet
// leaves: through the host's bridge (the app) or the browser's own socket.

import { headroomOf } from '../sharing/envelope';
import type { HostFiles } from './host-files';
import { buildRelayPacket, readPacketBudget, RELAY_HEADER_SIZE, SignalType, writeRelayHeader } from './catalogue';

/** What the transfer endpoint uses of either kind of channel. */
export interface TransferChannel {
  readyState: string;
  binaryType: string;
  bufferedAmount: number;
  /**
   * Free bytes a payload may have before it in its buffer (see `seal`), for the
   * channel to write its header into instead of copying the payload.
   */
  readonly headroom?: number;
  dataPacketBudget?: number;
  calculateBufferedAmount?: () => void;
  writable?: () => boolean;
  /** Resolves at the relay's next grant of budget (or when it ends). */
  budgetGranted?: () => Promise<void>;
  /** The host's reading and sealing of chosen files, where packets leave through it. */
  readonly host?: HostFiles;
  /** The 16 bytes of ids in this relay's packet headers. */
  relayIds?(): Uint8Array;
  /** Sends `data`, copied before this returns: its buffer is the caller's again. */
  send(data: unknown): void;
  addEventListener(type: string, listener: (event: { data: unknown }) => void): void;
  onclose?: ((event: unknown) => void) | null;
  onerror?: ((event: unknown) => void) | null;
}

/** Resolves once what was handed to the channel has left it, or the channel closed, or at `until` (a Date.now() time). */
export async function drained(channel: TransferChannel, until: number): Promise<void> {
  channel.calculateBufferedAmount?.();
  while (channel.bufferedAmount > 0 && channel.readyState === 'open' && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    channel.calculateBufferedAmount?.();
  }
}

export abstract class RelayChannelBase implements TransferChannel {
  readonly binaryType = 'arraybuffer';
  readonly readyState = 'open';
  bufferedAmount = 0;
  readonly headroom = RELAY_HEADER_SIZE;
  dataPacketBudget = Number.MAX_SAFE_INTEGER;
  // Called when the other end has left the server or this end's socket closed.
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null; // never called
  private ended = false;
  private budgetWaiters: (() => void)[] = [];
  private readonly messageListeners: ((event: { data: unknown }) => void)[] = [];

  constructor(
    readonly targetId: string,
    readonly senderId: string,
  ) {}

  protected abstract transmit(packet: Uint8Array<ArrayBuffer>): void;
  /** Whether a packet handed over now leaves: this end's socket is open. */
  abstract writable(): boolean;

  send(data: unknown): void {
    if (this.dataPacketBudget < 0) return;
    if (!(data instanceof Uint8Array)) return;
    this.calculateBufferedAmount();
    this.transmit(this._constructPacket(data));
  }

  /** The relay is over: the other end left, or this end lost its socket. Reported once. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.wakeBudgetWaiters();
    this.onclose?.({});
  }

  // A payload sealed with this channel's headroom takes its header in place; any other is copied behind one.
  _constructPacket(payload: Uint8Array): Uint8Array<ArrayBuffer> {
    if (headroomOf(payload) === this.headroom)
      return writeRelayHeader(new Uint8Array(payload.buffer as ArrayBuffer), this.targetId, this.senderId);
    return buildRelayPacket(this.targetId, this.senderId, payload);
  }

  addEventListener(type: string, listener: (event: { data: unknown }) => void): void {
    if (type === 'message') this.messageListeners.push(listener);
  }

  onbinarydata(payload: Uint8Array, code: number): void {
    if (code === SignalType.PACKET_BUDGET) {
      const budget = readPacketBudget(payload);
      if (budget !== null) this.dataPacketBudget = budget;
      this.wakeBudgetWaiters();
      return;
    }
    for (const listener of [...this.messageListeners]) listener({ data: payload });
  }

  setPacketBudget(n: number): void {
    this.dataPacketBudget = n;
    this.wakeBudgetWaiters();
  }

  budgetGranted(): Promise<void> {
    if (this.ended) return Promise.resolve();
    return new Promise((resolve) => this.budgetWaiters.push(resolve));
  }

  private wakeBudgetWaiters(): void {
    const waiters = this.budgetWaiters;
    this.budgetWaiters = [];
    for (const wake of waiters) wake();
  }

  calculateBufferedAmount(): void {
    this.bufferedAmount = 0;
  }

  relayIds(): Uint8Array {
    return writeRelayHeader(new Uint8Array(RELAY_HEADER_SIZE), this.targetId, this.senderId).subarray(1);
  }
}
