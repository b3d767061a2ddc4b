// The calling side of a share, as the recipient's browser runs it: logs in on the
// signaling server, offers a data channel to the listener, and falls back to the
// relay when no direct path opens. A browser without a usable WebRTC asks for the
// relay at once: it needs only the WebSocket. Plain TypeScript over WebSocket and WebRTC.

import {
  callerCandidateMessage,
  connectFailedMessage,
  fallbackRequestMessage,
  ICE_CONFIG,
  loginMessage,
  logoutMessage,
  offerMessage,
  parseRelayPacket,
  parseSignal,
  SignalType,
  type SignalMessage,
} from '../signaling/catalogue';
import { LinkWatch, REFUSED_FULL, REFUSED_UNAUTHENTICATED, type Route } from '../signaling/peer';
import { endedText, parseEndReason } from '../sharing/limits';
import { authenticate } from '../sharing/caller-auth';
import { RelayChannelBase, type TransferChannel } from '../signaling/relay-channel';
import {
  CONNECT_FAILED,
  LINK_MISMATCH,
  NO_RELAY_WITHOUT_WEBRTC,
  PEER_LOST,
  RELAY_FULL,
  SERVER_LOST,
  SERVER_REFUSED,
  SERVER_UNREACHABLE,
  SENDER_GONE,
  SHARE_BUSY,
  SHARE_ENDED,
  SHARE_FULL,
} from './texts';

export const DATA_CHANNEL_LABEL = 'sendDataChannel';
const FALLBACK_AFTER_ANSWER_MS = 8200;
const RELAY_CHOSEN_DELAY_MS = 800;
// An offer that reaches the sender's app just as its share closes is never answered;
// sent again, it meets the server's refusal, which says the share has ended.
const OFFER_REPEAT_MS = 5000;
const KEEP_ALIVE_MS = 5000;
// Without WebRTC the relay is the only way: a sender that does not take such a
// request (an older one) stays silent, and after this long the page says so.
const RELAY_ANSWER_MS = 10_000;
const CLOSE_GRACE_MS = 1000;

export interface CallerOptions {
  signalingUrl: string;
  listenerId: string; // from the share link
  authKey: CryptoKey; // derived from the link's key: the sender acts only on what it signs
  callerId?: string; // 8 characters; made at random when absent
  preferRelay?: boolean; // go through the relay from the start
}

export function randomCallerId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(4));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The relay seen from the caller: packets to the listener's relay id over the caller's own socket. */
export class CallerRelayChannel extends RelayChannelBase {
  constructor(
    private readonly socket: WebSocket,
    targetId: string,
    senderId: string,
  ) {
    super(targetId, senderId);
  }

  protected transmit(packet: Uint8Array<ArrayBuffer>): void {
    if (this.socket.readyState === WebSocket.OPEN) this.socket.send(packet);
  }

  writable(): boolean {
    return this.socket.readyState === WebSocket.OPEN;
  }
}

// Codes the server refuses when the id they are for is not connected.
const ADDRESSED_TO_SENDER = new Set<number>([SignalType.OFFER, SignalType.CANDIDATE, SignalType.FALLBACK_REQUEST]);

// The server refuses a message for the sender when nobody holds its id (the share
// is over); a relay request also when its relays are all taken.
function refusalText(message: SignalMessage): string {
  if (!ADDRESSED_TO_SENDER.has(message.type)) return SERVER_REFUSED;
  const absent = typeof message.msg === 'string' && message.msg.endsWith(' is not connected');
  return message.type === SignalType.FALLBACK_REQUEST && !absent ? RELAY_FULL : SHARE_ENDED;
}

// The sender's reason for turning this caller away, in the page's words.
function refusedText(reason: unknown): string {
  if (reason === REFUSED_UNAUTHENTICATED) return LINK_MISMATCH;
  if (reason === REFUSED_FULL) return SHARE_FULL;
  const ended = parseEndReason(reason);
  return ended ? endedText(ended) : SHARE_BUSY;
}

export class Caller {
  readonly callerId: string;
  onchannel?: (channel: TransferChannel, path: Route) => void;
  /** The connection could not be made. */
  onerror?: (error: Error) => void;
  /** After the channel was handed over: the path to the sender is gone. Once. */
  onlost?: (error: Error) => void;

