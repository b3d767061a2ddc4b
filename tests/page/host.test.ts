import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, type HostApi } from '../../page/src/host';

// The host's injected API is replaced by a test double here: the real one only
// exists inside the app's web view, where the end-to-end tests exercise it.
function installHost(api: Partial<HostApi>) {
  vi.stubGlobal('window', { __FERRYHOLD__: api });
}

afterEach(() => vi.unstubAllGlobals());

describe('invoke', () => {
  it('passes the command and arguments through and resolves with the result', async () => {
    const calls: unknown[] = [];
    installHost({ invoke: async (command, args) => (calls.push([command, args]), 7) });
    await expect(invoke('ws_connect', { id: 'main', url: 'ws://x' })).resolves.toBe(7);
    await expect(invoke('window.hide')).resolves.toBe(7);
    expect(calls).toEqual([
      ['ws_connect', { id: 'main', url: 'ws://x' }],
      ['window.hide', {}],
    ]);
  });

  it("turns the host's error text into an Error with exactly that message", async () => {
    installHost({ invoke: () => Promise.reject('Connection not found. ID: main, Available: []') });
    const error = await invoke('ws_send', { id: 'main', message: 'x' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe('Connection not found. ID: main, Available: []');
  });

  it('fails clearly outside the app', async () => {
    vi.stubGlobal('window', {});
    await expect(invoke('window.hide')).rejects.toThrow('The Ferryhold host is not available');
  });
});

describe('listen', () => {
  it('hands the handler to the host and returns its unlisten function', async () => {
    let delivered: ((payload: unknown) => void) | undefined;
    const unlisten = vi.fn();
    installHost({
      listen: async (_event, handler) => {
        delivered = handler;
        return unlisten;
      },
    });
    const seen: unknown[] = [];
    const stop = await listen<number>('ws-open-main', (generation) => seen.push(generation));
    delivered?.(3);
    stop();
    expect(seen).toEqual([3]);
    expect(unlisten).toHaveBeenCalledOnce();
  });
});
