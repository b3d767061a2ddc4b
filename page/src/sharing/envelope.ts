// One channel message: a fresh 12-byte IV, then the AES-GCM ciphertext with its
// 16-byte tag, exactly as Web Crypto returns it. No additional data.

export const IV_SIZE = 12;
export const TAG_SIZE = 16;
export const ENVELOPE_OVERHEAD = IV_SIZE + TAG_SIZE;

/**
 * The envelope of `plaintext`. With `headroom`, it is a view that starts that many
 * bytes into a buffer of its own, so that a channel can write its header there
 * instead of copying the envelope once more. `reuse`, a buffer of an envelope no
 * longer needed, holds this one where it has the size. Web Crypto copies the
 * plaintext before this returns, so its buffer is free again at once.
 */
export async function seal(key: CryptoKey, plaintext: Uint8Array, headroom = 0, reuse?: ArrayBuffer): Promise<Uint8Array<ArrayBuffer>> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_SIZE));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plaintext as BufferSource));
  const size = headroom + IV_SIZE + sealed.length;
  const buffer = reuse?.byteLength === size ? new Uint8Array(reuse) : new Uint8Array(size);
  buffer.set(iv, headroom);
  buffer.set(sealed, headroom + IV_SIZE);
  if (headroom > 0) roomy.add(buffer.buffer);
  return buffer.subarray(headroom);
}

// Buffers made by seal with room before the envelope; no other view's neighbours are written.
const roomy = new WeakSet<ArrayBuffer>();

/** The free bytes before an envelope made by seal with headroom (0 for any other bytes). */
export function headroomOf(envelope: Uint8Array): number {
  const { buffer, byteOffset, length } = envelope;
  return buffer instanceof ArrayBuffer && roomy.has(buffer) && byteOffset + length === buffer.byteLength ? byteOffset : 0;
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
