// The receive page: reads the share link, connects to the sender, shows what is
// offered and asks where to save it, then writes every file there as it arrives.

import { countFiles, formatBytes } from '../ui/format';
import { paced } from '../ui/paced';
import type { Caller } from './caller';
import { connect, type Connected } from './connect';
import { FileRows } from './file-rows';
import { serviceWorkerDownloads } from './download-channel';
import { importShareKey, parseShareFragment, shareKeyBytes } from './link';
import { deriveAuthKey } from '../sharing/caller-auth';
import { asksPassphrase, shareSecret } from '../sharing/passphrase';
import { percentOf, progressLine, Rate } from './progress';
import { Journal, recordKey, sameFiles, type SaveChoice, type ShareRecord } from './journal';
import { CANCELLED, FileFailed, Interrupted, Receiver, type Partial } from './receiver';
import {
  DownloadSaver,
  FolderSaver,
  MEMORY_WARNING_BYTES,
  MemorySaver,
  type DownloadChannel,
  type FileSink,
  type Saver,
} from './save';
import {
  BAD_LINK,
  CONTINUE_IN,
  DOWNLOAD_STARTS_AGAIN,
  FILES_CHANGED,
  LINK_MISMATCH,
  NEEDS_HTTPS,
  NO_ANSWER,
  NOT_RECONNECTED,
  RECONNECTING,
  RESUMED,
  SHARE_ENDED,
  waitingInLine,
  WRONG_PASSPHRASE,
} from './texts';
import { ENDED_PREFIX } from '../sharing/limits';
import type { Route } from '../signaling/peer';
import { footerText } from '../ui/route';
import { pageText } from './failure';
import type { FileInfo } from '../sharing/frames';
import './receive.css';

// After the last file the link is kept this long, unless the sender closes it first.
const LINGER_MS = 15_000;
// Progress is painted at most this often: each paint takes CPU from the transfer.
const PAINT_MS = 250;
// A lost connection is made again for as long as the sender keeps the share open
// for its recipient, with pauses that grow to RETRY_MAX_MS.
const RETURN_GRACE_MS = 10 * 60_000;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 15_000;
// "The share has ended" is believed after this long: a sender whose own connection
// to the server was lost is away from it for a while before it logs in again.
const ENDED_BELIEVED_MS = 2 * 60_000;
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
const summary = $('summary');
const bottom = document.querySelector<HTMLElement>('.bottom') ?? undefined;
const cancelButton = $<HTMLButtonElement>('cancel');
const announcer = $('announce');
const footer = $('footer');
const passphraseForm = $<HTMLFormElement>('passphrase');
const passphraseInput = $<HTMLInputElement>('passphrase-input');
const passphraseError = $('passphrase-error');

function show(text: string, kind: 'info' | 'error' | 'done' = 'info') {
  status.textContent = text;
  status.className = kind;
}

