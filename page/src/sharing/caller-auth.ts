// Proof that a caller holds the share link's key. The share id is public (it
// stands in the link and goes to the server), so a caller's OFFER,
// FALLBACK_REQUEST and CONNECT_FAILED carry an HMAC under a key derived from the
// link's key; the sender acts on none that lacks a valid one.

import { SignalType } from '../signaling/catalogue';

const INFO = new TextEncoder().encode('ferryhold caller authentication v1');
const encoder = new TextEncoder();

/** The caller messages that must be authenticated, by their code as sent. */
export const AUTHENTICATED_CODES: ReadonlySet<number> = new Set([
  SignalType.OFFER,
  SignalType.FALLBACK_REQUEST,
  SignalType.CONNECT_FAILED,
]);

export interface CallerMessage {
  type: number;
  callerId?: string;
  offer?: RTCSessionDescriptionInit;
  auth?: string;
}

/** The HMAC-SHA-256 key for caller messages, derived (HKDF-SHA-256) from the share key's 32 bytes. */
export async function deriveAuthKey(shareKey: Uint8Array): Promise<CryptoKey> {
  const base = await crypto.subtle.importKey('raw', shareKey as BufferSource, 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: INFO },
    base,
    { name: 'HMAC', hash: 'SHA-256', length: 256 },
    false,
    ['sign', 'verify'],
  );
}

// What the MAC covers: the code as sent, the caller, the share, and the content
// that acts on the sender (the offer's description).
function covered(type: number, callerId: string, shareId: string, message: CallerMessage): Uint8Array<ArrayBuffer> {
  const content = message.offer ? `${message.offer.type ?? ''}\n${message.offer.sdp ?? ''}` : '';
  return encoder.encode(`${type}\n${callerId}\n${shareId}\n${content}`);
}

const toBase64Url = (bytes: Uint8Array) =>
  btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');

function fromBase64Url(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[A-Za-z0-9_-]{43}$/.test(text)) return null;
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

/** The message with its `auth` field, as the caller sends it to the share `shareId`. */
export async function authenticate<T extends CallerMessage & { callerId: string }>(
  key: CryptoKey,
  shareId: string,
  message: T,
): Promise<T & { auth: string }> {
  const mac = await crypto.subtle.sign('HMAC', key, covered(message.type, message.callerId, shareId, message));
  return { ...message, auth: toBase64Url(new Uint8Array(mac)) };
}

/**
 * Whether a delivered caller message (code raised by 10) carries a valid MAC for
 * this share. Anything malformed is simply not authentic.
 */
export async function isAuthentic(key: CryptoKey, shareId: string, delivered: CallerMessage): Promise<boolean> {
  const sentType = delivered.type - 10;
  if (!AUTHENTICATED_CODES.has(sentType) || typeof delivered.callerId !== 'string') return false;
  const mac = typeof delivered.auth === 'string' ? fromBase64Url(delivered.auth) : null;
  if (!mac) return false;
  try {
    return await crypto.subtle.verify('HMAC', key, mac, covered(sentType, delivered.callerId, shareId, delivered));
  } catch {
    return false;
  }
}
