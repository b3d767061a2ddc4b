// The receive page: reads the share link, connects to the sender, fetches every
// offered file and saves it.

import { SIGNALING_URL } from '../settings';
import { countFiles, formatBytes } from '../ui/format';
import { Caller } from './caller';
import { importShareKey, parseShareFragment, shareKeyBytes } from './link';
import { deriveAuthKey } from '../sharing/caller-auth';
import { CANCELLED, FileFailed, Receiver } from './receiver';
import { BAD_LINK, CONNECT_TIMEOUT } from './texts';
import type { TransferChannel } from '../signaling/peer';
import type { FileInfo } from '../sharing/frames';
import './receive.css';

// "Connecting to the sender…" never lasts longer than this.
const CONNECT_LIMIT_MS = 20_000;

const status = document.getElementById('status')!;
const list = document.getElementById('files')!;
const cancelButton = document.getElementById('cancel') as HTMLButtonElement;

function show(text: string, kind: 'info' | 'error' | 'done' = 'info') {
  status.textContent = text;
  status.className = kind;
}

interface Row {
  progress: HTMLProgressElement;
  state: HTMLElement;
  item: HTMLElement;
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
  const progress = document.createElement('progress');
  progress.max = Math.max(info.size, 1);
  progress.value = 0;
  const state = document.createElement('span');
  state.className = 'state';
  item.append(path, size, progress, state);
  list.append(item);
  return { progress, state, item };
}

// An anchor download works in every browser; the browser picks a safe file name.
function save(blob: Blob, name: string) {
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

async function receive(receiver: Receiver): Promise<string[]> {
  const files = await receiver.list();
  if (files.length === 0) {
    show('The sender offered no files.', 'error');
    return [];
  }
  const rows = files.map(addRow);
  cancelButton.hidden = false;
  const saved: string[] = [];
  const failed: string[] = [];
  for (const [index, info] of files.entries()) {
    const row = rows[index];
    row.item.classList.add('active');
    show(`Receiving ${index + 1} of ${files.length}…`);
    let blob: Blob;
    try {
      blob = await receiver.download(index, info, (received) => (row.progress.value = received));
    } catch (error) {
      if (!(error instanceof FileFailed)) throw error;
      // That file alone could not be sent; nothing of it is saved, and the rest still comes.
      failed.push(error.message);
      row.item.classList.replace('active', 'failed');
      row.state.textContent = 'Not sent';
      row.state.title = error.message;
      continue;
    }
    row.progress.value = row.progress.max;
    save(blob, info.name);
    saved.push(info.relativePath || info.name);
    row.item.classList.replace('active', 'saved');
    row.state.textContent = 'Saved';
  }
  cancelButton.hidden = true;
  if (failed.length === 0) show(`${countFiles(files.length)} received.`, 'done');
  else show(`${saved.length} of ${countFiles(files.length)} received. ${failed.join('. ')}.`, 'error');
  return saved;
}

async function start(): Promise<string[]> {
  const link = parseShareFragment(location.hash);
  const key = link ? await importShareKey(link.key).catch(() => null) : null;
  const authKey = link && key ? await deriveAuthKey(shareKeyBytes(link.key)) : null;
  if (!link || !key || !authKey) throw new Error(BAD_LINK);

  const query = new URLSearchParams(location.search);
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
  show(path === 'direct' ? 'Connected to the sender' : 'Connected to the sender through the relay');
  // Tests of the connection alone drive the channel themselves.
  if (__FERRYHOLD_TEST_HOOKS__ && query.has('connect-only')) return [];

  const receiver = new Receiver(channel, key);
  caller.onlost = (error) => receiver.abort(error);
  cancelButton.onclick = () => receiver.cancel();
  try {
    return await receive(receiver);
  } finally {
    cancelButton.hidden = true;
    // A cancel or a failure report must leave before the connection closes.
    await receiver.flush();
    caller.close();
  }
}

const finished = start().catch((error: Error) => {
  show(error.message === CANCELLED ? 'Cancelled. Nothing more will be received.' : error.message, 'error');
  throw error;
});
finished.catch(() => {}); // shown above
if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceived: finished });
