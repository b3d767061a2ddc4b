// The send page: someone asked for files with this link. The files chosen here
// go to their computer as a share comes to the receive page, the other way
// round: this page serves them, end-to-end encrypted, over a data channel or
// the relay, and after a lost connection it connects again and the transfer
// goes on where it stopped.

import { deriveAuthKey } from '../sharing/caller-auth';
import { isRequestAnswer, OTHER_FILES_TAKEN } from '../sharing/request-texts';
import type { FileInfo } from '../sharing/frames';
import { CONNECTION_LOST, FileTransfer, type SharedFile, type TransferLink } from '../sharing/transfer';
import { droppedFiles } from '../ui/dropped';
import { countFiles, formatBytes } from '../ui/format';
import { footerText } from '../ui/route';
import { connect, type Connected } from './connect';
import { pageText } from './failure';
import { importShareKey, parseShareFragment, shareKeyBytes } from './link';
import {
  BAD_LINK,
  CONNECT_FAILED,
  CONNECT_TIMEOUT,
  LINK_MISMATCH,
  NEEDS_HTTPS,
  NO_RELAY_WITHOUT_WEBRTC,
  SHARE_BUSY,
  SHARE_ENDED,
} from './texts';
import './receive.css';

// A lost connection is made again for as long as the recipient's Ferryhold waits.
const RETURN_GRACE_MS = 10 * 60_000;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 15_000;
// After the last file the link is kept this long, unless the recipient closes it first.
const LINGER_MS = 15_000;
// A file runs at most this far ahead of what the recipient's disk has taken, which
// it reports: the network is often faster than the disk, and what is between them
// would wait in the recipient's memory.
export const AHEAD_LIMIT = 16 * 1024 * 1024;

export const WAITING_FOR_ANSWER = 'Waiting for the recipient to accept the files…';
export const SENT_ALL = 'Sent! The recipient has every file.';
export const RECONNECTING_TO_RECIPIENT = 'Connection lost. Connecting to the recipient again…';
export const NOT_BACK = 'Could not reach the recipient again within 10 minutes. Open the link again to send the files once more.';
export const STOPPED = 'Stopped. Nothing more will be sent.';
export const REQUEST_OVER = 'This link no longer takes files: the recipient closed it or closed Ferryhold. Ask them for a new link.';
export const REQUEST_LINK_MISMATCH =
  'This link does not match the request: part of it is missing or mistyped. Copy the whole link again, or ask for a new one.';

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const status = $('status');
const overall = $('overall');
const overallFill = $('overall-fill');
const figures = $('figures');
const route = $('route');
const choose = $('choose');
const drop = $('drop');
const chosenLine = $('chosen');
const sendButton = $<HTMLButtonElement>('send');
const cancelButton = $<HTMLButtonElement>('cancel');
const filesInput = $<HTMLInputElement>('files-input');
const folderInput = $<HTMLInputElement>('folder-input');
const announcer = $('announce');
const footer = $('footer');

function show(text: string, kind: 'info' | 'error' | 'done' = 'info') {
  status.textContent = text;
  status.className = kind === 'info' ? '' : kind;
}

function showRoute(path: Connected['path'] | null) {
  footer.textContent = footerText(path);
  route.textContent = !path
    ? ''
    : path === 'direct'
      ? "Going straight to the recipient's computer, end-to-end encrypted."
      : 'Going through the relay server, still end-to-end encrypted: the server cannot read it.';
}

function showProgress(sent: number, total: number) {
  overall.hidden = false;
  const percent = total === 0 ? 100 : Math.floor((sent / total) * 100);
  overallFill.style.width = `${percent}%`;
  overall.setAttribute('aria-valuenow', String(percent));
  figures.textContent = `${formatBytes(sent)} of ${formatBytes(total)}`;
}

/** The files chosen, by any of the three ways; a new choice replaces the last. */
function chooseFiles(): Promise<SharedFile[]> {
  return new Promise((resolve) => {
    let files: SharedFile[] = [];
    const chosen = (picked: SharedFile[]) => {
      if (picked.length === 0) return;
      files = picked;
      const total = files.reduce((sum, file) => sum + file.size, 0);
      chosenLine.hidden = false;
      chosenLine.textContent = `${countFiles(files.length)}, ${formatBytes(total)}`;
      sendButton.disabled = false;
    };
    const picked = (input: HTMLInputElement) => () => {
      chosen(Array.from(input.files ?? []));
      input.value = '';
    };
    // The tests hand over files with any names a browser might give.
    if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdChoose: chosen });
    filesInput.onchange = picked(filesInput);
    folderInput.onchange = picked(folderInput);
    $('pick-files').onclick = () => filesInput.click();
    $('pick-folder').onclick = () => folderInput.click();
    document.addEventListener('dragover', (event) => {
      event.preventDefault();
      drop.classList.add('over');
    });
    document.addEventListener('dragleave', () => drop.classList.remove('over'));
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      drop.classList.remove('over');
      droppedFiles(event.dataTransfer).then(chosen, (error) => console.error('[send] Drop failed:', error));
    });
    sendButton.onclick = () => {
      if (files.length > 0) resolve(files);
    };
  });
}

/**
 * Serves the files over one connection after another, for as long as the
 * recipient's Ferryhold waits; resolves once every file is in on its side.
 */
class Sending {
  private readonly total: number;
  private readonly over = new Set<number>();
  private overBytes = 0;
  private transfer: FileTransfer | null = null;
  private caller: Connected['caller'] | null = null;
  private stopped = false;
  private settle!: { resolve: () => void; reject: (error: Error) => void };
  readonly done = new Promise<void>((resolve, reject) => (this.settle = { resolve, reject }));

