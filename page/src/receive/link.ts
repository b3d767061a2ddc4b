// Reading a share link's fragment: the key, the listener's session id and the flag.

export interface ShareFragment {
  key: string; // 43 characters of base64url: the 32 key bytes
  sessionId: string; // 8 lowercase hexadecimal digits
  flag: string;
}

export function parseShareFragment(hash: string): ShareFragment | null {
  const fields = hash.replace(/^#/, '').split(',');
  if (fields.length !== 3) return null;
  const [key, sessionId, flag] = fields;
  if (!/^[A-Za-z0-9_-]{43}$/.test(key) || !/^[0-9a-f]{8}$/.test(sessionId)) return null;
  return { key, sessionId, flag };
}

/** The key's 32 bytes from its base64url text; throws when the text is not 32 bytes. */
export function shareKeyBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (bytes.length !== 32) throw new Error('The key in this link is damaged.');
  return bytes;
}

/** The AES-GCM key from its base64url text; rejects a text that is not 32 bytes. */
export async function importShareKey(text: string): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', shareKeyBytes(text), 'AES-GCM', false, ['encrypt', 'decrypt']);
}