/** Said once to screen readers (the live region), without moving the focus. */
function announce(text: string) {
  announcer.textContent = text;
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

type Choice = SaveChoice;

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
function ask(
  files: FileInfo[],
  options: SaveOptions,
  query: URLSearchParams,
  earlier?: FileSystemDirectoryHandle,
): Promise<Choice | 'continue'> {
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
  return new Promise<Choice | 'continue'>((resolve) => {
    // `wait` holds the preset choice a while, so a benchmark can see the browser settle first.
    if (preset) return void setTimeout(() => resolve(preset), Number(query.get('wait') ?? 0));
    saveFolder.onclick = () => resolve('folder');
    saveDownload.onclick = () => resolve(options.downloads ? 'download' : 'memory');
    if (!earlier) return;
    // The folder this share was going into: the browser asks the user again for leave to write there.
    saveFolder.hidden = false;
    saveFolder.textContent = CONTINUE_IN(earlier.name);
    saveFolder.onclick = async () => {
      const granted = await (earlier as Permitting).requestPermission?.({ mode: 'readwrite' }).catch(() => 'denied');
      resolve(granted === 'granted' ? 'continue' : 'folder');
    };
  });
}

// The handle's permission calls, which the DOM typings do not have yet.
interface Permitting {
  queryPermission?(options: { mode: 'readwrite' }): Promise<PermissionState>;
  requestPermission?(options: { mode: 'readwrite' }): Promise<PermissionState>;
}

// Whether the page may write into a folder it was given before without asking again.
async function mayWrite(folder: FileSystemDirectoryHandle): Promise<boolean> {
  const state = await (folder as Permitting).queryPermission?.({ mode: 'readwrite' }).catch(() => 'denied');
  return state === 'granted';
}

async function saverFor(choice: Choice, files: FileInfo[], options: SaveOptions): Promise<Saver> {
  if (choice === 'folder' && options.pickFolder) return new FolderSaver(await options.pickFolder());
  if (choice === 'download' && options.downloads) return new DownloadSaver(files, options.downloads);
  return new MemorySaver(saveBlob);
}

async function receive(
  session: Session,
  query: URLSearchParams,
  optionsReady: Promise<SaveOptions>,
  journal: Journal | null,
  remembered: ShareRecord | undefined,
): Promise<string[]> {
  const files = await session.list();
  if (files.length === 0) {
    show('The sender offered no files.', 'error');
    return [];
  }
  // This share was being saved when the page went: a folder is continued; a
  // streamed download cannot be, so it starts again.
  const earlier = remembered && sameFiles(remembered.files, files) ? remembered : undefined;
  if (earlier && earlier.choice !== 'folder') route.textContent += ` ${DOWNLOAD_STARTS_AGAIN}`;
  const earlierFolder = earlier?.choice === 'folder' ? earlier.folder : undefined;
  const rows = new FileRows(list, files, summary, bottom);
  cancelButton.hidden = false;
  const options = await optionsReady;
  let saver: Saver;
  let choice: Choice | 'continue' = earlierFolder && (await mayWrite(earlierFolder)) ? 'continue' : 'folder';
  for (;;) {
    // While the user decides, the sender may go or the user may cancel.
    if (choice !== 'continue') choice = await Promise.race([ask(files, options, query, earlierFolder), session.stopped]);
    try {
      saver = choice === 'continue' ? new FolderSaver(earlierFolder!) : await saverFor(choice, files, options);
      break;
    } catch {
      // The folder picker was dismissed: the choice is offered again.
      show('No folder was chosen. Choose where to save the files.');
    }
  }
  const continuing = choice === 'continue' ? earlier : undefined;
  const record: ShareRecord = {
    files,
    choice: saver instanceof FolderSaver ? 'folder' : choice === 'download' ? 'download' : 'memory',
    folder: saver instanceof FolderSaver ? saver.root : undefined,
    places: continuing ? [...continuing.places] : [],
    saved: continuing ? [...continuing.saved] : [],
    at: 0,
  };
  void journal?.put(record);
  if (saver instanceof FolderSaver)
    saver.oncommit = (info, place) => {
      record.places[files.indexOf(info)] = place;
      void journal?.put(record);
    };
  offer.hidden = true;
  overall.hidden = false;

  const total = files.reduce((sum, file) => sum + file.size, 0);
  const rate = new Rate();
  let finishedBytes = 0;
  let lastAnnounced = -1;
  const update = (done: number) => {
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

  // Frames arrive every few milliseconds, and a folder of small files goes by
  // hundreds a second; painting each costs more than the frame or the file (a title
  // sent to the browser, rows laid out again). So what the rows say is changed at
  // once, and painted at most every PAINT_MS with the latest progress and the latest
  // file under way, scrolled into view.
  type Painting = { progress?: () => void; naming?: () => void };
  const pending: Painting = {};
  const painter = paced<null>(PAINT_MS, () => {
    const { progress, naming } = pending;
    pending.progress = pending.naming = undefined;
    progress?.();
    naming?.();
    rows.paint();
  });
  const paint = (change: Painting = {}) => {
    if (change.progress) pending.progress = change.progress;
    if (change.naming) pending.naming = change.naming;
    painter.push(null);
  };

  const saved: string[] = [];
  const failed: string[] = [];
  const markSaved = (index: number, info: FileInfo) => {
    saved.push(info.relativePath || info.name);
    rows.set(index, { state: 'saved', fraction: 1 });
    paint();
  };
  // Every file not saved before, nor partly saved in a folder, comes whole.
  session.expect(files.flatMap((info, index) => (continuing?.saved[index] || continuing?.places[index] ? [] : [{ index, info }])));
  try {
    for (const [index, info] of files.entries()) {
      paint({
        naming: () => {
          rows.reveal(index);
          show(`Receiving ${index + 1} of ${files.length}: ${info.relativePath || info.name}`);
        },
      });
      if (continuing?.saved[index]) {
        // Saved whole before the page went.
        finishedBytes += info.size;
        markSaved(index, info);
        continue;
      }
      try {
        let partial: Partial | undefined;
        let sink: FileSink;
        const place = continuing?.places[index];
        if (place && saver instanceof FolderSaver) {
          const reopened = await saver.reopen(info, place);
          sink = reopened.sink;
          if (reopened.written > 0) partial = { written: reopened.written, writing: Promise.resolve() };
        } else {
          sink = await saver.open(info);
        }
        const before = finishedBytes;
        const onprogress = (received: number, size: number) => {
          rows.set(index, { fraction: size === 0 ? 1 : received / size });
          paint({ progress: () => update(before + received) });
        };
        // A lost connection is made again, and the file goes on from what its sink has.
        for (;;) {
          try {
            await session.receiver.download(index, info, sink, onprogress, partial);
            break;
          } catch (error) {
            if (!(error instanceof Interrupted)) throw error;
            if (error.partial) {
              await error.partial.writing.catch(async (failure) => {
                await sink.abort().catch(() => {});
                throw failure;
              });
              partial = error.partial;
            }
            // What waits to be painted goes first: nothing may cover what the page says of the connection.
            painter.flush();
            await session.reconnect(files);
          }
        }
      } catch (error) {
        if (!(error instanceof FileFailed)) throw error;
        // That file alone could not be sent; nothing of it is saved, and the rest still comes.
        failed.push(error.message);
        rows.set(index, { state: 'failed', reason: error.message });
        paint();
        announce(`${info.relativePath || info.name} was not sent`);
        finishedBytes += info.size;
        continue;
      }
      finishedBytes += info.size;
      markSaved(index, info);
      record.saved[index] = true;
      record.places[index] = null;
      // Only a folder is continued file by file; a download starts again whole.
      if (record.choice === 'folder') void journal?.put(record);
    }
    await saver.finish();
  } catch (error) {
    await saver.abort();
    throw error;
  } finally {
    // Nothing painted later may cover what the page says of the end.
    painter.flush();
    // Over, one way or another: nothing is left to continue.
    void journal?.delete();
  }
  // Finished: the figures without a speed or time left.
  update(finishedBytes);
  figures.textContent = progressLine(finishedBytes, total, null);
  cancelButton.hidden = true;
  if (failed.length === 0) show(`${countFiles(files.length)} received.`, 'done');
  else show(`${saved.length} of ${countFiles(files.length)} received. ${failed.join('. ')}.`, 'error');
  announce(status.textContent ?? '');
  return saved;
}

/** The passphrase the user types; `wrong` says the last one did not open the share. */
function askPassphrase(wrong: boolean): Promise<string> {
  show('Enter the passphrase the sender gave you.');
  passphraseError.textContent = wrong ? WRONG_PASSPHRASE : '';
  passphraseError.hidden = !wrong;
  passphraseForm.hidden = false;
  passphraseInput.value = '';
  passphraseInput.focus();
  return new Promise((resolve) => {
    passphraseForm.onsubmit = (event) => {
      event.preventDefault();
      if (!passphraseInput.value.trim()) return;
      passphraseForm.onsubmit = null;
      passphraseForm.hidden = true;
      resolve(passphraseInput.value);
    };
  });
}

interface ShareKeys {
  secret: Uint8Array<ArrayBuffer>;
  key: CryptoKey;
  authKey: CryptoKey;
}

async function keysOf(secret: Uint8Array<ArrayBuffer>): Promise<ShareKeys> {
  const key = await crypto.subtle.importKey('raw', secret, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return { secret, key, authKey: await deriveAuthKey(secret) };
}

async function start(): Promise<string[]> {
  // Web Crypto exists only on secure pages: say so instead of failing inside it.
  if (!globalThis.crypto?.subtle) throw new Error(NEEDS_HTTPS);
  const link = parseShareFragment(location.hash);
  const linkKey = link ? await importShareKey(link.key).then(() => shareKeyBytes(link.key)).catch(() => null) : null;
  if (!link || !linkKey) throw new Error(BAD_LINK);

  const query = new URLSearchParams(location.search);
  const optionsReady = saveOptions(query);
  const connectWith = (keys: ShareKeys) => () => connect(link.sessionId, keys.authKey, query.has('relay'));
  let keys!: ShareKeys;
  let open!: () => Promise<Connected>;
  let first: Connected | undefined;
  let failure: unknown;
  if (asksPassphrase(link.flag)) {
    // Each try is a new caller; a wrong passphrase is refused as a wrong key is.
    for (let wrong = false; ; wrong = true) {
      const passphrase = await askPassphrase(wrong);
      show('Checking the passphrase…');
      keys = await keysOf(await shareSecret(linkKey, passphrase));
      open = connectWith(keys);
      try {
        first = await open();
        break;
      } catch (error) {
        if ((error as Error).message === LINK_MISMATCH) continue;
        failure = error; // the passphrase is not what failed: handled as for any link
        break;
      }
    }
  } else {
    keys = await keysOf(linkKey);
    open = connectWith(keys);
  }
  const { key, secret } = keys;
  // Looked up while the page connects: what this browser kept of the share.
  const journalReady = recordKey(link.sessionId, secret).then((name) => Journal.open(name));
  const rememberedReady = journalReady.then((journal) => journal?.get()).catch(() => undefined);
  if (!first) {
    show('Connecting to the sender…');
    try {
      if (failure) throw failure;
      first = await open();
    } catch (error) {
      // Opened again while the share was being saved: the sender may not yet have
      // noticed that this page went, and tells it the share is taken until it does.
      if (!(await rememberedReady)) throw error;
      first = await connectPatiently(open, Date.now(), () => false, (ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    }
  }
  const journal = await journalReady.catch(() => null);
  const remembered = await rememberedReady;
  show('Connected to the sender');
  // Tests of the connection alone drive the channel themselves.
  if (__FERRYHOLD_TEST_HOOKS__ && query.has('connect-only')) {
    showRoute(first.path, false);
    return [];
  }

  const session = new Session(open, key, first, !!remembered, randomRecipientToken());
  cancelButton.onclick = () => session.cancel();
  let saved: string[];
  try {
    saved = await receive(session, query, optionsReady, journal, remembered);
  } catch (error) {
    cancelButton.hidden = true;
    // A cancel or a failure report must leave before the connection closes.
    await session.receiver.flush();
    session.caller.close();
    throw error;
  }
  cancelButton.hidden = true;
  // The last file's "done" must reach the sender, and a channel closed at once can
  // drop what it has sent but not yet delivered (Firefox's does). The sender lets
  // go when its user moves on; until then, or for a while, the link stays.
  const { caller, receiver } = session;
  void receiver
    .flush()
    .then(() => new Promise<void>((resolve) => {
      caller.onlost = () => resolve();
      setTimeout(resolve, LINGER_MS);
    }))
    .then(() => caller.close());
  return saved;
}

function showRoute(path: Route | null, resumed = false) {
  footer.textContent = footerText(path);
  if (!path) return;
  route.textContent =
    (path === 'direct'
      ? "Coming straight from the sender's computer, end-to-end encrypted."
      : 'Coming through the relay server, still end-to-end encrypted: the server cannot read it.') +
    (resumed ? ` ${RESUMED}` : '');
}

function randomRecipientToken(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Opens a connection, trying again with growing pauses while the sender cannot be
 * reached yet (it may be noticing that its recipient went, or logging in again
 * after losing the server), for as long as it keeps a lost share open.
 */
async function connectPatiently(
  open: () => Promise<Connected>,
  since: number,
  cancelled: () => boolean,
  pause: (ms: number) => Promise<void>,
): Promise<Connected> {
  for (let wait = RETRY_FIRST_MS; ; wait = Math.min(wait * 2, RETRY_MAX_MS)) {
    try {
      return await open();
    } catch (error) {
      const text = (error as Error).message;
      if (text === LINK_MISMATCH || text.startsWith(ENDED_PREFIX)) throw error;
      if (text === SHARE_ENDED && Date.now() - since > ENDED_BELIEVED_MS) throw error;
      console.warn('[receive] Not connected again yet:', text);
    }
    show(RECONNECTING);
    await pause(wait);
    if (cancelled()) throw new Error(CANCELLED);
    if (Date.now() - since > RETURN_GRACE_MS) throw new Error(NOT_RECONNECTED);
  }
}

/**
 * The recipient's side of the share across connections: the one under way, and
 * making a new one when it is lost, for as long as the sender waits.
 */
class Session {
  caller!: Caller;
  receiver!: Receiver;
  /** Rejects on a failure while no request is under way (the user still choosing where to save). */
  readonly stopped: Promise<never>;
  private stop!: (error: Error) => void;
  private cancelled = false;
  private wake: (() => void) | null = null;
  private plan: { index: number; info: FileInfo }[] = [];

  constructor(
    private readonly open: () => Promise<Connected>,
    private readonly key: CryptoKey,
    first: Connected,
    resumed: boolean,
    // This page's own: a sender with several recipients knows it when it comes back.
    private readonly recipient: string,
  ) {
    this.stopped = new Promise<never>((_, reject) => (this.stop = reject));
    this.stopped.catch(() => {});
    this.adopt(first, resumed);
  }

  private adopt({ caller, channel, path }: Connected, resumed: boolean): void {
    this.caller = caller;
    this.receiver = new Receiver(channel, this.key);
    this.receiver.recipient = this.recipient;
    this.receiver.onwait = (ahead) => show(waitingInLine(ahead));
    // A connection lost while nothing is asked for is noticed by the next request.
    this.receiver.onerror = (error) => {
      if (!(error instanceof Interrupted)) this.stop(error);
    };
    caller.onlost = (error) => this.receiver.abort(error);
    this.receiver.expect(this.plan);
    showRoute(path, resumed);
  }

  /** The files that will be asked for whole, in order, over this connection and any after it. */
  expect(plan: { index: number; info: FileInfo }[]): void {
    this.plan = plan;
    this.receiver.expect(plan);
  }

  /** The offered files, asked again over a new connection when the first is lost meanwhile. */
  async list(): Promise<FileInfo[]> {
    try {
      return await this.receiver.list();
    } catch (error) {
      if (!(error instanceof Interrupted)) throw error;
      return this.reconnect(null);
    }
  }

  cancel(): void {
    this.cancelled = true;
    this.receiver.cancel();
    this.wake?.();
  }

  /** Connects again, with growing pauses, until the sender answers with the same files (or `files` is null). */
  async reconnect(files: FileInfo[] | null): Promise<FileInfo[]> {
    this.caller.close();
    show(RECONNECTING);
    showRoute(null);
    const since = Date.now();
    for (;;) {
      const connected = await connectPatiently(this.open, since, () => this.cancelled, (ms) =>
        new Promise<void>((resolve) => {
          this.wake = resolve;
          setTimeout(resolve, ms);
        }),
      );
      if (this.cancelled) {
        connected.caller.close();
        throw new Error(CANCELLED);
      }
      this.adopt(connected, true);
      let list: FileInfo[];
      try {
        list = await this.receiver.list();
      } catch (error) {
        this.caller.close();
        if (!(error instanceof Interrupted) && (error as Error).message !== NO_ANSWER) throw error;
        continue;
      }
      if (files && !sameFiles(list, files)) throw new Error(FILES_CHANGED);
      announce(RESUMED);
      return list;
    }
  }
}

const finished = start().catch((error: Error) => {
  show(error.message === CANCELLED ? 'Cancelled. Nothing more will be received.' : pageText(error), 'error');
  offer.hidden = true;
  document.title = TITLE;
  announce(status.textContent ?? '');
  throw error;
});
finished.catch(() => {}); // shown above
if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceived: finished });
