// The site's service worker: it serves streamed downloads. The page hands it a
// port per download and opens /__download__/<id>/<name> in a hidden frame; the
// worker answers that request with a stream it pulls from the page, so a file
// goes to disk as it arrives and the browser never holds it whole.
// Served as one classic script at /sw.js: what it imports is bundled into it, and
// nothing it imports may be shared with the pages (that would become an import).

import { pulledStream } from './pulled-stream';

// The worker's own scope, as far as it is used here (the page's DOM types do not
// describe a worker, and the two type libraries cannot be mixed).
interface ExtendableEvent extends Event {
  waitUntil(promise: Promise<unknown>): void;
}
interface FetchEvent extends Event {
  readonly request: Request;
  respondWith(response: Response | Promise<Response>): void;
}
interface WorkerScope {
  readonly location: { readonly origin: string };
  readonly clients: { claim(): Promise<void> };
  skipWaiting(): Promise<void>;
  addEventListener(type: 'install' | 'activate', listener: (event: ExtendableEvent) => void): void;
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  addEventListener(type: 'fetch', listener: (event: FetchEvent) => void): void;
}
const worker = self as unknown as WorkerScope;

interface Pending {
  port: MessagePort;
  name: string;
  size?: string;
}

const pending = new Map<string, Pending>();
const DOWNLOAD_PATH = /^\/__download__\/([0-9A-Za-z-]{8,64})\//;

worker.addEventListener('install', () => void worker.skipWaiting());
worker.addEventListener('activate', (event) => event.waitUntil(worker.clients.claim()));

// Each message also keeps the worker alive while a long download runs (the page pings).
worker.addEventListener('message', (event) => {
  const data = event.data as { type?: string; id?: string; name?: string; size?: string; port?: MessagePort };
  if (data?.type !== 'download' || !data.id || !data.port || typeof data.name !== 'string') return;
  pending.set(data.id, { port: data.port, name: data.name, size: data.size });
  data.port.postMessage({ type: 'ready' });
});

// "name.bin" as an attachment, with a plain-ASCII fallback for old parsers.
function disposition(name: string): string {
  const ascii = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

worker.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  const match = url.origin === worker.location.origin ? DOWNLOAD_PATH.exec(url.pathname) : null;
  if (!match) return;
  const download = pending.get(match[1]);
  pending.delete(match[1]);
  if (!download) {
    event.respondWith(new Response('This download has ended.', { status: 404 }));
    return;
  }
  const body = pulledStream(download.port);
  const headers: Record<string, string> = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': disposition(download.name),
    'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': "default-src 'none'",
  };
  if (download.size) headers['Content-Length'] = download.size;
  event.respondWith(new Response(body, { headers }));
});
