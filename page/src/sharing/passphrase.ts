// A share with a passphrase: its keys come from the link's key and the passphrase
// together, so the link alone opens nothing. Without one, the link's key is used
// as it stands, exactly as before passphrases existed.

/**
 * PBKDF2-SHA-256 rounds for one passphrase: what OWASP asks of PBKDF2-SHA-256 today.
 * One derivation took 86 ms in Chromium, 170 ms in Firefox and 240 ms in Node.js on
 * one core of a development machine (docs/benchmarks.md): a pause a recipient does not
 * notice, and the cost of every guess to an attacker who has the link.
 */
export const PASSPHRASE_ITERATIONS = 600_000;
/** The link's flag field carries this letter when the share asks for a passphrase. */
export const PASSPHRASE_FLAG = 'P';

const KEY_INFO = new TextEncoder().encode('ferryhold passphrase key v1');

/** The passphrase as both ends take it: Unicode NFC, without white space at either end. */
export function normalisePassphrase(passphrase: string): string {
  return passphrase.normalize('NFC').trim();
}

/** Whether a link's flag field asks the recipient for a passphrase. */
export function asksPassphrase(flag: string): boolean {
  return flag.includes(PASSPHRASE_FLAG);
}

/**
 * The 32 key bytes a share encrypts and authenticates with. With a passphrase:
 * HKDF-SHA-256 over the link's key followed by PBKDF2-SHA-256(passphrase, salt: the
 * link's key), so each share's passphrase must be guessed on its own.
 */
export async function shareSecret(linkKey: Uint8Array, passphrase?: string): Promise<Uint8Array<ArrayBuffer>> {
  const copy = new Uint8Array(linkKey);
  const words = passphrase === undefined ? '' : normalisePassphrase(passphrase);
  if (!words) return copy;
  const subtle = crypto.subtle;
  const secret = await subtle.importKey('raw', new TextEncoder().encode(words), 'PBKDF2', false, ['deriveBits']);
  const stretched = new Uint8Array(
    await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: copy, iterations: PASSPHRASE_ITERATIONS }, secret, 256),
  );
  const both = new Uint8Array(copy.length + stretched.length);
  both.set(copy);
  both.set(stretched, copy.length);
  const base = await subtle.importKey('raw', both, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(
    await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: KEY_INFO }, base, 256),
  );
}
