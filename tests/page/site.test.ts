import { describe, expect, it } from 'vitest';
import { signalingUrlOf } from '../../page/src/receive/site';

const page = (meta?: string) => ({
  querySelector: (selector: string) =>
    selector === 'meta[name="ferryhold-signaling"]' && meta !== undefined ? ({ content: meta } as unknown as Element) : null,
});

describe('the receive page finds its signaling server', () => {
  it.each([
    ['https:', 'share.example.org', undefined, 'wss://share.example.org/signal'],
    ['https:', 'share.test:8443', undefined, 'wss://share.test:8443/signal'],
    ['http:', '127.0.0.1:8787', undefined, 'ws://127.0.0.1:8787/signal'],
    ['https:', 'share.example.org', 'wss://signal.example.org/ws', 'wss://signal.example.org/ws'],
    ['https:', 'share.example.org', '  ', 'wss://share.example.org/signal'],
  ])('%s//%s with meta %s', (protocol, host, meta, expected) => {
    expect(signalingUrlOf(page(meta), { protocol, host })).toBe(expected);
  });
});
