// The page's side of streamed downloads through the site's service worker (sw.ts).

import { release } from './release';
import type { DownloadChannel } from './save';

const KEEP_ALIVE_MS = 10_000;
// The largest chunk the page's pipe joins (save.ts). Chunks under an eighth of it
// (a zip's, of 64 KiB) go as they are, so that a pool buffer holds at least that
// much: enough buffers for what the worker pulls ahead (1 MiB of chunks) and the
// two on their way.
const POOL_BUFFER_BYTES = 1024 * 1024;
const POOL_SPARE_MOST = 12;

/** The channel, or null where the browser has no service worker for this page. */
export async function serviceWorkerDownloads(): Promise<DownloadChannel | null> {
  if (!('serviceWorker' in navigator) || !isSecureContext) return null;
  try {
    await navigator.serviceWorker.register('/sw.js', { scope: '/' });
    const { active } = await navigator.serviceWorker.ready;
    if (!active) return null;
    return { start: (stream, name, size) => startDownload(active, stream, name, size) };
  } catch {
    return null;
  }
}

/**
 * The buffers that go to the worker, used over and over: the worker moves each
 * back once the download is done with it. A fresh buffer per chunk, left to the
 * collectors, piles up between collections (Firefox grew by 140 MiB over a
 * 1 GiB download that way, by 13 with the pool).
 */
export class BufferPool {
  private readonly spare: ArrayBuffer[] = [];

  constructor(
    readonly size = POOL_BUFFER_BYTES,
    private readonly most = POOL_SPARE_MOST,
    private readonly smallest = size / 8,
  ) {}

  /** Buffers back from the worker: those of the pool's size are kept, up to `most`. */
  keep(buffers: ArrayBuffer[]): void {
    for (const buffer of buffers) if (buffer.byteLength === this.size && this.spare.length < this.most) this.spare.push(buffer);
  }

  /**
   * `bytes` in a pool buffer, to be moved to the worker; a piece larger than the
   * buffers or under `smallest` goes as it is. `bytes` and its buffer are the
   * pool's (as a stream's chunk is its reader's), and released once copied.
   */
  fill(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
    if (bytes.byteLength > this.size || bytes.byteLength < this.smallest) return bytes as Uint8Array<ArrayBuffer>;
    const into = new Uint8Array(this.spare.pop() ?? new ArrayBuffer(this.size), 0, bytes.byteLength);
    into.set(bytes);
    release(bytes);
    return into;
  }
}

/** Answers one "pull" from the worker: the next chunk, in a pool buffer, or the end. True at the end. */
export async function answerPull(
  port: MessagePort,
  reader: ReadableStreamDefaultReader<Uint8Array>,
  pool: BufferPool,
  spare: ArrayBuffer[] = [],
): Promise<boolean> {
  pool.keep(spare);
  const { done, value } = await reader.read();
  if (done) {
    port.postMessage({ type: 'end' });
    return true;
  }
  const chunk = pool.fill(value);
  port.postMessage({ type: 'chunk', chunk }, [chunk.buffer]);
  return false;
}

function startDownload(
  worker: ServiceWorker,
  stream: ReadableStream<Uint8Array>,
  name: string,
  size: bigint | undefined,
): Promise<void> {
  const id = crypto.randomUUID();
  const { port1: port, port2 } = new MessageChannel();
  const reader = stream.getReader();
  const pool = new BufferPool();
  const frame = document.createElement('iframe');
  frame.hidden = true;
  return new Promise<void>((resolve, reject) => {
    const keepAlive = setInterval(() => worker.postMessage({ type: 'keep-alive' }), KEEP_ALIVE_MS);
    const end = (error?: Error) => {
      clearInterval(keepAlive);
      port.close();
      // The frame stays a moment: some browsers drop a download whose frame goes at once.
      setTimeout(() => frame.remove(), 1000);
      if (error) reject(error);
      else resolve();
    };
    port.onmessage = async (message) => {
      const { type } = message.data as { type: string };
      if (type === 'ready') {
        frame.src = `/__download__/${id}/${encodeURIComponent(name)}`;
        document.body.append(frame);
      } else if (type === 'pull') {
        try {
          if (await answerPull(port, reader, pool, (message.data as { spare?: ArrayBuffer[] }).spare)) return end();
        } catch (error) {
          port.postMessage({ type: 'error' });
          end(error instanceof Error ? error : new Error(String(error)));
        }
      } else if (type === 'cancel') {
        void reader.cancel().catch(() => {});
        end(new Error('The download was cancelled in the browser'));
      }
    };
    worker.postMessage({ type: 'download', id, name, size: size?.toString(), port: port2 }, [port2]);
  });
}
