// The page's one signaling connection, opened and pumped by the host through the
// bridge, and the registry of the sessions that messages are dispatched to.

import { invoke, listen, type UnlistenFn } from '../host';
import { SIGNALING_URL } from '../settings';
import { parseRelayPacket, parseSignal, SignalType, type SignalMessage } from './catalogue';
import { HostFiles } from './host-files';

export const WS_CONNECTION_ID = 'main';

/** What the client calls on a registered session; every member is optional but the id. */
export interface RegisteredSession {
  sessionId: string;
  onmessage?: (message: SignalMessage) => void;
  onbinarydata?: (payload: Uint8Array, code: number) => void;
  onwsopen?: () => void;
  onwsrestart?: () => void;
  onwsclose?: () => void;
  close?: () => void;
  _onclose?: () => void;
}

// ---- module state ----

export let wsReady = false;
// Where the connection goes: set for each share, kept by its reconnects.
let signalingUrl = SIGNALING_URL;
let wsConnecting = false;
let isWsSupposedToClose = false;
let currentGen = -1;
const rtcSessions: RegisteredSession[] = [];
let wsUnlisteners: UnlistenFn[] = [];
// Stops the current connection's keep-alive; a close asked for here must not wait
// for the host's close event to silence it.
let stopCurrentKeepAlive = () => {};

const KEEP_ALIVE_MS = 5000;
const FIRST_KEEP_ALIVE_MS = 100;
const RECONNECT_MS = 1000;
// While a share waits for its recipient, the connection is retried with growing pauses:
// a server restart must not leave a link that nobody answers.
const RECONNECT_MAX_MS = 30_000;
let reconnectDelay = RECONNECT_MS;
let reconnectTimer: ReturnType<typeof setTimeout> | undefined;
const RECONNECT_POLL_MS = 50;
const RECONNECT_POLLS = 20;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const event = (prefix: string) => `${prefix}${WS_CONNECTION_ID}`;

export async function createWebSocket(): Promise<void> {
  console.log('[webrtc] createWebSocket called, wsReady:', wsReady, 'wsConnecting:', wsConnecting);
  if (wsReady && !isWsSupposedToClose) {
    console.log('[webrtc] WebSocket already open');
    return;
  }
  if (wsConnecting) {
    console.log('[webrtc] WebSocket already connecting, skipping');
    return;
  }
  wsConnecting = true;
  isWsSupposedToClose = false;

  for (const unlisten of wsUnlisteners) unlisten();
  wsUnlisteners = [];

  // The keep-alive of this subscription set: started by its open handler,
  // stopped by its close and error handlers, or when the set is replaced before
  // its close event came (a new share right after "Share More").
  let keepAlive: ReturnType<typeof setInterval> | undefined;
  let firstKeepAlive: ReturnType<typeof setTimeout> | undefined;
  const stopKeepAlive = () => {
    clearInterval(keepAlive);
    clearTimeout(firstKeepAlive);
    keepAlive = firstKeepAlive = undefined;
  };
  wsUnlisteners.push(stopKeepAlive);
  stopCurrentKeepAlive = stopKeepAlive;

  try {
    wsUnlisteners.push(
      await listen<number>(event('ws-open-'), (gen) => {
        console.log('[webrtc] WebSocket open! gen:', gen);
        currentGen = gen;
        wsReady = true;
        wsConnecting = false;
        reconnectDelay = RECONNECT_MS;
        stopKeepAlive();
        keepAlive = setInterval(() => void wsSend('.'), KEEP_ALIVE_MS);
        firstKeepAlive = setTimeout(() => void wsSend('.'), FIRST_KEEP_ALIVE_MS);
        for (const session of [...rtcSessions]) {
          console.log('[webrtc] Notifying session:', session.sessionId);
          session.onwsopen?.();
          session.onwsrestart?.();
        }
      }),
    );
    wsUnlisteners.push(
      await listen<[number, unknown]>(event('ws-message-'), ([gen, text]) => {
        if (gen !== currentGen) {
          console.log('[webrtc] Ignoring message from old gen:', gen, 'current:', currentGen);
          return;
        }
        console.log('[webrtc] ws-message received:', String(text).slice(0, 100));
        if (typeof text !== 'string') return;
        const message = parseSignal(text);
        if (!message) return;
        console.log('[webrtc] Parsed message, type:', message.type, 'targetId:', message.targetId);
        if (message.targetId === undefined) return;
        for (const session of [...rtcSessions]) {
          if (session.sessionId !== message.targetId) continue;
          console.log('[webrtc] Dispatching to session:', session.sessionId);
          session.onmessage?.(message);
        }
      }),
    );
    wsUnlisteners.push(
      await listen<[number, number[]]>(event('ws-binary-'), ([gen, bytes]) => {
        if (gen !== currentGen) return;
        const packet = parseRelayPacket(Uint8Array.from(bytes));
        if (!packet) return;
        if (packet.code !== SignalType.PEER_RELAY_DATA && packet.code !== SignalType.PACKET_BUDGET) return;
        for (const session of [...rtcSessions]) {
          if (session.sessionId === packet.recipientId) session.onbinarydata?.(packet.payload.slice(), packet.code);
        }
      }),
    );
    wsUnlisteners.push(
      await listen<number>(event('ws-close-'), (gen) => {
        if (gen !== currentGen) {
          console.log('[webrtc] Ignoring close from old gen:', gen, 'current:', currentGen);
          return;
        }
        console.warn('[webrtc] WebSocket closed gen:', gen);
        wsReady = false;
        wsConnecting = false;
        stopKeepAlive();
        if (!isWsSupposedToClose) scheduleReconnect();
        for (const session of [...rtcSessions]) session.onwsclose?.();
      }),
    );
    wsUnlisteners.push(
      await listen<[number, string]>(event('ws-error-'), ([gen, error]) => {
        if (gen !== currentGen) {
          console.log('[webrtc] Ignoring error from old gen:', gen);
          return;
        }
        console.error('[webrtc] WebSocket error:', error);
        wsReady = false;
        wsConnecting = false;
        stopKeepAlive();
      }),
    );

    console.log('[webrtc] Connecting through the host bridge to', signalingUrl);
    const gen = await invoke<number>('ws_connect', { id: WS_CONNECTION_ID, url: signalingUrl });
    console.log('[webrtc] WebSocket connected, gen:', gen);
  } catch (error) {
    console.error('[webrtc] WebSocket connection failed:', error);
    wsConnecting = false;
    throw error;
  }
}

