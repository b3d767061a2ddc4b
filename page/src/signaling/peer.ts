// The listening session that answers a browser's offer, the session object of
// an established link, and the relay presented as a data channel.

import {
  answerMessage,
  candidateMessage,
  fallbackAcceptMessage,
  ICE_CONFIG,
  loginMessage,
  logoutMessage,
  REFUSED_BUSY,
  refusedMessage,
  SignalType,
  type SignalMessage,
} from './catalogue';
import * as client from './client';
import type { HostFiles } from './host-files';
import { RelayChannelBase, type TransferChannel } from './relay-channel';
import { isAuthentic } from '../sharing/caller-auth';

export type { TransferChannel } from './relay-channel';

/** Straight between the two ends, or through the server's relay. */
export type Route = 'direct' | 'relay';

export class PeerConnectionError extends Error {
  constructor() {
    super('Could not connect to remote peer');
    this.name = 'PeerConnectionError';
  }
}

interface CallerEntry {
  callerId: string;
  peerConnection: RTCPeerConnection;
  /** Gives up on a caller whose channel never opens. */
  limit?: ReturnType<typeof setTimeout>;
}

/** A caller has this long from its offer to an open channel or a relay. */
export const CALLER_LIMIT_MS = 30_000;
/** Callers under way at once; more wait until one is done or given up on. */
export const MAX_CALLERS = 4;
/** New callers a share takes: a burst of MAX_CALLERS, then this many a second. */
export const NEW_CALLERS_PER_SECOND = 1;
/**
 * A share with a passphrase checks caller messages only while fewer than this many
 * failed in a burst, then this many a second: each failure may be someone with the
 * link guessing the passphrase. Past that, caller messages are dropped unread.
 */
export const PASSPHRASE_GUESSES = { burst: 10, perSecond: 2 };
/** The caller whose message was not authentic is told so, a few times a second at most. */
export const REFUSED_UNAUTHENTICATED = 'unauthenticated';
/** A share for anyone with the link holds as many recipients as it can: try again later. */
export const REFUSED_FULL = 'full';
/**
 * Recipients a share for anyone with the link holds at once, serving or in line.
 * Each recipient on the relay holds an id on the app's connection to the server,
 * which allows 16; with MAX_CALLERS still connecting and the share's own id that
 * leaves room for 10.
 */
export const MAX_HELD_RECIPIENTS = 10;

/** Lets an event through at most `perSecond` times a second after a burst of `burst`. */
export class RateLimit {
  private tokens: number;
  private at = Date.now();

  constructor(
    private readonly burst: number,
    private readonly perSecond: number,
  ) {
    this.tokens = burst;
  }

  take(): boolean {
    if (!this.available()) return false;
    this.tokens -= 1;
    return true;
  }

  /** Whether take() would let an event through now; takes nothing. */
  available(): boolean {
    const now = Date.now();
    this.tokens = Math.min(this.burst, this.tokens + ((now - this.at) / 1000) * this.perSecond);
    this.at = now;
    return this.tokens >= 1;
  }
}

const send = (message: object) => void client.wsSend(JSON.stringify(message));

// A direct link whose ICE stays "disconnected" this long is taken as lost; a
// shorter outage (a few seconds of a dropped network) recovers by itself.
export const DISCONNECTED_LIMIT_MS = 10_000;

/** Follows a peer connection's state for either end: "failed" or "closed", or "disconnected" for too long, is lost. */
export class LinkWatch {
  private disconnected: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onlost: () => void) {}

  follow(state: RTCPeerConnectionState): void {
    if (state === 'failed' || state === 'closed') {
      this.stop();
      return this.onlost();
    }
    if (state === 'disconnected') {
      this.disconnected ??= setTimeout(() => this.onlost(), DISCONNECTED_LIMIT_MS);
      return;
    }
    this.stop();
  }

  stop(): void {
    clearTimeout(this.disconnected);
    this.disconnected = undefined;
  }
}

export class RtcSession implements client.RegisteredSession {
  closed = false;
  has_logged_in = false;
  /** Where this session's own messages go instead of the bridge: a relay's LOGIN, accept and LOGOUT keep their order with its packets. */
  sendText?: (text: string) => boolean;
  onbinarydata?: (payload: Uint8Array, code: number) => void;
  /** The link to the peer is gone: its peer connection failed, or the relay partner left. Once. */
  onlost?: () => void;
  onclose?: () => void;
  _onclose?: () => void;
  private lostReported = false;
  private readonly watch = new LinkWatch(() => this.lost());

