// The signaling messages, relay packets and ICE configuration. Plain TypeScript
// with no DOM or framework, shared by the desktop page and the receive page.

import { STUN_HOSTS } from '../settings';

export const SignalType = {
  LOGOUT: -1,
  LOGIN: 0,
  OFFER: 1,
  ANSWER: 2,
  CANDIDATE: 3,
  RELAY_DATA: 4,
  FALLBACK_REQUEST: 5,
  FALLBACK_ACCEPT: 6,
  CONNECT_FAILED: 7,
  REFUSED: 8,
  PEER_OFFER: 11,
  PEER_ANSWER: 12,
  PEER_CANDIDATE: 13,
  PEER_RELAY_DATA: 14,
  PEER_FALLBACK_REQUEST: 15,
  PEER_FALLBACK_ACCEPT: 16,
  PEER_CONNECT_FAILED: 17,
  PEER_REFUSED: 18,
  PEER_GONE: 19,
  PACKET_BUDGET: 99,
} as const;
export type SignalType = (typeof SignalType)[keyof typeof SignalType];

// ---- messages the listener sends (keys in their wire order) ----

export const loginMessage = (id: string) => ({ type: SignalType.LOGIN, id });

export const logoutMessage = (sessionId: string) => ({ type: SignalType.LOGOUT, sessionId });

export const answerMessage = (
  sessionId: string,
  answer: RTCSessionDescriptionInit,
  recipientId: string,
  currentUserCanFallback: boolean,
) => ({ type: SignalType.ANSWER, sessionId, answer, recipientId, currentUserCanFallback });

export const candidateMessage = (callerId: string, candidate: RTCIceCandidateInit, recipientId: string) => ({
  type: SignalType.CANDIDATE,
  callerId,
  candidate,
  recipientId,
});

/** `callerId` is the relay session id the server made, `recipientId` the caller's id. */
export const fallbackAcceptMessage = (callerId: string, recipientId: string) => ({
  type: SignalType.FALLBACK_ACCEPT,
  callerId,
  recipientId,
  success: true,
});

/** The listener turns a caller away: its share is already being served to someone else. */
export const REFUSED_BUSY = 'busy';
export const refusedMessage = (callerId: string, recipientId: string, reason: string) => ({
  type: SignalType.REFUSED,
  callerId,
  recipientId,
  reason,
});

// ---- messages a calling peer sends ----

export const offerMessage = (offer: RTCSessionDescriptionInit, recipientId: string, callerId: string) => ({
  type: SignalType.OFFER,
  offer,
  recipientId,
  callerId,
});

export const callerCandidateMessage = (candidate: RTCIceCandidateInit, recipientId: string, callerId: string) => ({
  type: SignalType.CANDIDATE,
  candidate,
  recipientId,
  callerId,
});

export const fallbackRequestMessage = (recipientId: string, callerId: string) => ({
  type: SignalType.FALLBACK_REQUEST,
  recipientId,
  callerId,
});

export const connectFailedMessage = (callerId: string, recipientId: string) => ({
  type: SignalType.CONNECT_FAILED,
  callerId,
  recipientId,
});

// ---- messages as they arrive ----

/** A delivered message: the fields of the message sent, its code raised by 10, and `targetId`. */
export interface SignalMessage {
  type: number;
  targetId?: string;
  callerId?: string;
  sessionId?: string;
  recipientId?: string;
  offer?: RTCSessionDescriptionInit;
  answer?: RTCSessionDescriptionInit;
  candidate?: RTCIceCandidateInit;
  currentUserCanFallback?: boolean;
  newRtcSessionId?: string;
  success?: boolean;
  msg?: string;
  /** PEER_GONE (from the server): the session that left; PEER_REFUSED: why. */
  peerId?: string;
  reason?: string;
}

/** The message a text frame holds, or null when it is not a JSON object. */
export function parseSignal(text: string): SignalMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as SignalMessage) : null;
}

// ---- relay packets: code, recipient id (8 bytes), sender id (8 bytes), payload ----

export const RELAY_HEADER_SIZE = 17;
const ID_SIZE = 8;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** A RELAY_DATA packet; ids shorter than 8 bytes leave their field zero-filled. */
export function buildRelayPacket(recipientId: string, senderId: string, payload: Uint8Array): Uint8Array<ArrayBuffer> {
  const packet = new Uint8Array(RELAY_HEADER_SIZE + payload.length);
  packet.set(payload, RELAY_HEADER_SIZE);
  return writeRelayHeader(packet, recipientId, senderId);
}

/** Writes a RELAY_DATA header into the first RELAY_HEADER_SIZE bytes of `packet`, whose payload follows. */
export function writeRelayHeader(packet: Uint8Array<ArrayBuffer>, recipientId: string, senderId: string): Uint8Array<ArrayBuffer> {
  packet.fill(0, 0, RELAY_HEADER_SIZE);
  packet[0] = SignalType.RELAY_DATA;
  packet.set(encoder.encode(recipientId).subarray(0, ID_SIZE), 1);
  packet.set(encoder.encode(senderId).subarray(0, ID_SIZE), 1 + ID_SIZE);
  return packet;
}

export interface RelayPacket {
  code: number; // signed
  recipientId: string; // bytes 1-8 as UTF-8 text
  payload: Uint8Array; // a view of bytes 17 to the end
}

/** The parts the page reads of a received packet, or null when it is shorter than its header. */
export function parseRelayPacket(bytes: Uint8Array): RelayPacket | null {
  if (bytes.length < RELAY_HEADER_SIZE) return null;
  return {
    code: (bytes[0] << 24) >> 24,
    recipientId: decoder.decode(bytes.subarray(1, 1 + ID_SIZE)),
    payload: bytes.subarray(RELAY_HEADER_SIZE),
  };
}

/** The budget of a PACKET_BUDGET payload: signed 32-bit big-endian; null when shorter than 4 bytes. */
export function readPacketBudget(payload: Uint8Array): number | null {
  if (payload.length < 4) return null;
  return new DataView(payload.buffer, payload.byteOffset, 4).getInt32(0, false);
}

// ---- ICE ----

export const ICE_CONFIG: RTCConfiguration = {
  iceServers: STUN_HOSTS.map((host) => ({ urls: `stun:${host}:19302` })),
};