// One reconnect after an unexpected close; while sessions are registered, more
// follow with doubling pauses until one succeeds or the connection is closed on request.
function scheduleReconnect(): void {
  clearTimeout(reconnectTimer);
  const delay = reconnectDelay;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = undefined;
    if (isWsSupposedToClose || wsReady) return;
    createWebSocket().catch(() => {
      if (isWsSupposedToClose || rtcSessions.length === 0) return;
      reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
      scheduleReconnect();
    });
  }, delay);
}

/** Sends a text frame now or drops it; may reconnect first. Never fails. */
export async function wsSend(text: string, retries = 2): Promise<void> {
  if (!wsReady) {
    console.log(
      '[webrtc] wsSend: wsReady=false, retries=',
      retries,
      'isWsSupposedToClose=',
      isWsSupposedToClose,
      'wsConnecting=',
      wsConnecting,
    );
    if (retries > 0 && !isWsSupposedToClose && !wsConnecting) {
      console.log('[webrtc] wsSend: attempting reconnect...');
      try {
        await createWebSocket();
      } catch (error) {
        console.error('[webrtc] wsSend reconnect failed:', error);
        wsConnecting = false;
        return;
      }
      for (let poll = 0; poll < RECONNECT_POLLS && !wsReady; poll++) await sleep(RECONNECT_POLL_MS);
      if (!wsReady) {
        console.error('[webrtc] wsSend: reconnect timed out');
        return;
      }
      console.log('[webrtc] wsSend: reconnected, retrying send');
      return wsSend(text, retries - 1);
    }
    console.warn('[webrtc] wsSend: cannot send - wsReady=false, retries=', retries);
    return;
  }
  console.log('[webrtc] wsSend:', text.slice(0, 80));
  try {
    await invoke('ws_send', { id: WS_CONNECTION_ID, message: text });
    console.log('[webrtc] wsSend success');
  } catch (error) {
    console.error('[webrtc] wsSend error:', error);
    if (retries > 0 && !isWsSupposedToClose) {
      console.log('[webrtc] wsSend failed, reconnecting and retrying...');
      wsReady = false;
      return wsSend(text, retries - 1);
    }
  }
}

