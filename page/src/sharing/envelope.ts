// One channel message: a fresh 12-byte IV, then the AES-GCM ciphertext with its
// 16-byte tag, exactly as Web Crypto returns it. No additional data.

export const IV_SIZE = 12;
export const TAG_SIZE = 16;
export const ENVELOPE_OVERHEAD = IV_SIZE + TAG_SIZE;

export async function seal(key: CryptoKey, plaintext: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_SIZE));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plaintext as BufferSource));
  const envelope = new Uint8Array(IV_SIZE + sealed.length);
  envelope.set(iv, 0);
  envelope.set(sealed, IV_SIZE);
  return envelope;
}

/** The plaintext of an envelope; rejects when it is too short or fails authentication. */
export async function open(key: CryptoKey, envelope: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  if (envelope.length < ENVELOPE_OVERHEAD) throw new Error('Message too short to be an envelope');
  // Views, not copies: Web Crypto copies its input itself, and a file is many messages.
  const iv = envelope.subarray(0, IV_SIZE) as BufferSource;
  try {
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, envelope.subarray(IV_SIZE) as BufferSource));
  } catch {
    // Browsers give the failed tag check no message; the window shows this text.
    throw new Error('A message could not be decrypted: wrong key or damaged data');
  }
}