  /** The way the files take: this session's peer connection, or the relay. */
  get route(): Route {
    return this.peerConnection ? 'direct' : 'relay';
  }

  /** The largest message the peer takes over its data channel (none on the relay). */
  get maxMessageSize(): number | undefined {
    return this.peerConnection?.sctp?.maxMessageSize;
  }

  constructor(
    public sessionId: string,
    public peerConnection: RTCPeerConnection | null,
  ) {
    const pc = peerConnection;
    if (!pc) return;
    const previous = pc.onconnectionstatechange;
    pc.onconnectionstatechange = (event) => {
      previous?.call(pc, event);
      this.watch.follow(pc.connectionState);
    };
  }

  private lost(): void {
    this.watch.stop();
    if (this.closed || this.lostReported) return;
    this.lostReported = true;
    this.onlost?.();
  }

  try_login(): void {
    if (this.closed || this.has_logged_in) return;
    this.signal(loginMessage(this.sessionId));
    this.has_logged_in = true;
  }

  /** A message of this session to the server, the same way its packets go. */
  signal(message: object): void {
    const text = JSON.stringify(message);
    if (!this.sendText?.(text)) void client.wsSend(text);
  }

  // A relay session: the server tells it when the other end has left.
  onmessage(message: SignalMessage): void {
    if (message.type === SignalType.PEER_GONE) this.lost();
  }

  // Relay packets in flight are lost with the socket, so the relay cannot go on;
  // the id is still logged in again on the next connection (onwsrestart).
  onwsclose(): void {
    if (this.peerConnection) return;
    this.has_logged_in = false;
    this.lost();
  }

  onwsrestart(): void {
    if (!this.peerConnection) this.try_login();
  }

  close(): void {
    this.closed = true;
    this.watch.stop();
    this.peerConnection?.close();
    if (client.wsReady && this.has_logged_in) this.signal(logoutMessage(this.sessionId));
    this._onclose?.();
    this.onclose?.();
  }
}

/**
 * The listener's end of a relay: packets leave through the host's inlet when it is
 * open (the session's LOGOUT then follows them the same way), else through the bridge.
 */
export class RelayChannel extends RelayChannelBase {
  readonly host: HostFiles | undefined;

  constructor(
    public readonly rtcSession: RtcSession,
    targetId: string,
    private readonly inlet: WebSocket | null = null,
  ) {
    super(targetId, rtcSession.sessionId);
    rtcSession.onbinarydata = (payload, code) => this.onbinarydata(payload, code);
    if (!inlet) return;
    this.host = client.hostFilesOf(inlet);
    rtcSession.sendText = (text) => {
      if (inlet.readyState !== client.SOCKET_OPEN) return false;
      inlet.send(text);
      return true;
    };
    // Packets in the inlet are lost with it: the relay cannot go on.
    inlet.addEventListener('close', this.inletClosed);
  }

  private readonly inletClosed = () => this.end();

  // The inlet outlives this relay (it serves the app's run): let go of it.
  override end(): void {
    this.inlet?.removeEventListener('close', this.inletClosed);
    super.end();
  }

  protected transmit(packet: Uint8Array<ArrayBuffer>): void {
    if (this.inlet) this.inlet.send(packet);
    else void client.wsSendBinary(packet);
  }

  writable(): boolean {
    return client.wsReady && (!this.inlet || this.inlet.readyState === client.SOCKET_OPEN);
  }

  override calculateBufferedAmount(): void {
    this.bufferedAmount = this.inlet?.bufferedAmount ?? 0;
  }
}

export class RtcListener implements client.RegisteredSession {
  callerIdPeerConnectionEntries: CallerEntry[] = [];
  closed = false;
  has_logged_in = false;
  private canFallback = false;
  // The caller whose channel was handed over: one share serves one recipient, and
  // everyone else is told so at once instead of waiting for an answer that never comes.
  private servedCaller: string | undefined;
  /** Every caller with the key gets a channel of its own, up to MAX_HELD_RECIPIENTS at once. */
  anyone = false;
  private readonly held = new Set<string>();
  // Set once the share reached its limit: callers with the key are told why.
  private endReason: string | undefined;

  onrtcsession?: (session: RtcSession, channel: TransferChannel, callerId: string) => void;
  onerror?: (error: Error) => void;
  oncandidate?: () => void;
  /** Every caller under way has been given up on: the share waits again. */
  oncallersgone?: () => void;
  onclose?: () => void;
  onmessage?: (message: SignalMessage) => void;
  onwsopen?: () => void;
  _onclose?: () => void;

