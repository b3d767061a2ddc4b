// One share's set-up: a fresh listener and key, the share link, and the
// endpoint on the first channel a peer opens.

import { SHARE_SITE_ORIGIN } from '../settings';
import { closeAllRtcSessions, createWebSocket } from '../signaling/client';
import { createRtcListener } from '../signaling/peer';
import { FileTransfer } from './transfer';

export const SIGNALING_UNREACHABLE = 'Connection timeout - signaling server unreachable';
const LISTEN_LIMIT_MS = 8000;

/** 8 lowercase hexadecimal digits. The id is public: it stands in the link and goes to the server. */
export function makeSessionId(): string {
  return Array.from({ length: 8 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
}

export function shareLink(origin: string, key: string, sessionId: string): string {
  return `${origin}/quick#${key},${sessionId},R`;
}

export async function startQuickShare(
  onlink: (link: string) => void,
  oncandidate?: (value: null) => void,
  oncallersgone?: () => void,
): Promise<FileTransfer> {
  closeAllRtcSessions();
  const sessionId = makeSessionId();
  const listener = createRtcListener(sessionId);
  console.log('[quickshare] Starting listen, sessionId:', sessionId);

  try {
    await createWebSocket();
  } catch (error) {
    console.error('[quickshare] WebSocket connect failed:', error);
    listener.close();
    throw new Error(SIGNALING_UNREACHABLE);
  }

  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    await Promise.race([
      listener.listen(true),
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(SIGNALING_UNREACHABLE)), LISTEN_LIMIT_MS);
      }),
    ]);
  } catch (error) {
    console.error('[quickshare] Listen failed:', error);
    listener.close();
    throw error;
  } finally {
    clearTimeout(timer);
  }
  console.log('[quickshare] WebSocket connected, logged in');

  if (!globalThis.crypto?.subtle) throw new Error('WebCrypto not available - requires secure context');
  let key: CryptoKey;
  let exported: string;
  try {
    console.log('[quickshare] Generating key...');
    key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    console.log('[quickshare] Key generated');
    const jwk = await crypto.subtle.exportKey('jwk', key);
    console.log('[quickshare] Key exported');
    exported = jwk.k!;
  } catch (error) {
    console.error('[quickshare] Crypto error:', error);
    throw error;
  }

  onlink(shareLink(SHARE_SITE_ORIGIN, exported, sessionId));
  listener.oncandidate = () => oncandidate?.(null);
  listener.oncallersgone = () => oncallersgone?.();
  return new Promise<FileTransfer>((resolve, reject) => {
    listener.onerror = reject;
    listener.onrtcsession = (session, channel) => resolve(new FileTransfer(channel, key, session));
  });
}
