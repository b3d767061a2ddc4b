// Received data passes through many short-lived buffers (a message, its
// plaintext, a joined write). Left to the garbage collector they pile up by tens
// of megabytes between collections; a buffer whose last use has passed is given
// back at once instead.

type Transferable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer; detached?: boolean };

/**
 * Frees the memory behind `view` now: the whole buffer it looks into, which
 * must belong to nothing else still in use. A no-op where the browser cannot.
 */
export function release(view: ArrayBufferView): void {
  const buffer = view.buffer as Transferable;
  if (buffer instanceof ArrayBuffer && typeof buffer.transfer === 'function' && !buffer.detached) buffer.transfer(0);
}