  // Messages are handled one after another: a caller's candidates wait for its offer.
  private handling: Promise<void> = Promise.resolve();
  private readonly newCallers = new RateLimit(MAX_CALLERS, NEW_CALLERS_PER_SECOND);
  // Strangers' messages are dropped quietly: one log line (and one answer) per
  // caller id, and only a few a second whatever their number.
  private readonly strangerNotes = new RateLimit(5, 1);
  private readonly strangersNoted = new Set<string>();

  /** Failed checks a passphrase share allows (PASSPHRASE_GUESSES); none for a share without one. */
  private readonly guesses: RateLimit | null;

  /** `authKey` checks that callers hold the link's key (see caller-auth), and its passphrase with `passphrase`. */
  constructor(
    public sessionId: string,
    private readonly authKey: CryptoKey,
    { passphrase = false }: { passphrase?: boolean } = {},
  ) {
    this.guesses = passphrase ? new RateLimit(PASSPHRASE_GUESSES.burst, PASSPHRASE_GUESSES.perSecond) : null;
  }

  /** The caller's session ended before it proved itself: the share waits for the right one again. */
  release(callerId: string): void {
    if (this.servedCaller === callerId) this.servedCaller = undefined;
    this.held.delete(callerId);
  }

  /**
   * The share takes nobody more: callers with the key are refused with `reason`
   * ("ended:downloads:3"). The listener stays, so that a late caller learns why.
   */
  end(reason: string): void {
    this.endReason = reason;
    for (const entry of this.callerIdPeerConnectionEntries) {
      clearTimeout(entry.limit);
      entry.peerConnection.close();
    }
    this.callerIdPeerConnectionEntries = [];
  }

  // Why a caller with the key is turned away now, if it is.
  private refusal(callerId: string): string | undefined {
    if (this.endReason !== undefined) return this.endReason;
    if (this.anyone) return this.held.size >= MAX_HELD_RECIPIENTS && !this.held.has(callerId) ? REFUSED_FULL : undefined;
    return this.servedCaller !== undefined && this.servedCaller !== callerId ? REFUSED_BUSY : undefined;
  }

  private serve(callerId: string): void {
    if (this.anyone) this.held.add(callerId);
    else this.servedCaller = callerId;
  }

  private isServing(callerId: string): boolean {
    return this.servedCaller === callerId || this.held.has(callerId);
  }

  async listen(canFallback: boolean): Promise<void> {
    console.log('[RtcListener] listen() called');
    await this.waitForWebsocket();
    console.log('[RtcListener] WebSocket ready, calling _listen');
    this._listen(canFallback);
  }

  waitForWebsocket(): Promise<void> {
    console.log('[RtcListener] waitForWebsocket, wsReady:', client.wsReady);
    if (client.wsReady) {
      console.log('[RtcListener] WebSocket already open');
      return Promise.resolve();
    }
    console.log('[RtcListener] Waiting for WebSocket open event...');
    return new Promise((resolve) => {
      this.onwsopen = () => {
        console.log('[RtcListener] onwsopen fired!');
        resolve();
      };
    });
  }

  try_login(): void {
    if (this.closed || this.has_logged_in) return;
    send(loginMessage(this.sessionId));
    this.has_logged_in = true;
  }

  _listen(canFallback: boolean): void {
    if (this.closed) return;
    this.canFallback = canFallback;
    this.try_login();
    if (canFallback) void client.openInlet(); // ready before a caller asks for the relay
    console.log('[RtcListener] _listen started, waiting for messages...');
    this.onmessage = (message) => {
      this.handling = this.handling.then(() => this.handleMessage(message)).catch(() => {});
    };
  }

  onwsrestart(): void {
    console.log('[RtcListener] onwsrestart called');
    this.try_login();
  }

  onwsclose(): void {
    this.has_logged_in = false;
  }

  close(): void {
    this.closed = true;
    if (client.wsReady && this.has_logged_in) send(logoutMessage(this.sessionId));
    for (const entry of this.callerIdPeerConnectionEntries) {
      clearTimeout(entry.limit);
      entry.peerConnection.close();
    }
    this.callerIdPeerConnectionEntries = [];
    this._onclose?.();
    this.onclose?.();
  }

  private entry(callerId: string | undefined): CallerEntry | undefined {
    return this.callerIdPeerConnectionEntries.find((entry) => entry.callerId === callerId);
  }

