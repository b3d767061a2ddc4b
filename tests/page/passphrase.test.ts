import { hkdfSync, pbkdf2Sync } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { parseShareFragment } from '../../page/src/receive/link';
import { asksPassphrase, PASSPHRASE_ITERATIONS, shareSecret } from '../../page/src/sharing/passphrase';
import { shareLink } from '../../page/src/sharing/quickshare';

const linkKey = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1);
const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');

describe('a share key with a passphrase', () => {
  it('is the link key unchanged without one, so such a share is exactly what it was', async () => {
    for (const none of [undefined, '', '  \t\n']) expect(hex(await shareSecret(linkKey, none))).toBe(hex(linkKey));
  });

  // The derivation both ends and the protocol document name, computed independently.
  it('is HKDF-SHA-256 over the link key and PBKDF2-SHA-256 of the passphrase salted with it', async () => {
    const stretched = pbkdf2Sync('correct horse', Buffer.from(linkKey), PASSPHRASE_ITERATIONS, 32, 'sha256');
    const expected = hkdfSync('sha256', Buffer.concat([linkKey, stretched]), Buffer.alloc(0), 'ferryhold passphrase key v1', 32);
    expect(hex(await shareSecret(linkKey, 'correct horse'))).toBe(Buffer.from(expected).toString('hex'));
    expect(PASSPHRASE_ITERATIONS).toBeGreaterThanOrEqual(600_000);
  });

  it('takes the passphrase as typed on either end: composed or decomposed, spaces at its ends', async () => {
    const typed = hex(await shareSecret(linkKey, 'Crème brûlée'));
    const others = [
      await shareSecret(linkKey, ' Cre\u0300me bru\u0302le\u0301e\n'),
      await shareSecret(linkKey, 'Crème brûlée!'),
      await shareSecret(linkKey.map((b) => b ^ 1), 'Crème brûlée'),
    ];
    expect(others.map((secret) => hex(secret) === typed)).toEqual([true, false, false]);
  });
});

describe('the link of a share with a passphrase', () => {
  it.each([
    [false, 'R', false],
    [true, 'RP', true],
  ])('with a passphrase %s has the flag %s, which asks for it: %s', (withPassphrase, flag, asks) => {
    const link = shareLink('https://example.org', 'q1w2e3r4t5y6u7i8o9p0asdfghjklzxcvbnmQWERTY_', '0badf00d', withPassphrase);
    const fragment = parseShareFragment(new URL(link).hash)!;
    expect([fragment.flag, asksPassphrase(fragment.flag)]).toEqual([flag, asks]);
  });
});
