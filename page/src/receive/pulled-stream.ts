// The service worker's side of a streamed download: a byte stream it pulls from
// the page over a port, one chunk per "pull". Imported by the worker alone.

type FromPage = { type: 'chunk'; chunk: Uint8Array } | { type: 'end' } | { type: 'error' };

// Pulls run ahead of the download by up to a mebibyte, so each round trip to the
// page overlaps the browser's writing instead of waiting for it.
const PULL_AHEAD_BYTES = 1024 * 1024;

/**
 * The download's body, pulled from the page over `port`. Each "pull" carries
 * back the buffers the download is done with, for the page to fill again.
 */
export function pulledStream(port: MessagePort, ahead = PULL_AHEAD_BYTES): ReadableStream<Uint8Array> {
  let answer: ((message: FromPage) => void) | null = null;
  port.onmessage = (message) => answer?.(message.data as FromPage);
  const given = new Given();
  return new ReadableStream<Uint8Array>(
    {
      pull: (controller) =>
        new Promise<void>((resolve) => {
          answer = (message) => {
            answer = null;
            if (message.type === 'chunk') {
              controller.enqueue(message.chunk);
              given.add(message.chunk);
            } else if (message.type === 'end') controller.close();
            else controller.error(new Error('The transfer stopped'));
            resolve();
          };
          const spare = [...new Set(given.finished(ahead - (controller.desiredSize ?? 0)).map((chunk) => chunk.buffer as ArrayBuffer))];
          try {
            port.postMessage({ type: 'pull', spare }, spare);
          } catch {
            port.postMessage({ type: 'pull' }); // a buffer that cannot move is left to the collector
          }
        }),
      cancel: () => port.postMessage({ type: 'cancel' }),
    },
    { highWaterMark: ahead, size: (chunk) => chunk?.byteLength ?? 0 },
  );
}

/**
 * The chunks handed to the stream, oldest first. Each buffer goes back to the
 * page once the browser has gone past it: left to the collector here, they
 * pile up by some 100 MB at a hundred MB/s. The browser reads one chunk at a
 * time and starts on the next only when it is done with the one before (some
 * copy each chunk as they read it; Chromium reads from it in place), so every
 * chunk read before the last one read is finished.
 */
export class Given {
  private readonly chunks: Uint8Array[] = [];
  private bytes = 0;

  add(chunk: Uint8Array): void {
    this.chunks.push(chunk);
    this.bytes += chunk.byteLength;
  }

  /** The chunks now finished with, given `queued`: the bytes the stream holds unread, the newest given. */
  finished(queued: number): Uint8Array[] {
    let read = 0;
    let unread = this.bytes;
    while (read < this.chunks.length && unread - this.chunks[read].byteLength >= queued) unread -= this.chunks[read++].byteLength;
    const done = this.chunks.splice(0, Math.max(0, read - 1));
    for (const chunk of done) this.bytes -= chunk.byteLength;
    return done;
  }
}
