// The receive page: reads the share link, connects to the sender, shows what is
// offered and asks where to save it, then writes every file there as it arrives.

import { SIGNALING_URL } from '../settings';
import { countFiles, formatBytes } from '../ui/format';
import { paced } from '../ui/paced';
import { Caller } from './caller';
import { serviceWorkerDownloads } from './download-channel';
import { importShareKey, parseShareFragment, shareKeyBytes } from './link';
import { deriveAuthKey } from '../sharing/caller-auth';
import { percentOf, progressLine, Rate } from './progress';
import { CANCELLED, FileFailed, Receiver } from './receiver';
import { DownloadSaver, FolderSaver, MEMORY_WARNING_BYTES, MemorySaver, type DownloadChannel, type Saver } from './save';
import { BAD_LINK, CONNECT_TIMEOUT, NEEDS_HTTPS } from './texts';
import type { TransferChannel } from '../signaling/peer';
import type { FileInfo } from '../sharing/frames';
import './receive.css';

// "Connecting to the sender…" never lasts longer than this.
const CONNECT_LIMIT_MS = 20_000;
// After the last file the link is kept this long, unless the sender closes it first.
const LINGER_MS = 15_000;
// Progress is painted at most this often.
const PAINT_MS = 100;
const TITLE = document.title;

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const status = $('status');
const overall = $('overall');
const overallFill = $('overall-fill');
const figures = $('figures');
const route = $('route');
const offer = $('offer');
const offerSummary = $('offer-summary');
const saveFolder = $<HTMLButtonElement>('save-folder');
const saveDownload = $<HTMLButtonElement>('save-download');
const memoryWarning = $('memory-warning');
const list = $('files');
const cancelButton = $<HTMLButtonElement>('cancel');
const announcer = $('announce');

function show(text: string, kind: 'info' | 'error' | 'done' = 'info') {
  status.textContent = text;
  status.className = kind;
}

/** Said once to screen readers (the live region), without moving the focus. */
function announce(text: string) {
  announcer.textContent = text;
}

interface Row {
  item: HTMLElement;
  fill: HTMLElement;
  state: HTMLElement;
}

function addRow(info: FileInfo): Row {
  const item = document.createElement('li');
  const path = document.createElement('span');
  path.className = 'path';
  path.textContent = info.relativePath || info.name;
  path.title = path.textContent;
  const size = document.createElement('span');
  size.className = 'size';
  size.textContent = formatBytes(info.size);
  const bar = document.createElement('div');
  bar.className = 'bar';
  const fill = document.createElement('div');
  fill.className = 'fill';
  bar.append(fill);
  const state = document.createElement('span');
  state.className = 'state';
  item.append(path, size, bar, state);
  list.append(item);
  return { item, fill, state };
}

