import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RegisteredSession } from '../../page/src/signaling/client';
import { FakeHost } from './support/fake-host';

let host: FakeHost;
let client: typeof import('../../page/src/signaling/client');

beforeEach(async () => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  host = new FakeHost();
  vi.stubGlobal('window', { __FERRYHOLD__: host });
  vi.resetModules(); // the client keeps page-wide state: a fresh module per test
  client = await import('../../page/src/signaling/client');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function session(id: string, log: string[]): RegisteredSession {
  return {
    sessionId: id,
    onmessage: (m) => log.push(`${id} message ${m.type}`),
    onbinarydata: (payload, code) => log.push(`${id} binary ${code} ${[...payload]}`),
    onwsopen: () => log.push(`${id} open`),
    onwsrestart: () => log.push(`${id} restart`),
    onwsclose: () => log.push(`${id} close`),
    close: () => log.push(`${id} closed`),
  };
}

const packet = (code: number, id: string, payload: number[]) => {
  const bytes = new Uint8Array(17 + payload.length);
  bytes[0] = code & 0xff;
  bytes.set(new TextEncoder().encode(id), 1);
  bytes.set(payload, 17);
  return [...bytes];
};

describe('generation filter', () => {
  it('ignores every event but open before the first open, then only the current generation', async () => {
    const log: string[] = [];
    client.registerRtcSession(session('abcd1234', log));
    host.connect = 'silent';
    await client.createWebSocket();
    host.emit('ws-message-main', [0, '{"type":11,"targetId":"abcd1234"}']);
    host.emit('ws-binary-main', [0, packet(14, 'abcd1234', [1])]);
    host.emit('ws-close-main', 0);
    host.emit('ws-error-main', [0, 'x']);
    expect(log).toEqual([]);
    expect(client.wsReady).toBe(false);

    host.emit('ws-open-main', 3); // never filtered
    host.emit('ws-message-main', [2, '{"type":11,"targetId":"abcd1234"}']);
    host.emit('ws-message-main', [3, '{"type":13,"targetId":"abcd1234"}']);
    host.emit('ws-binary-main', [3, packet(14, 'abcd1234', [7, 8])]);
    host.emit('ws-binary-main', [3, packet(99, 'abcd1234', [0, 0, 1, 0])]);
    host.emit('ws-binary-main', [3, packet(4, 'abcd1234', [1])]); // not a code the page handles
    host.emit('ws-binary-main', [3, packet(14, 'nobody00', [1])]);
    expect(log).toEqual([
      'abcd1234 open',
      'abcd1234 restart',
      'abcd1234 message 13',
      'abcd1234 binary 14 7,8',
      'abcd1234 binary 99 0,0,1,0',
    ]);
    expect(client.wsReady).toBe(true);
  });

  it('dispatches by targetId to every matching session in registration order', async () => {
    const log: string[] = [];
    client.registerRtcSession(session('a', log));
    client.registerRtcSession(session('b', log));
    client.registerRtcSession({ ...session('a2', log), sessionId: 'a' });
    await client.createWebSocket();
    log.length = 0;
    host.emit('ws-message-main', [0, '{"type":15,"targetId":"a"}']);
    host.emit('ws-message-main', [0, '{"type":15}']);
    host.emit('ws-message-main', [0, 'not json']);
    // The third registration replaced the first 'a' (which was closed), so one handler runs.
    expect(log).toEqual(['a2 message 15']);
  });
});

describe('reconnect', () => {
  it('reconnects exactly once, 1000 ms after an unexpected close', async () => {
    const log: string[] = [];
    client.registerRtcSession(session('s', log));
    await client.createWebSocket();
    expect(host.count('ws_connect')).toBe(1);
    host.emit('ws-close-main', 0);
    expect(log).toContain('s close');
    expect(client.wsReady).toBe(false);
    await vi.advanceTimersByTimeAsync(999);
    expect(host.count('ws_connect')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.count('ws_connect')).toBe(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.count('ws_connect')).toBe(2);
  });

  it('while a session waits, retries a failing reconnect with doubling pauses until one opens', async () => {
    const log: string[] = [];
    client.registerRtcSession(session('s', log));
    await client.createWebSocket();
    host.connect = 'fail'; // the server is down
    host.emit('ws-close-main', 0);
    const at: number[] = [];
    const start = Date.now();
    const count = () => host.count('ws_connect');
    for (let seen = count(); at.length < 4; ) {
      await vi.advanceTimersByTimeAsync(100);
      if (count() > seen) {
        seen = count();
        at.push(Math.round((Date.now() - start) / 100) * 100);
      }
    }
    expect(at).toEqual([1000, 3000, 7000, 15000]);
    host.connect = 'open'; // back again: the next try opens and the session logs in again
    await vi.advanceTimersByTimeAsync(16_000);
    expect(client.wsReady).toBe(true);
    expect(log.filter((line) => line === 's restart')).toHaveLength(2);
    const tries = count();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count()).toBe(tries);
  });

  it('does not reconnect after closeWebSocket, and sessions stay registered', async () => {
    const log: string[] = [];
    client.registerRtcSession(session('s', log));
    await client.createWebSocket();
    await client.closeWebSocket();
    host.emit('ws-close-main', 0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.count('ws_connect')).toBe(1);
    expect(client.registeredSessions().map((s) => s.sessionId)).toEqual(['s']);
    expect(log.includes('s closed')).toBe(false);
  });

  it('keeps the connection alive with "." 100 ms after open and every 5000 ms', async () => {
    await client.createWebSocket();
    await vi.advanceTimersByTimeAsync(100);
    expect(host.sent()).toEqual(['.']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.sent()).toEqual(['.', '.', '.']);
    host.emit('ws-close-main', 0);
    host.connect = 'silent';
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.sent()).toEqual(['.', '.', '.']);
  });

  it('stops the keep-alive when asked to close, whether or not a close event follows', async () => {
    await client.createWebSocket();
    await client.closeWebSocket();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.sent()).toEqual([]);
    // Not even an attempt: a timer left running logs after its owner is gone.
    const attempts = vi.mocked(console.warn).mock.calls.filter(([text]) => String(text).includes('wsSend'));
    expect(attempts).toEqual([]);
  });

  it('keeps one keep-alive when a share reconnects before the old close event arrives', async () => {
    await client.createWebSocket();
    for (let share = 0; share < 10; share++) {
      void client.closeWebSocket(); // "Share More": its close event comes later, or never
      await client.createWebSocket();
    }
    const before = host.sent().length;
    await vi.advanceTimersByTimeAsync(50_000);
    expect(host.sent().length - before).toBe(1 + 10); // the first 100 ms one, then one per 5 s
  });
});