  private async handleMessage(message: SignalMessage): Promise<void> {
    if (this.closed) return;
    const mustProve =
      message.type === SignalType.PEER_OFFER ||
      message.type === SignalType.PEER_FALLBACK_REQUEST ||
      message.type === SignalType.PEER_CONNECT_FAILED;
    // Nothing a caller says reaches a peer connection or the window before it has
    // shown that it holds the link's key.
    if (mustProve) {
      if (this.guesses && !this.guesses.available()) return;
      if (!(await isAuthentic(this.authKey, this.sessionId, message))) {
        this.guesses?.take();
        return this.stranger(message);
      }
    }
    if (this.closed) return;
    console.log('[RtcListener] onmessage received:', message.type, message.callerId);
    switch (message.type) {
      case SignalType.PEER_OFFER: {
        if (!message.offer || message.callerId === undefined) return;
        const callerId = message.callerId;
        console.log('[RtcListener] Got OFFER from:', callerId);
        const refusal = this.refusal(callerId);
        if (refusal) return this.refuse(callerId, refusal);
        let entry = this.entry(callerId);
        if (!entry) {
          if (this.callerIdPeerConnectionEntries.length >= MAX_CALLERS || !this.newCallers.take()) {
            console.warn('[RtcListener] Too many callers at once; ignoring the offer from', callerId);
            return;
          }
          entry = this.addCaller(callerId);
        }
        try {
          console.log('[RtcListener] Setting remote description...');
          await entry.peerConnection.setRemoteDescription(message.offer);
          console.log('[RtcListener] Creating answer...');
          const answer = await entry.peerConnection.createAnswer();
          await entry.peerConnection.setLocalDescription(answer);
          console.log('[RtcListener] Sending ANSWER to:', callerId);
          send(answerMessage(this.sessionId, answer, callerId, this.canFallback));
        } catch {
          // A malformed offer ends this message's handling; the caller's entry stays.
        }
        return;
      }
      case SignalType.PEER_CANDIDATE: {
        if (!message.candidate) return;
        const entry = this.entry(message.callerId);
        if (!entry) return;
        this.oncandidate?.();
        await entry.peerConnection.addIceCandidate(message.candidate).catch(() => {});
        return;
      }
      case SignalType.PEER_FALLBACK_REQUEST: {
        if (message.callerId === undefined || message.newRtcSessionId === undefined) return;
        const entry = this.entry(message.callerId);
        if (!entry) return this.relayOnly(message.callerId, message.newRtcSessionId);
        // Opened when the share began listening; awaited here so that every packet takes one way.
        const inlet = await client.openInlet();
        if (this.closed || !this.callerIdPeerConnectionEntries.includes(entry)) return;
        this.onDataChannel(entry, null, message.newRtcSessionId, inlet);
        return;
      }
      case SignalType.PEER_CONNECT_FAILED:
        this.onerror?.(new PeerConnectionError());
        return;
      default:
        return;
    }
  }

  // A caller without WebRTC asks for the relay with no offer before it. Its MAC has
  // proved the key; it counts against the same limits as an offer.
  private async relayOnly(callerId: string, relayId: string): Promise<void> {
    if (!this.canFallback || this.isServing(callerId)) return; // the second of a repeated request
    const refusal = this.refusal(callerId);
    if (refusal) return this.refuse(callerId, refusal);
    if (this.callerIdPeerConnectionEntries.length >= MAX_CALLERS || !this.newCallers.take()) {
      console.warn('[RtcListener] Too many callers at once; ignoring the relay request from', callerId);
      return;
    }
    console.log('[RtcListener] Relay asked for without an offer by:', callerId);
    const inlet = await client.openInlet();
    if (this.closed || this.isServing(callerId)) return;
    const late = this.refusal(callerId);
    if (late) this.refuse(callerId, late);
    else this.startRelay(callerId, relayId, inlet);
  }

  private stranger(message: SignalMessage): void {
    if (this.closed) return;
    const callerId = typeof message.callerId === 'string' ? message.callerId.slice(0, 64) : '?';
    // A visitor with a mistyped link (or a wrong passphrase) learns from its offer, or
    // its request for the relay where it has no WebRTC, why nothing happens.
    const answer =
      (message.type === SignalType.PEER_OFFER || message.type === SignalType.PEER_FALLBACK_REQUEST) &&
      typeof message.callerId === 'string';
    const note = `${answer ? 'offer' : 'other'} ${callerId}`;
    if (this.strangersNoted.has(note) || !this.strangerNotes.take()) return;
    if (this.strangersNoted.size >= 1000) this.strangersNoted.clear();
    this.strangersNoted.add(note);
    console.warn('[RtcListener] Ignoring a message from', callerId, ': it did not prove it holds the link\'s key');
    if (answer) send(refusedMessage(this.sessionId, callerId, REFUSED_UNAUTHENTICATED));
  }