// An anchor download works in every browser; the browser picks a safe file name.
function saveBlob(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const anchor = document.createElement('a');
  anchor.href = url;
  anchor.download = name;
  anchor.hidden = true;
  document.body.append(anchor);
  anchor.click();
  anchor.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

type Choice = 'folder' | 'download' | 'memory';

interface SaveOptions {
  pickFolder: (() => Promise<FileSystemDirectoryHandle>) | null;
  downloads: DownloadChannel | null;
}

async function saveOptions(query: URLSearchParams): Promise<SaveOptions> {
  const host = window as { showDirectoryPicker?: (options: object) => Promise<FileSystemDirectoryHandle> };
  // Called on the window: a detached call throws "Illegal invocation".
  let pickFolder = host.showDirectoryPicker
    ? () => host.showDirectoryPicker!({ id: 'ferryhold', mode: 'readwrite', startIn: 'downloads' })
    : null;
  // Tests write through the same directory API into the origin-private file system:
  // the native picker cannot be scripted.
  if (__FERRYHOLD_TEST_HOOKS__ && query.get('folder') === 'opfs') pickFolder = () => navigator.storage.getDirectory();
  return { pickFolder, downloads: await serviceWorkerDownloads() };
}

/** Shows what is offered and waits for the user to choose where it goes. */
function ask(files: FileInfo[], options: SaveOptions, query: URLSearchParams): Promise<Choice> {
  const total = files.reduce((sum, file) => sum + file.size, 0);
  offerSummary.textContent = `${countFiles(files.length)} · ${formatBytes(total)}`;
  saveFolder.hidden = !options.pickFolder;
  saveDownload.textContent = files.length > 1 || files.some((f) => (f.relativePath || '').includes('/')) ? 'Download as zip' : 'Download';
  if (!options.downloads) saveDownload.textContent = 'Download';
  memoryWarning.hidden = !!options.downloads || total <= MEMORY_WARNING_BYTES;
  if (!saveFolder.hidden) saveFolder.classList.add('primary');
  else saveDownload.classList.add('primary');
  offer.hidden = false;
  show('Choose where to save the files.');
  (saveFolder.hidden ? saveDownload : saveFolder).focus();
  const preset = __FERRYHOLD_TEST_HOOKS__ ? (query.get('save') as Choice | null) : null;
  return new Promise<Choice>((resolve) => {
    // `wait` holds the preset choice a while, so a benchmark can see the browser settle first.
    if (preset) return void setTimeout(() => resolve(preset), Number(query.get('wait') ?? 0));
    saveFolder.onclick = () => resolve('folder');
    saveDownload.onclick = () => resolve(options.downloads ? 'download' : 'memory');
  });
}

async function saverFor(choice: Choice, files: FileInfo[], options: SaveOptions): Promise<Saver> {
  if (choice === 'folder' && options.pickFolder) return new FolderSaver(await options.pickFolder());
  if (choice === 'download' && options.downloads) return new DownloadSaver(files, options.downloads);
  return new MemorySaver(saveBlob);
}

async function receive(
  receiver: Receiver,
  query: URLSearchParams,
  optionsReady: Promise<SaveOptions>,
  stopped: Promise<never>,
): Promise<string[]> {
  const files = await receiver.list();
  if (files.length === 0) {
    show('The sender offered no files.', 'error');
    return [];
  }
  const rows = files.map(addRow);
  cancelButton.hidden = false;
  const options = await optionsReady;
  let saver: Saver;
  for (;;) {
    // While the user decides, the sender may go or the user may cancel.
    const choice = await Promise.race([ask(files, options, query), stopped]);
    try {
      saver = await saverFor(choice, files, options);
      break;
    } catch {
      // The folder picker was dismissed: the choice is offered again.
      show('No folder was chosen. Choose where to save the files.');
    }
  }
  offer.hidden = true;
  overall.hidden = false;

  const total = files.reduce((sum, file) => sum + file.size, 0);
  const rate = new Rate();
  let finishedBytes = 0;
  let lastAnnounced = -1;
  const update = (current: number) => {
    const done = finishedBytes + current;
    rate.add(performance.now(), done);
    const percent = percentOf(done, total);
    overallFill.style.width = `${percent}%`;
    overall.setAttribute('aria-valuenow', String(percent));
    figures.textContent = progressLine(done, total, rate.perSecond());
    document.title = `${percent}% – ${TITLE}`;
    if (percent >= lastAnnounced + 10) {
      lastAnnounced = percent - (percent % 10);
      announce(`${lastAnnounced}% received`);
    }
  };

  // Frames arrive every few milliseconds; painting each costs more than the frame
  // (and sends the title to the browser every time).
  const progress = paced<() => void>(PAINT_MS, (paint) => paint());

  const saved: string[] = [];
  const failed: string[] = [];
  try {
    for (const [index, info] of files.entries()) {
      const row = rows[index];
      row.item.classList.add('active');
      row.item.scrollIntoView({ block: 'nearest' });
      show(`Receiving ${index + 1} of ${files.length}: ${info.relativePath || info.name}`);
      try {
        const sink = await saver.open(info);
        await receiver
          .download(index, info, sink, (received, size) =>
            progress.push(() => {
              row.fill.style.width = `${size === 0 ? 100 : (received / size) * 100}%`;
              update(received);
            }),
          )
          .finally(progress.flush);
      } catch (error) {
        if (!(error instanceof FileFailed)) throw error;
        // That file alone could not be sent; nothing of it is saved, and the rest still comes.
        failed.push(error.message);
        row.item.classList.replace('active', 'failed');
        row.state.textContent = 'Not sent';
        row.state.title = error.message;
        announce(`${info.relativePath || info.name} was not sent`);
        finishedBytes += info.size;
        continue;
      }
      finishedBytes += info.size;
      row.fill.style.width = '100%';
      saved.push(info.relativePath || info.name);
      row.item.classList.replace('active', 'saved');
      row.state.textContent = 'Saved';
    }
    await saver.finish();
  } catch (error) {
    await saver.abort();
    throw error;
  }
  // Finished: the figures without a speed or time left.
  update(0);
  figures.textContent = progressLine(finishedBytes, total, null);
  cancelButton.hidden = true;
  if (failed.length === 0) show(`${countFiles(files.length)} received.`, 'done');
  else show(`${saved.length} of ${countFiles(files.length)} received. ${failed.join('. ')}.`, 'error');
  announce(status.textContent ?? '');
  return saved;
}

async function start(): Promise<string[]> {
  // Web Crypto exists only on secure pages: say so instead of failing inside it.
  if (!globalThis.crypto?.subtle) throw new Error(NEEDS_HTTPS);
  const link = parseShareFragment(location.hash);
  const key = link ? await importShareKey(link.key).catch(() => null) : null;
  const authKey = link && key ? await deriveAuthKey(shareKeyBytes(link.key)) : null;
  if (!link || !key || !authKey) throw new Error(BAD_LINK);

  const query = new URLSearchParams(location.search);
  const optionsReady = saveOptions(query);
  const caller = new Caller({
    signalingUrl: SIGNALING_URL,
    listenerId: link.sessionId,
    authKey,
    preferRelay: query.has('relay'),
  });
  const connected = new Promise<{ channel: TransferChannel; path: string }>((resolve, reject) => {
    caller.onchannel = (channel, path) => resolve({ channel, path });
    caller.onerror = reject;
    setTimeout(() => reject(new Error(CONNECT_TIMEOUT)), CONNECT_LIMIT_MS);
  });
  connected.catch(() => {}); // awaited below, after connect(); a failure before then is not lost
  if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceive: { caller, connected } });
  show('Connecting to the sender…');
  let channel: TransferChannel;
  let path: string;
  try {
    await Promise.race([caller.connect(), connected]);
    ({ channel, path } = await connected);
  } catch (error) {
    caller.close();
    throw error;
  }
  show('Connected to the sender');
  route.textContent =
    path === 'direct'
      ? "Coming straight from the sender's computer, end-to-end encrypted."
      : 'Coming through the relay server, still end-to-end encrypted: the server cannot read it.';
  // Tests of the connection alone drive the channel themselves.
  if (__FERRYHOLD_TEST_HOOKS__ && query.has('connect-only')) return [];

  const receiver = new Receiver(channel, key);
  // Failures while no request is under way (the user still choosing where to save).
  const stopped = new Promise<never>((_, reject) => (receiver.onerror = reject));
  stopped.catch(() => {});
  caller.onlost = (error) => receiver.abort(error);
  cancelButton.onclick = () => receiver.cancel();
  let saved: string[];
  try {
    saved = await receive(receiver, query, optionsReady, stopped);
  } catch (error) {
    cancelButton.hidden = true;
    // A cancel or a failure report must leave before the connection closes.
    await receiver.flush();
    caller.close();
    throw error;
  }
  cancelButton.hidden = true;
  // The last file's "done" must reach the sender, and a channel closed at once can
  // drop what it has sent but not yet delivered (Firefox's does). The sender lets
  // go when its user moves on; until then, or for a while, the link stays.
  void receiver
    .flush()
    .then(() => new Promise<void>((resolve) => {
      caller.onlost = () => resolve();
      setTimeout(resolve, LINGER_MS);
    }))
    .then(() => caller.close());
  return saved;
}

const finished = start().catch((error: Error) => {
  show(error.message === CANCELLED ? 'Cancelled. Nothing more will be received.' : error.message, 'error');
  offer.hidden = true;
  document.title = TITLE;
  announce(status.textContent ?? '');
  throw error;
});
finished.catch(() => {}); // shown above
if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceived: finished });
