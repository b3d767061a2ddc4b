// Received data passes through many short-lived buffers (a message, its
// plaintext, a joined write). Left to the garbage collector they pile up by tens
// of megabytes between collections; a buffer whose last use has passed is given
// back at once instead, where that frees it.

type Transferable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer; detached?: boolean };

// Chromium's engine keeps the memory of a buffer it made (a message's, a
// decryption's) behind an object of its own until the next collection, and a
// buffer detached by script no longer counts towards starting one: detaching
// there keeps the memory and puts the collection off (a 1 GiB download grew by
// 140 MiB instead of 50). Its pages have `navigator.userAgentData` (secure
// contexts) or `webkitRequestFileSystem`; no other engine has either.
const KEPT_BY_ENGINE =
  typeof navigator !== 'undefined' && ('userAgentData' in navigator || 'webkitRequestFileSystem' in globalThis);

/**
 * Frees the memory behind `view` now: the whole buffer it looks into, which
 * must belong to nothing else still in use. A no-op where the browser cannot.
 */
export function release(view: ArrayBufferView): void {
  if (KEPT_BY_ENGINE) return;
  const buffer = view.buffer as Transferable;
  if (buffer instanceof ArrayBuffer && typeof buffer.transfer === 'function' && !buffer.detached) buffer.transfer(0);
}