  private refuse(callerId: string, reason: string): void {
    send(refusedMessage(this.sessionId, callerId, reason));
  }

  private addCaller(callerId: string): CallerEntry {
    const peerConnection = new RTCPeerConnection(ICE_CONFIG);
    const entry: CallerEntry = { callerId, peerConnection };
    entry.limit = setTimeout(() => this.giveUpOn(entry), CALLER_LIMIT_MS);
    peerConnection.onicecandidate = (event) => {
      if (!event.candidate) return;
      console.log('[RtcListener] Sending ICE candidate');
      send(candidateMessage(this.sessionId, event.candidate.toJSON(), callerId));
    };
    peerConnection.oniceconnectionstatechange = () => {
      console.log(
        '[RtcListener] ICE connection state:',
        peerConnection.iceConnectionState,
        '| connectionState:',
        peerConnection.connectionState,
        '| signalingState:',
        peerConnection.signalingState,
      );
    };
    peerConnection.onconnectionstatechange = () => {
      console.log('[RtcListener] Connection state changed to:', peerConnection.connectionState);
      if (peerConnection.connectionState === 'failed') {
        console.error('[RtcListener] Connection FAILED');
        this.onerror?.(new PeerConnectionError());
      }
    };
    peerConnection.ondatachannel = (event) => this.onDataChannel(entry, event.channel, undefined);
    this.callerIdPeerConnectionEntries.push(entry);
    return entry;
  }

  private giveUpOn(entry: CallerEntry): void {
    if (this.closed || !this.callerIdPeerConnectionEntries.includes(entry)) return;
    console.warn('[RtcListener] No channel from', entry.callerId, 'in time; giving up on it');
    entry.peerConnection.close();
    this.callerIdPeerConnectionEntries = this.callerIdPeerConnectionEntries.filter((e) => e !== entry);
    if (this.callerIdPeerConnectionEntries.length === 0 && this.servedCaller === undefined && this.held.size === 0)
      this.oncallersgone?.();
  }

  // Both paths: the caller's data channel, or the relay the caller asked for.
  private onDataChannel(
    entry: CallerEntry,
    channel: RTCDataChannel | null,
    relayId: string | undefined,
    inlet: WebSocket | null = null,
  ): void {
    console.log('[RtcListener] datachannel event fired!', channel ?? undefined, 'readyState:', channel?.readyState);
    clearTimeout(entry.limit);
    this.callerIdPeerConnectionEntries = this.callerIdPeerConnectionEntries.filter((e) => e !== entry);
    const refusal = this.refusal(entry.callerId);
    if (refusal) {
      entry.peerConnection.close();
      return this.refuse(entry.callerId, refusal);
    }

    if (channel) {
      channel.binaryType = 'arraybuffer';
      channel.onerror = (event) => {
        console.error('[RtcListener] datachannel error:', event);
        const error = (event as RTCErrorEvent).error;
        this.onerror?.(error ?? new Error('Data channel error'));
      };
      this.serve(entry.callerId);
      const handOver = () => {
        console.log('[RtcListener] datachannel is OPEN, passing to onrtcsession');
        const session = createRtcSession(this.sessionId + entry.callerId, entry.peerConnection);
        this.onrtcsession?.(session, channel as unknown as TransferChannel, entry.callerId);
      };
      if (channel.readyState === 'open') {
        handOver();
      } else {
        console.log('[RtcListener] waiting for datachannel to open...');
        channel.onopen = handOver;
      }
      return;
    }

    if (relayId === undefined) return;
    // The relay replaces the caller's peer connection; nobody else would ever close it.
    entry.peerConnection.close();
    this.startRelay(entry.callerId, relayId, inlet);
  }

  private startRelay(callerId: string, relayId: string, inlet: WebSocket | null): void {
    this.serve(callerId);
    const session = createRtcSession(relayId, null);
    // The channel first: it decides the way the session's messages and packets take.
    const relay = new RelayChannel(session, callerId, inlet);
    session.try_login();
    session.signal(fallbackAcceptMessage(relayId, callerId));
    this.onrtcsession?.(session, relay, callerId);
  }
}

export function createRtcListener(sessionId: string, authKey: CryptoKey, options: { passphrase?: boolean } = {}): RtcListener {
  return client.registerRtcSession(new RtcListener(sessionId, authKey, options));
}

export function createRtcSession(sessionId: string, peerConnection: RTCPeerConnection | null): RtcSession {
  return client.registerRtcSession(new RtcSession(sessionId, peerConnection));
}