  constructor(
    private readonly files: SharedFile[],
    private readonly key: CryptoKey,
    private readonly open: () => Promise<Connected>,
  ) {
    this.total = files.reduce((sum, file) => sum + file.size, 0);
  }

  serve({ caller, channel, path }: Connected): void {
    this.caller = caller;
    const link: TransferLink = { close: () => caller.close(), route: path };
    caller.onlost = () => link.onlost?.();
    const transfer = new FileTransfer(channel as ConstructorParameters<typeof FileTransfer>[0], this.key, link);
    this.transfer = transfer;
    transfer.aheadLimit = AHEAD_LIMIT;
    // The tests read how much each connection carried.
    if (__FERRYHOLD_TEST_HOOKS__) ((window as { __ferryholdTransfers?: unknown[] }).__ferryholdTransfers ??= []).push(transfer);
    showRoute(path);
    show(WAITING_FOR_ANSWER);
    let current = -1;
    transfer.onfilebegin = (_info, index) => {
      current = index;
      show(`Sending ${this.files[index]?.name ?? ''}…`);
    };
    transfer.onprogress = (now) => showProgress(this.overBytes + now, this.total);
    const fileOver = (index: number, info: FileInfo | undefined) => {
      if (index < 0 || this.over.has(index)) return;
      this.over.add(index);
      this.overBytes += info?.size ?? 0;
      showProgress(this.overBytes, this.total);
      if (this.over.size === this.files.length) this.settle.resolve();
    };
    transfer.onfilefinished = (info) => fileOver(current, info);
    // Everything arrived, and only the last "done" was lost with a connection.
    transfer.onallreceived = () => this.settle.resolve();
    transfer.onfilefailed = (info, _error, index) => fileOver(index, info);
    transfer.onerror = (error) => {
      if (this.transfer !== transfer || this.stopped || this.over.size === this.files.length) return;
      if (error.message === CONNECTION_LOST) return void this.reconnect();
      this.settle.reject(error);
    };
    transfer.serveFiles(this.files);
  }

  cancel(): void {
    this.stopped = true;
    void this.transfer?.cancel().finally(() => this.caller?.close());
    this.settle.reject(new Error(STOPPED));
  }

  /** Lets go of the link once the recipient closed it, or after a while. */
  linger(): void {
    const caller = this.caller;
    if (!caller) return;
    const closed = new Promise<void>((resolve) => {
      caller.onlost = () => resolve();
      setTimeout(resolve, LINGER_MS);
    });
    void closed.then(() => caller.close());
  }

  private async reconnect(): Promise<void> {
    this.caller?.close();
    show(RECONNECTING_TO_RECIPIENT);
    showRoute(null);
    const since = Date.now();
    for (let wait = RETRY_FIRST_MS; !this.stopped; wait = Math.min(wait * 2, RETRY_MAX_MS)) {
      try {
        return this.serve(await this.open());
      } catch (error) {
        console.warn('[send] Not connected again yet:', (error as Error).message);
      }
      if (Date.now() - since > RETURN_GRACE_MS) return this.settle.reject(new Error(NOT_BACK));
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }
}

async function start(): Promise<void> {
  if (!globalThis.crypto?.subtle) throw new Error(NEEDS_HTTPS);
  const link = parseShareFragment(location.hash);
  const secret = link ? await importShareKey(link.key).then(() => shareKeyBytes(link.key)).catch(() => null) : null;
  if (!link || !secret) throw new Error(BAD_LINK);
  const key = await crypto.subtle.importKey('raw', secret, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const authKey = await deriveAuthKey(secret);
  const preferRelay = new URLSearchParams(location.search).has('relay');

  const files = await chooseFiles();
  choose.hidden = true;
  show('Connecting to the recipient…');
  const open = () => connect(link.sessionId, authKey, preferRelay);
  const sending = new Sending(files, key, open);
  cancelButton.hidden = false;
  cancelButton.onclick = () => sending.cancel();
  if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdSending: sending });
  sending.serve(await open());
  try {
    await sending.done;
  } finally {
    cancelButton.hidden = true;
  }
  show(SENT_ALL, 'done');
  announcer.textContent = SENT_ALL;
  sending.linger();
}

// The texts the page shares with the receive page speak of a share and its sender:
// here they are said of a request and its recipient.
const REQUEST_WORDS: Record<string, string> = {
  [NEEDS_HTTPS]:
    'This page must be opened over https: browsers allow the encryption it needs only on secure pages. Ask for an https link.',
  [BAD_LINK]: 'This link is incomplete or damaged. Ask for a new one.',
  [SHARE_BUSY]: OTHER_FILES_TAKEN,
  [SHARE_ENDED]: REQUEST_OVER,
  [LINK_MISMATCH]: REQUEST_LINK_MISMATCH,
  [CONNECT_TIMEOUT]: 'Could not connect to the recipient within 20 seconds. Check your network, then open the link again.',
  [CONNECT_FAILED]: 'Could not connect to the recipient. Open the link again, or ask for a new one.',
  [NO_RELAY_WITHOUT_WEBRTC]:
    "This browser cannot connect to the recipient directly (its WebRTC is missing or switched off), and the recipient's Ferryhold did not offer its relay instead. Open the link in another browser.",
};

// The recipient's answers are shown in its words; anything else in the page's.
function failureText(error: Error): string {
  if (error.message === STOPPED || isRequestAnswer(error.message)) return error.message;
  return REQUEST_WORDS[error.message] ?? pageText(error);
}

const finished = start().catch((error: Error) => {
  show(failureText(error), 'error');
  choose.hidden = true;
  announcer.textContent = status.textContent ?? '';
  throw error;
});
finished.catch(() => {}); // shown above
if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdSent: finished });
