// The page's side of streamed downloads through the site's service worker (sw.ts).

import type { DownloadChannel } from './save';

const KEEP_ALIVE_MS = 10_000;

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

function startDownload(
  worker: ServiceWorker,
  stream: ReadableStream<Uint8Array>,
  name: string,
  size: bigint | undefined,
): Promise<void> {
  const id = crypto.randomUUID();
  const { port1: port, port2 } = new MessageChannel();
  const reader = stream.getReader();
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
          const { done, value } = await reader.read();
          if (done) {
            port.postMessage({ type: 'end' });
            return end();
          }
          // Moved to the worker rather than copied: every chunk looks into a buffer of its own.
          port.postMessage({ type: 'chunk', chunk: value }, [value.buffer]);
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