/** Sends a relay packet while the connection is open; otherwise does nothing. */
export async function wsSendBinary(bytes: Uint8Array): Promise<void> {
  if (!wsReady) return;
  await invoke('ws_send_binary', { id: WS_CONNECTION_ID, data: Array.from(bytes) }).catch(() => {});
}

// ---- the inlet -----------------------------------------------------------
// Bulk frames (relay packets) leave through the host's inlet: this page's own
// WebSocket to the host on loopback, which hands them to the connection in order
// with the bridge's commands. Through the web channel each byte would travel as
// a JSON number. Where the inlet cannot open, frames go through ws_send_binary.

const INLET_OPEN_LIMIT_MS = 3000;
/** WebSocket.OPEN, without needing the global where there is none. */
export const SOCKET_OPEN = 1;
let inletSocket: WebSocket | null = null;
let inletOpening: Promise<WebSocket | null> | null = null;

const hostFiles = new WeakMap<WebSocket, HostFiles>();

/** The host's reading and sealing of chosen files, through this inlet. */
export const hostFilesOf = (inlet: WebSocket): HostFiles | undefined => hostFiles.get(inlet);

/** The open inlet for the signaling connection, opened on first use; null if it cannot open. */
export function openInlet(): Promise<WebSocket | null> {
  if (inletSocket?.readyState === SOCKET_OPEN) return Promise.resolve(inletSocket);
  inletOpening ??= (async () => {
    try {
      const { url } = await invoke<{ url: string }>('ws_inlet');
      const socket = new WebSocket(`${url}/${WS_CONNECTION_ID}`);
      socket.binaryType = 'arraybuffer';
      await new Promise<void>((resolve, reject) => {
        const limit = setTimeout(() => reject(new Error('timed out')), INLET_OPEN_LIMIT_MS);
        socket.onopen = () => {
          clearTimeout(limit);
          resolve();
        };
        socket.onclose = () => {
          clearTimeout(limit);
          reject(new Error('refused'));
        };
      });
      socket.onclose = () => {
        console.warn('[webrtc] The host inlet closed');
        if (inletSocket === socket) inletSocket = null;
      };
      inletSocket = socket;
      hostFiles.set(socket, new HostFiles(socket, invoke));
      return socket;
    } catch (error) {
      console.warn('[webrtc] The host inlet did not open; frames go through the bridge:', error);
      return null;
    } finally {
      inletOpening = null;
    }
  })();
  return inletOpening;
}

/**
 * The server for the share about to start. A connection open to another one is
 * closed first; the share's reconnects keep the server it started with.
 */
export async function useSignalingServer(url: string): Promise<void> {
  if (url === signalingUrl) return;
  signalingUrl = url;
  if (wsReady || wsConnecting) await closeWebSocket();
}

/** Closes the connection by request: no reconnect follows. */
export async function closeWebSocket(): Promise<void> {
  isWsSupposedToClose = true;
  clearTimeout(reconnectTimer);
  stopCurrentKeepAlive();
  reconnectDelay = RECONNECT_MS;
  await invoke('ws_close', { id: WS_CONNECTION_ID });
  wsReady = false;
  wsConnecting = false;
}

// ---- session registry ----

/** Registers a session under its id, closing an older one of the same id first. */
export function registerRtcSession<T extends RegisteredSession>(session: T): T {
  closeRtcSessionById(session.sessionId);
  session._onclose = () => removeRtcSession(session);
  rtcSessions.push(session);
  return session;
}

export function closeRtcSessionById(sessionId: string): void {
  const index = rtcSessions.findIndex((session) => session.sessionId === sessionId);
  if (index < 0) return;
  const [session] = rtcSessions.splice(index, 1);
  session.close?.();
}

export function removeRtcSession(session: RegisteredSession): void {
  const index = rtcSessions.indexOf(session);
  if (index >= 0) rtcSessions.splice(index, 1);
}

export function closeAllRtcSessions(): void {
  console.log('[webrtc] Closing all RTC sessions:', rtcSessions.length);
  for (const session of [...rtcSessions]) session.close?.();
  rtcSessions.length = 0;
}

/** The registered sessions, in order of registration (a copy). */
export function registeredSessions(): RegisteredSession[] {
  return [...rtcSessions];
}
