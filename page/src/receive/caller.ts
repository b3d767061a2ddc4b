// The calling side of a share, as the recipient's browser runs it: logs in on the
// signaling server, offers a data channel to the listener, and falls back to the
// relay when no direct path opens. Plain TypeScript over WebSocket and WebRTC.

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
import { PeerConnectionError } from '../signaling/peer';
import { RelayChannelBase, type TransferChannel } from '../signaling/relay-channel';

export const DATA_CHANNEL_LABEL = 'sendDataChannel';
const FALLBACK_AFTER_ANSWER_MS = 8200;
const RELAY_CHOSEN_DELAY_MS = 800;
const KEEP_ALIVE_MS = 5000;

export interface CallerOptions {
  signalingUrl: string;
  listenerId: string; // from the share link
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

export class Caller {
  readonly callerId: string;
  onchannel?: (channel: TransferChannel, path: 'direct' | 'relay') => void;
  onerror?: (error: Error) => void;

  private socket: WebSocket | null = null;
  private peerConnection: RTCPeerConnection | null = null;
  private dataChannel: RTCDataChannel | null = null;
  private relay: CallerRelayChannel | null = null;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private keepAlive: ReturnType<typeof setInterval> | undefined;
  private gaveUp = false; // a fallback request or connect failure went out
  private handedOver = false;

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
      socket.onerror = () => reject(new Error('Could not reach the signaling server'));
    });
    socket.onerror = null;
    socket.onmessage = (event) => this.onSocketMessage(event.data);
    socket.onclose = () => clearInterval(this.keepAlive);
    this.keepAlive = setInterval(() => this.sendText('.'), KEEP_ALIVE_MS);
    this.sendJson(loginMessage(this.callerId));

    const peerConnection = new RTCPeerConnection(ICE_CONFIG);
    this.peerConnection = peerConnection;
    const channel = peerConnection.createDataChannel(DATA_CHANNEL_LABEL);
    channel.binaryType = 'arraybuffer';
    this.dataChannel = channel;
    channel.onopen = () => this.handOver(channel as unknown as TransferChannel, 'direct');
    peerConnection.onicecandidate = (event) => {
      if (event.candidate && !this.options.preferRelay)
        this.sendJson(callerCandidateMessage(event.candidate.toJSON(), this.options.listenerId, this.callerId));
    };
    peerConnection.oniceconnectionstatechange = () => {
      if (peerConnection.iceConnectionState === 'failed') this.giveUpDirect(this.canFallback);
    };
    const offer = await peerConnection.createOffer();
    await peerConnection.setLocalDescription(offer);
    this.sendJson(offerMessage(offer, this.options.listenerId, this.callerId));
  }

  close(): void {
    for (const timer of this.timers) clearTimeout(timer);
    clearInterval(this.keepAlive);
    this.peerConnection?.close();
    if (this.socket?.readyState === WebSocket.OPEN) {
      this.sendJson(logoutMessage(this.callerId));
      this.socket.close();
    }
  }

  private canFallback = false;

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
      default:
        // Any other message from the server that is not a success is a failure.
        if (message.success !== true) this.onerror?.(new Error(message.msg ?? 'The signaling server refused'));
    }
  }

  private async onAnswer(message: SignalMessage): Promise<void> {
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
      this.sendJson(fallbackRequestMessage(this.options.listenerId, this.callerId));
    } else {
      this.sendJson(connectFailedMessage(this.callerId, this.options.listenerId));
      this.onerror?.(new PeerConnectionError());
    }
  }

  private onFallbackAccept(message: SignalMessage): void {
    if (message.success !== true || !message.callerId) {
      this.sendJson(connectFailedMessage(this.callerId, this.options.listenerId));
      this.onerror?.(new PeerConnectionError());
      return;
    }
    if (!this.socket || this.handedOver) return;
    this.relay = new CallerRelayChannel(this.socket, message.callerId, this.callerId);
    this.handOver(this.relay, 'relay');
  }

  private handOver(channel: TransferChannel, path: 'direct' | 'relay'): void {
    if (this.handedOver) return;
    this.handedOver = true;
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
