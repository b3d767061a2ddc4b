// One share's set-up (and a request's: a link that brings files here): a fresh
// listener and key, the link, and the endpoint on the first channel a peer opens; later ones (a recipient that comes
// back, or each new one of a share for anyone with the link) go to `onreturn`.

import { connectFailure, currentServer } from '../server';
import { closeAllRtcSessions, createWebSocket, useSignalingServer } from '../signaling/client';
import { CALLER_LIMIT_MS, createRtcListener, type RtcListener, type RtcSession } from '../signaling/peer';
import type { TransferChannel } from '../signaling/relay-channel';
import { deriveAuthKey } from './caller-auth';
import { normalisePassphrase, PASSPHRASE_FLAG, shareSecret } from './passphrase';
import { FileTransfer } from './transfer';

export const SIGNALING_UNREACHABLE = 'Connection timeout - signaling server unreachable';
const LISTEN_LIMIT_MS = 8000;

/** 8 lowercase hexadecimal digits. The id is public: it stands in the link and goes to the server. */
export function makeSessionId(): string {
  return Array.from({ length: 8 }, () => Math.floor(Math.random() * 16).toString(16)).join('');
}

/** The flag field tells the recipient's page whether to ask for a passphrase. */
export function shareLink(origin: string, key: string, sessionId: string, passphrase = false): string {
  return `${origin}/quick#${key},${sessionId},R${passphrase ? PASSPHRASE_FLAG : ''}`;
}

/** What the window changes of a share's listener while it runs. */
export type ShareListener = Pick<RtcListener, 'anyone' | 'end'>;

export interface ShareOptions {
  /** Asked of every recipient; with the link's key it makes the share's key. */
  passphrase?: string;
  /** Every recipient with the key is served, not only the first (changeable on the listener). */
  anyone?: boolean;
  /** The listener, once logged in. */
  onlistener?: (listener: ShareListener) => void;
}

/** A logged-in listener with its keys: what a share and a request of files both start from. */
interface Listening {
  listener: RtcListener;
  /** The transfer's key (from the link's key and the passphrase). */
  key: CryptoKey;
  /** Its bytes, for the host to seal files it reads itself. */
  secret: Uint8Array;
  /** The link's key, as its fragment carries it. */
  exported: string;
  sessionId: string;
  siteOrigin: string;
}

async function listen(passphrase: string): Promise<Listening> {
  if (!globalThis.crypto?.subtle) throw new Error('WebCrypto not available - requires secure context');
  let key: CryptoKey;
  let secret: Uint8Array<ArrayBuffer>;
  let exported: string;
  let authKey: CryptoKey;
  try {
    const linkKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    exported = (await crypto.subtle.exportKey('jwk', linkKey)).k!;
    secret = await shareSecret(new Uint8Array(await crypto.subtle.exportKey('raw', linkKey)), passphrase);
    key = await crypto.subtle.importKey('raw', secret, 'AES-GCM', false, ['encrypt', 'decrypt']);
    authKey = await deriveAuthKey(secret);
  } catch (error) {
    console.error('[quickshare] Crypto error:', error);
    throw error;
  }

  closeAllRtcSessions();
  // The server as set now; a later change applies to the next share.
  const server = await currentServer();
  await useSignalingServer(server.signalingUrl);
  const sessionId = makeSessionId();
  const listener = createRtcListener(sessionId, authKey, { passphrase: passphrase !== '' });
  console.log('[quickshare] Starting listen, sessionId:', sessionId);

  try {
    await createWebSocket();
  } catch (error) {
    console.error('[quickshare] WebSocket connect failed:', error);
    listener.close();
    // The host says why (certificate, name, refused, timed out): the window shows it.
    throw new Error(connectFailure(error) ?? SIGNALING_UNREACHABLE);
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
  return { listener, key, secret, exported, sessionId, siteOrigin: server.siteOrigin };
}

export async function startQuickShare(
  onlink: (link: string) => void,
  oncandidate?: (value: null) => void,
  oncallersgone?: () => void,
  onreturn?: (transfer: FileTransfer) => void,
  options: ShareOptions = {},
): Promise<FileTransfer> {
  const passphrase = normalisePassphrase(options.passphrase ?? '');
  const { listener, key, secret, exported, sessionId, siteOrigin } = await listen(passphrase);
  listener.anyone = options.anyone ?? false;

  options.onlistener?.(listener);
  onlink(shareLink(siteOrigin, exported, sessionId, passphrase !== ''));
  listener.oncandidate = () => oncandidate?.(null);
  listener.oncallersgone = () => oncallersgone?.();
  let served = false;
  return new Promise<FileTransfer>((resolve, reject) => {
    listener.onerror = reject;
    // The transfer is the share's once the caller's first message decrypts; a
    // caller that never sends one, or sends what the key does not open, loses its
    // link and the share waits for the right recipient again.
    listener.onrtcsession = (session, channel, callerId) => {
      const transfer = new FileTransfer(channel, key, session);
      transfer.hostKey = secret;
      const giveUp = () => {
        clearTimeout(limit);
        transfer.close();
        listener.release(callerId);
        oncallersgone?.();
      };
      const limit = setTimeout(giveUp, CALLER_LIMIT_MS);
      transfer.onerror = giveUp;
      transfer.onauthentic = () => {
        clearTimeout(limit);
        transfer.onerror = undefined;
        // Once this recipient's link is gone, the share takes a caller again: the
        // same recipient coming back over a new connection (or anyone with the key).
        session.onclose = () => listener.release(callerId);
        if (served) return onreturn ? onreturn(transfer) : transfer.close();
        served = true;
        resolve(transfer);
      };
    };
  });
}

/** A link for a browser that brings files to this computer: the same fragment, on the site's send page. */
export function requestLink(origin: string, key: string, sessionId: string): string {
  return `${origin}/send#${key},${sessionId},R`;
}

/** One browser's connection to a request, before it has shown that it holds the key. */
export interface RequestCall {
  session: RtcSession;
  channel: TransferChannel;
  callerId: string;
}

/** What the request's flow needs of its listener: callers end, and the request ends. */
export type RequestListener = Pick<RtcListener, 'release' | 'close'>;

/**
 * Listens for browsers that bring files: the link, then each caller's channel
 * with the key its messages are sealed with. One caller at a time; the flow
 * releases one that does not prove the key, or that is done.
 */
export async function startRequest(
  onlink: (link: string) => void,
  oncall: (call: RequestCall, key: CryptoKey) => void,
  oncandidate?: () => void,
): Promise<RequestListener> {
  const { listener, key, exported, sessionId, siteOrigin } = await listen('');
  listener.oncandidate = () => oncandidate?.();
  listener.onrtcsession = (session, channel, callerId) => oncall({ session, channel, callerId }, key);
  onlink(requestLink(siteOrigin, exported, sessionId));
  return listener;
}