  private socket: WebSocket | null = null;
  private peerConnection: RTCPeerConnection | null = null;
  private dataChannel: RTCDataChannel | null = null;
  private relay: CallerRelayChannel | null = null;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private keepAlive: ReturnType<typeof setInterval> | undefined;
  private gaveUp = false; // a fallback request or connect failure went out
  private handedOver = false;
  private answered = false;
  private path: Route | undefined;
  private closing = false;
  private lostReported = false;
  // Only the direct path has a peer connection to follow once handed over.
  private readonly watch = new LinkWatch(() => this.lose(new Error(PEER_LOST)));
  // Signed when connecting, so that they can leave at once when needed.
  private fallbackRequest: object | null = null;
  private connectFailed: object | null = null;
  // Candidates wait for the offer: the sender reads nothing of a caller before its offer.
  private offerSent = false;
  private pendingCandidates: object[] = [];

  constructor(private readonly options: CallerOptions) {
    this.callerId = options.callerId ?? randomCallerId();
  }

  /** Opens the signaling connection, logs in and sends the offer. */
  async connect(): Promise<void> {
    const socket = new WebSocket(this.options.signalingUrl);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    await new Promise<void>((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new Error(SERVER_UNREACHABLE));
    });
    socket.onerror = null;
    const { authKey, listenerId } = this.options;
    this.fallbackRequest = await authenticate(authKey, listenerId, fallbackRequestMessage(listenerId, this.callerId));
    this.connectFailed = await authenticate(authKey, listenerId, connectFailedMessage(this.callerId, listenerId));
    socket.onmessage = (event) => this.onSocketMessage(event.data);
    socket.onclose = () => {
      clearInterval(this.keepAlive);
      if (this.closing) return;
      // Once the data channel is open it no longer needs the server; the relay does.
      if (!this.handedOver) this.onerror?.(new Error(SERVER_LOST));
      else if (this.path === 'relay') this.lose(new Error(SERVER_LOST));
    };
    this.keepAlive = setInterval(() => this.sendText('.'), KEEP_ALIVE_MS);
    this.sendJson(loginMessage(this.callerId));

