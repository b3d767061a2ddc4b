import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from './support/fake-host';

let host: FakeHost;
let share: typeof import('../../page/src/sharing/quickshare');
let client: typeof import('../../page/src/signaling/client');
const logged: unknown[][] = [];

beforeEach(async () => {
  logged.length = 0;
  for (const level of ['log', 'warn', 'error'] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logged.push(args));
  host = new FakeHost();
  vi.stubGlobal('window', { __FERRYHOLD__: host });
  vi.resetModules();
  share = await import('../../page/src/sharing/quickshare');
  client = await import('../../page/src/signaling/client');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('startQuickShare', () => {
  it('reports a link with the origin, a 43-character key, the 8-hex id and R', async () => {
    const links: string[] = [];
    void share.startQuickShare((link) => links.push(link));
    await vi.waitFor(() => expect(links).toHaveLength(1));
    const [link] = links;
    const match = link.match(/^(.*)\/quick#([A-Za-z0-9_-]{43}),([0-9a-f]{8}),R$/);
    expect(match === null).toBe(false);
    expect(link.length).toBe(match![1].length + 61);
    expect(host.sent()).toContain(JSON.stringify({ type: 0, id: match![3] }));
    // No log line carries the key.
    expect(JSON.stringify(logged).includes(match![2])).toBe(false);
  });

  it('makes session ids of 8 lowercase hexadecimal digits', () => {
    for (let i = 0; i < 200; i++) expect(share.makeSessionId()).toMatch(/^[0-9a-f]{8}$/);
  });

  it('fails with the unreachable text, no link and no listener when the server cannot be reached', async () => {
    host.connect = 'fail';
    const links: string[] = [];
    await expect(share.startQuickShare((link) => links.push(link))).rejects.toThrow(
      'Connection timeout - signaling server unreachable',
    );
    expect(links).toEqual([]);
    expect(client.registeredSessions()).toEqual([]);
  });

  it('fails with the same text when listening does not complete within 8 s', async () => {
    vi.useFakeTimers();
    host.connect = 'silent';
    const result = share.startQuickShare(() => {}).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await result).toBe('Connection timeout - signaling server unreachable');
    expect(client.registeredSessions()).toEqual([]);
  });

  it('resolves with the first channel only and passes candidates on', async () => {
    const candidates: unknown[] = [];
    const links: string[] = [];
    const pending = share.startQuickShare((link) => links.push(link), (value) => candidates.push(value));
    await vi.waitFor(() => expect(links).toHaveLength(1));
    const [listener] = client.registeredSessions() as import('../../page/src/signaling/peer').RtcListener[];
    listener.oncandidate!();
    const channel = { readyState: 'open', addEventListener() {}, send() {} } as never;
    listener.onrtcsession!({} as never, channel);
    listener.onrtcsession!({} as never, { ...(channel as object) } as never);
    listener.onerror!(new Error('late'));
    const transfer = await pending;
    expect(transfer.channel).toBe(channel);
    expect(candidates).toEqual([null]);
  });

  it('rejects with the listener error after the link', async () => {
    const links: string[] = [];
    const pending = share.startQuickShare((link) => links.push(link));
    await vi.waitFor(() => expect(links).toHaveLength(1));
    const [listener] = client.registeredSessions() as import('../../page/src/signaling/peer').RtcListener[];
    listener.onerror!(new Error('Could not connect to remote peer'));
    await expect(pending).rejects.toThrow('Could not connect to remote peer');
  });
});
