import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from './support/fake-host';
import { importShareKey, parseShareFragment } from '../../page/src/receive/link';
import { seal } from '../../page/src/sharing/envelope';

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

  it("goes through the host's server as set when it starts; a share under way keeps its own", async () => {
    host.server = { signaling_url: 'wss://share.test/signal', site_origin: 'https://share.test' };
    const links: string[] = [];
    void share.startQuickShare((link) => links.push(link));
    await vi.waitFor(() => expect(links).toHaveLength(1));
    expect(links[0]).toMatch(/^https:\/\/share\.test\/quick#/);
    expect(host.calls.filter(([name]) => name === 'ws_connect').map(([, args]) => args.url)).toEqual([
      'wss://share.test/signal',
    ]);

    // Changed in Settings: the next share closes the old connection and opens the new one.
    host.server = { signaling_url: 'wss://other.test:8443/signal', site_origin: 'https://other.test:8443' };
    void share.startQuickShare((link) => links.push(link));
    await vi.waitFor(() => expect(links).toHaveLength(2));
    expect(links[1]).toMatch(/^https:\/\/other\.test:8443\/quick#/);
    const order = host.calls.map(([name, args]) => (name === 'ws_connect' ? `connect ${args.url}` : name));
    expect(order.filter((step) => step.startsWith('connect') || step === 'ws_close')).toEqual([
      'connect wss://share.test/signal',
      'ws_close',
      'connect wss://other.test:8443/signal',
    ]);
  });

  it('makes session ids of 8 lowercase hexadecimal digits', () => {
    for (let i = 0; i < 200; i++) expect(share.makeSessionId()).toMatch(/^[0-9a-f]{8}$/);
  });

  it("fails with the host's cause, no link and no listener when the server cannot be reached", async () => {
    host.connect = 'fail';
    const links: string[] = [];
    await expect(share.startQuickShare((link) => links.push(link))).rejects.toThrow(/^Connection refused$/);
    expect(links).toEqual([]);
    expect(client.registeredSessions()).toEqual([]);
  });

  it('fails with the same text when listening does not complete within 8 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    host.connect = 'silent';
    const result = share.startQuickShare(() => {}).catch((error: Error) => error.message);
    // The key is made first, off the timers' clock.
    while (client.registeredSessions().length === 0) await new Promise((resolve) => setImmediate(resolve));
    await vi.advanceTimersByTimeAsync(8000);
    expect(await result).toBe('Connection timeout - signaling server unreachable');
    expect(client.registeredSessions()).toEqual([]);
  });

  it("resolves with the first channel whose first message opens under the link's key, and passes candidates on", async () => {
    const candidates: unknown[] = [];
    const links: string[] = [];
    let callersGone = 0;
    const pending = share.startQuickShare(
      (link) => links.push(link),
      (value) => candidates.push(value),
      () => callersGone++,
    );
    await vi.waitFor(() => expect(links).toHaveLength(1));
    const key = await importShareKey(parseShareFragment(new URL(links[0]).hash)!.key);
    const [listener] = client.registeredSessions() as import('../../page/src/signaling/peer').RtcListener[];
    const released = vi.spyOn(listener, 'release');
    listener.oncandidate!();
    const channel = () => {
      const listeners: ((event: { data: unknown }) => void)[] = [];
      return {
        readyState: 'open',
        addEventListener: (_type: string, listener: (event: { data: unknown }) => void) => listeners.push(listener),
        send() {},
        deliver: (data: Uint8Array) => listeners.forEach((listener) => listener({ data: data.buffer })),
      };
    };
    // A channel whose first message the key does not open is closed; the share waits on.
    const wrong = channel();
    const wrongSession = { close: vi.fn() };
    listener.onrtcsession!(wrongSession as never, wrong as never, 'caller01');
    wrong.deliver(new Uint8Array(64));
    await vi.waitFor(() => expect(wrongSession.close).toHaveBeenCalled());
    expect(released).toHaveBeenCalledWith('caller01');
    expect(callersGone).toBe(1);

    const right = channel();
    listener.onrtcsession!({ close() {} } as never, right as never, 'caller02');
    right.deliver(await seal(key, new TextEncoder().encode('{"type":"list"}')));
    const transfer = await pending;
    expect(transfer.channel).toBe(right);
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