    let offer: RTCSessionDescriptionInit;
    try {
      offer = await this.openPeerConnection();
    } catch (error) {
      // No WebRTC in this browser (absent, or switched off): the relay needs none.
      console.warn('[caller] No peer connection in this browser; asking for the relay:', error);
      this.peerConnection?.close();
      this.peerConnection = null;
      this.dataChannel = null;
      return this.askForRelayOnly();
    }
    const message = await authenticate(authKey, listenerId, offerMessage(offer, listenerId, this.callerId));
    this.sendJson(message);
    this.offerSent = true;
    for (const candidate of this.pendingCandidates.splice(0)) this.sendJson(candidate);
    this.later(OFFER_REPEAT_MS, () => {
      if (!this.answered) this.sendJson(message);
    });
  }

  // The peer connection with its data channel, and the offer made for it; throws
  // where this browser has no usable WebRTC.
  private async openPeerConnection(): Promise<RTCSessionDescriptionInit> {
    const peerConnection = new RTCPeerConnection(ICE_CONFIG);
    this.peerConnection = peerConnection;
    const channel = peerConnection.createDataChannel(DATA_CHANNEL_LABEL);
    channel.binaryType = 'arraybuffer';
    this.dataChannel = channel;
    channel.onopen = () => this.handOver(channel as unknown as TransferChannel, 'direct');
    peerConnection.onicecandidate = (event) => {
      if (!event.candidate || this.options.preferRelay) return;
      const message = callerCandidateMessage(event.candidate.toJSON(), this.options.listenerId, this.callerId);
      if (this.offerSent) this.sendJson(message);
      else this.pendingCandidates.push(message);
    };
    peerConnection.oniceconnectionstatechange = () => {
      if (peerConnection.iceConnectionState === 'failed') this.giveUpDirect(this.canFallback);
    };
    peerConnection.onconnectionstatechange = () => {
      if (this.path === 'direct') this.watch.follow(peerConnection.connectionState);
    };
    const offer = await peerConnection.createOffer();
    await peerConnection.setLocalDescription(offer);
    return offer;
  }

  // The signed request alone, with no offer before it. Sent once more like an offer,
  // so that one lost as the share closed meets the server's refusal.
  private askForRelayOnly(): void {
    this.gaveUp = true;
    const request = this.fallbackRequest!;
    this.sendJson(request);
    this.later(OFFER_REPEAT_MS, () => this.sendJson(request));
    this.later(RELAY_ANSWER_MS, () => this.onerror?.(new Error(NO_RELAY_WITHOUT_WEBRTC)));
  }

  close(): void {
    this.closing = true;
    for (const timer of this.timers) clearTimeout(timer);
    this.watch.stop();
    clearInterval(this.keepAlive);
    this.closeLink();
    if (this.socket?.readyState === WebSocket.OPEN) {
      this.sendJson(logoutMessage(this.callerId));
      this.socket.close();
    }
  }

  private canFallback = false;

  // An open data channel is closed first: its closing procedure sends what is still
  // queued (a cancel) before the stream ends, where closing the peer connection at
  // once would drop it. The peer connection follows, at the latest after a second.
  private closeLink(): void {
    const pc = this.peerConnection;
    const channel = this.dataChannel;
    if (!pc) return;
    if (channel?.readyState !== 'open') return pc.close();
    const done = () => pc.close();
    channel.addEventListener('close', done);
    setTimeout(done, CLOSE_GRACE_MS);
    channel.close();
  }

  private onSocketMessage(data: unknown): void {
    if (data instanceof ArrayBuffer) {
      const packet = parseRelayPacket(new Uint8Array(data));
      if (packet && packet.recipientId === this.callerId) this.relay?.onbinarydata(packet.payload, packet.code);
      return;
    }
    if (typeof data !== 'string') return;
    const message = parseSignal(data);
    if (!message) return;
    switch (message.type) {
      case SignalType.PEER_ANSWER:
        return void this.onAnswer(message);
      case SignalType.PEER_CANDIDATE:
        if (!this.options.preferRelay && message.candidate)
          void this.peerConnection?.addIceCandidate(message.candidate).catch(() => {});
        return;
      case SignalType.PEER_FALLBACK_ACCEPT:
        return this.onFallbackAccept(message);
      case SignalType.PEER_REFUSED:
        return this.onerror?.(new Error(refusedText(message.reason)));
      case SignalType.PEER_GONE:
        if (this.path === 'relay') this.lose(new Error(SENDER_GONE));
        return;
      default:
        // Any other message from the server that is not a success is a failure. A message
        // for the sender that finds nobody means the share is over; the server's own text is not shown.
        if (message.success === true) return;
        if (this.handedOver) return;
        this.onerror?.(new Error(refusalText(message)));
    }
  }

  private lose(error: Error): void {
    if (this.closing || this.lostReported) return;
    this.lostReported = true;
    this.onlost?.(error);
    if (this.path === 'relay') this.relay?.end();
  }

  private async onAnswer(message: SignalMessage): Promise<void> {
    if (this.answered) return; // the answer to a repeated offer
    this.answered = true;
    this.canFallback = message.currentUserCanFallback === true;
    if (this.options.preferRelay) {
      this.later(RELAY_CHOSEN_DELAY_MS, () => this.giveUpDirect(this.canFallback));
      return;
    }
    if (message.answer) await this.peerConnection?.setRemoteDescription(message.answer).catch(() => {});
    this.later(FALLBACK_AFTER_ANSWER_MS, () => {
      if (this.dataChannel?.readyState !== 'open') this.giveUpDirect(this.canFallback);
    });
  }

  // The direct path is given up: ask for the relay, or report the connection failed.
  private giveUpDirect(canFallback: boolean): void {
    if (this.gaveUp || this.handedOver) return;
    this.gaveUp = true;
    if (canFallback) {
      if (this.fallbackRequest) this.sendJson(this.fallbackRequest);
    } else {
      if (this.connectFailed) this.sendJson(this.connectFailed);
      this.onerror?.(new Error(CONNECT_FAILED));
    }
  }

  private onFallbackAccept(message: SignalMessage): void {
    if (message.success !== true || !message.callerId) {
      if (this.connectFailed) this.sendJson(this.connectFailed);
      this.onerror?.(new Error(CONNECT_FAILED));
      return;
    }
    if (!this.socket || this.handedOver) return;
    this.relay = new CallerRelayChannel(this.socket, message.callerId, this.callerId);
    this.handOver(this.relay, 'relay');
  }

  private handOver(channel: TransferChannel, path: Route): void {
    if (this.handedOver) return;
    this.handedOver = true;
    this.path = path;
    for (const timer of this.timers) clearTimeout(timer);
    this.onchannel?.(channel, path);
  }

  private later(ms: number, action: () => void): void {
    this.timers.push(setTimeout(action, ms));
  }

  private sendText(text: string): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(text);
  }

  private sendJson(message: object): void {
    this.sendText(JSON.stringify(message));
  }
}