describe('wsSend', () => {
  it('reconnects and resends when the connection is down', async () => {
    await client.wsSend('hello');
    expect(host.count('ws_connect')).toBe(1);
    expect(host.sent()).toEqual(['hello']);
  });

  it('drops a second message while the first is reconnecting', async () => {
    host.connect = 'silent';
    const first = client.wsSend('first');
    await client.wsSend('second');
    expect(console.warn).toHaveBeenCalledWith('[webrtc] wsSend: cannot send - wsReady=false, retries=', 2);
    host.emit('ws-open-main', 0);
    await vi.advanceTimersByTimeAsync(50);
    await first;
    expect(host.sent()).toEqual(['first']);
  });

  it('drops the message with retries 0 while down', async () => {
    await client.wsSend('nope', 0);
    expect(host.count('ws_connect')).toBe(0);
    expect(host.sent()).toEqual([]);
  });

  it('gives up when the reconnect does not open within 20 x 50 ms', async () => {
    host.connect = 'silent';
    const sending = client.wsSend('late');
    await vi.advanceTimersByTimeAsync(1000);
    await sending;
    expect(console.error).toHaveBeenCalledWith('[webrtc] wsSend: reconnect timed out');
    expect(host.sent()).toEqual([]);
  });

  it('after a failed ws_send marks the connection down and sends again', async () => {
    await client.createWebSocket();
    host.failSends = 1;
    await client.wsSend('again');
    expect(host.sent()).toEqual(['again', 'again']);
    expect(host.count('ws_connect')).toBe(2);
  });

  it('sends relay packets only while open, as arrays of byte values', async () => {
    await client.wsSendBinary(Uint8Array.of(1, 2));
    expect(host.count('ws_send_binary')).toBe(0);
    await client.createWebSocket();
    await client.wsSendBinary(Uint8Array.of(1, 255));
    expect(host.calls.at(-1)).toEqual(['ws_send_binary', { id: 'main', data: [1, 255] }]);
  });
});

describe('session registry', () => {
  it('replaces a session of the same id, and closes all in order', () => {
    const log: string[] = [];
    const first = client.registerRtcSession(session('x', log));
    client.registerRtcSession(session('y', log));
    client.registerRtcSession({ ...session('x2', log), sessionId: 'x' });
    expect(log).toEqual(['x closed']);
    expect(client.registeredSessions().map((s) => s.sessionId)).toEqual(['y', 'x']);
    first._onclose?.(); // a closed session's hook does not remove its successor
    expect(client.registeredSessions()).toHaveLength(2);
    client.closeAllRtcSessions();
    expect(log).toEqual(['x closed', 'y closed', 'x2 closed']);
    expect(client.registeredSessions()).toEqual([]);
  });
});
