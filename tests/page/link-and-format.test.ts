import { describe, expect, it } from 'vitest';
import { importShareKey, parseShareFragment } from '../../page/src/receive/link';
import { shareLink } from '../../page/src/sharing/quickshare';
import { countFiles, formatBytes } from '../../page/src/ui/format';

const K = 'q1w2e3r4t5y6u7i8o9p0asdfghjklzxcvbnmQWERTY_'; // 43 base64url characters

describe('share link fragment', () => {
  it('reads what the share set-up writes', () => {
    const link = shareLink('https://example.org', K, '0badf00d');
    expect(parseShareFragment(new URL(link).hash)).toEqual({ key: K, sessionId: '0badf00d', flag: 'R' });
  });

  it.each([
    ['', 'empty'],
    [`#${K},0badf00d`, 'no flag'],
    [`#${K.slice(1)},0badf00d,R`, 'short key'],
    [`#${K}=,0badf00d,R`, 'padding'],
    [`#${K},0BADF00D,R`, 'upper-case id'],
    [`#${K},0badf00,R`, 'short id'],
    [`#${K},0badf00d,R,x`, 'extra field'],
  ])('refuses %j (%s)', (hash) => {
    expect(parseShareFragment(hash)).toBeNull();
  });

  it('imports the key that the sender exported', async () => {
    const made = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const { k } = await crypto.subtle.exportKey('jwk', made);
    const imported = await importShareKey(k!);
    const iv = new Uint8Array(12);
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, made, Uint8Array.of(7));
    expect(new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, imported, sealed))).toEqual(Uint8Array.of(7));
  });
});

describe('formatBytes', () => {
  it.each([
    [undefined, ''],
    [Number.NaN, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_239, '10.0 KB'],
    [10_240, '10 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [2 ** 51, '2048 TB'],
  ])('%s → %j', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('counts files in words', () => {
    expect([countFiles(1), countFiles(2)]).toEqual(['1 file', '2 files']);
  });
});
