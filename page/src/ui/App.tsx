import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, WINDOW_FOCUS_EVENT } from '../host';
import { closeAllRtcSessions, closeWebSocket } from '../signaling/client';
import type { Route } from '../signaling/peer';
import { startQuickShare, type ShareListener } from '../sharing/quickshare';
import type { FileTransfer, SharedFile } from '../sharing/transfer';
import { droppedFiles } from './dropped';
import { formatBytes } from './format';
import { rowsInView, scrollToShow } from './rows-in-view';
import { LinkActions, LinkCode, ProgressRing } from './link-parts';
import { footerText, sendingRouteLine } from './route';
import { followShare } from './share-flow';
import { recipientLine, RecipientState, type RecipientRow } from './recipients-flow';
import { durationText } from '../sharing/limits';
import { SettingsView } from './SettingsView';
import { RequestView } from './RequestView';
import {
  CHOOSING,
  GRACE_LINE,
  mailtoUrl,
  NO_PROGRESS,
  ONLY_THIS_COMPUTER,
  onlyThisComputer,
  percentage,
  RESUMED_LINE,
  ShareState,
  transferredLine,
  WAITING_FOR_RETURN,
  type Progress,
} from './share';

const COPIED_MS = 2000;
const PASSPHRASE_NOTE = 'Recipients need the passphrase too: send it another way.';
/** Host event: the user chose Quit; the page winds the share down, then asks the host to exit. */
const QUIT_REQUESTED_EVENT = 'quit-requested';
/** Host event: the tray menu's "Settings…". */
const OPEN_SETTINGS_EVENT = 'open-settings';
/** Host event: the tray menu's "Receive files…". */
const OPEN_REQUEST_EVENT = 'open-request';

function notify(title: string, body: string) {
  new Notification(title, { title, body } as NotificationOptions);
}

export function App({ onFirstShown }: { onFirstShown?: () => void }) {
  const [state, setState] = useState<ShareState>(ShareState.IDLE);
  const [files, setFiles] = useState<SharedFile[]>([]);
  const [link, setLink] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);
  const [error, setError] = useState<string | null>(null);
  const [resumed, setResumed] = useState(false);
  const [route, setRoute] = useState<Route | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [copied, setCopied] = useState(false);
  const [choosing, setChoosing] = useState(false);
  // The Settings view covers the window; a share under way goes on behind it.
  const [settingsOpen, setSettingsOpen] = useState(false);
  // "Receive files…" covers the window too; it is offered only while no share runs.
  const [requestOpen, setRequestOpen] = useState(false);
  const requestOpenRef = useRef(false);
  const endRequest = useRef<(() => Promise<void>) | null>(null);
  const openRequest = (open: boolean) => {
    requestOpenRef.current = open;
    setRequestOpen(open);
  };
  // Asked of every recipient of the next share, on top of the link; empty for none.
  const [passphrase, setPassphrase] = useState('');
  const [protectedShare, setProtectedShare] = useState(false);
  // Who may receive a share and when its link stops working; kept from share to share.
  const [anyone, setAnyone] = useState(false);
  const anyoneRef = useRef(anyone);
  const [expiry, setExpiry] = useState(0); // seconds; 0 for while the app runs
  const [downloadLimit, setDownloadLimit] = useState(0); // 0 for any number
  const [recipients, setRecipients] = useState<RecipientRow[] | null>(null);
  const [summary, setSummary] = useState('');
  const [ended, setEnded] = useState<string | null>(null);
  // The running share's listener: the choice of recipients may change while it waits.
  const listener = useRef<ShareListener | null>(null);

  // Each share has a number; callbacks of a share the window no longer shows are ignored.
  const shareNumber = useRef(0);
  // The state as callbacks must see it: set together with the rendered state, never behind it.
  const stateRef = useRef(state);
  const go = (next: ShareState) => {
    stateRef.current = next;
    setState(next);
  };
  // The running share's endpoint, for Cancel and Quit.
  const transfer = useRef<Pick<FileTransfer, 'cancel' | 'close'> | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const filesInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const refuseMenu = (event: Event) => event.preventDefault();
    document.addEventListener('contextmenu', refuseMenu);
    const unlisten = listen<boolean>(WINDOW_FOCUS_EVENT, (focused) => {
      // A request waiting for its sender stays in view, as a share waiting for its recipient does.
      if (focused === false && stateRef.current === ShareState.IDLE && !requestOpenRef.current)
        void invoke('window.hide').catch(() => {});
    }).catch(() => undefined);
    const unlistenQuit = listen(QUIT_REQUESTED_EVENT, () => {
      // A request under way tells its sender and removes what did not finish, too.
      void Promise.allSettled([endShare(), endRequest.current?.()]).finally(() =>
        invoke('process.exit', { code: 0 }).catch(() => {}),
      );
    }).catch(() => undefined);
    const unlistenSettings = listen(OPEN_SETTINGS_EVENT, () => setSettingsOpen(true)).catch(() => undefined);
    const unlistenRequest = listen(OPEN_REQUEST_EVENT, () => {
      if (stateRef.current === ShareState.IDLE) openRequest(true);
    }).catch(() => undefined);
    onFirstShown?.();
    return () => {
      document.removeEventListener('contextmenu', refuseMenu);
      void unlisten.then((stop) => stop?.());
      void unlistenQuit.then((stop) => stop?.());
      void unlistenSettings.then((stop) => stop?.());
      void unlistenRequest.then((stop) => stop?.());
      void closeWebSocket();
    };
  }, []);

  function startShare(chosen: SharedFile[]) {
    if (chosen.length === 0) return;
    const mine = ++shareNumber.current;
    setFiles(chosen);
    go(ShareState.WAITING);
    setError(null);
    setLink(null);
    setProgress(NO_PROGRESS);
    setResumed(false);
    setChoosing(false);
    setRoute(null);
    setRecipients(null);
    setSummary('');
    setEnded(null);
    listener.current = null;
    const limits = {
      seconds: expiry > 0 ? expiry : undefined,
      downloads: anyoneRef.current && downloadLimit > 0 ? downloadLimit : undefined,
    };
    // Each share its own passphrase: the field starts empty again for the next.
    const words = passphrase.trim();
    setProtectedShare(words !== '');
    setPassphrase('');
    console.log('[App] isSecureContext:', window.isSecureContext);
    console.log('[App] location:', location.href);

    void followShare(chosen, {
      startQuickShare: (onlink, oncandidate, oncallersgone, onreturn) =>
        startQuickShare(onlink, oncandidate, oncallersgone, onreturn, {
          passphrase: words,
          anyone: anyoneRef.current,
          onlistener: (running) => {
            if (shareNumber.current === mine) listener.current = running;
          },
        }),
      anyone: () => anyoneRef.current,
      limits,
      end: (reason) => listener.current?.end(reason),
      track: (endpoint) => {
        if (__FERRYHOLD_TEST_HOOKS__) ((window as { __ferryholdTransfers?: unknown[] }).__ferryholdTransfers ??= []).push(endpoint);
      },
      notify,
      attach: (endpoint) => {
        transfer.current = endpoint;
        // The tests read how much each connection carried.
        if (__FERRYHOLD_TEST_HOOKS__) ((window as { __ferryholdTransfers?: unknown[] }).__ferryholdTransfers ??= []).push(endpoint);
      },
      release: closeAllRtcSessions,
      state: () => stateRef.current,
      isCurrent: () => shareNumber.current === mine,
      apply: (change) => {
        if (change.link !== undefined) setLink(change.link);
        if (change.progress !== undefined) setProgress(change.progress);
        if (change.error !== undefined) setError(change.error);
        if (change.resumed !== undefined) setResumed(change.resumed);
        if (change.choosing !== undefined) setChoosing(change.choosing);
        if (change.route !== undefined) setRoute(change.route);
        if (change.recipients !== undefined) setRecipients(change.recipients);
        if (change.summary !== undefined) setSummary(change.summary);
        if (change.ended !== undefined) setEnded(change.ended);
        if (change.state !== undefined) go(change.state);
      },
    });
  }

  // Ends the share: a transfer under way stops reading and tells the recipient, then
  // the sessions log out and the signaling connection closes, in that order.
  function endShare(): Promise<void> {
    const mine = ++shareNumber.current;
    const running = transfer.current;
    transfer.current = null;
    // Only a transfer under way is cancelled: after "Sent!" the recipient has everything.
    const winding = stateRef.current === ShareState.TRANSFERRING ? running?.cancel() : running?.close();
    return Promise.resolve(winding).finally(() => {
      if (shareNumber.current !== mine) return; // a newer share has started and owns the sessions
      closeAllRtcSessions();
      void closeWebSocket().catch(() => {});
    });
  }

  // Who may receive the files: changeable until the first recipient arrives.
  function chooseRecipients(value: string) {
    const many = value === 'anyone';
    anyoneRef.current = many;
    setAnyone(many);
    if (listener.current) listener.current.anyone = many;
  }

  // A share for anyone with the link ends when the user says so: the window then sums it up.
  function endRecipients() {
    void transfer.current?.cancel();
  }

  function reset() {
    void endShare();
    go(ShareState.IDLE);
    setFiles([]);
    setLink(null);
    setProgress(NO_PROGRESS);
    setError(null);
    setRoute(null);
  }

  async function copyLink() {
    if (!link) return;
    try {
      await invoke('clipboard.write_text', { text: link });
    } catch (failure) {
      console.error('Copy failed:', failure);
      return;
    }
    setCopied(true);
    if (!copiedTimer.current) copiedTimer.current = setTimeout(() => {
      copiedTimer.current = undefined;
      setCopied(false);
    }, COPIED_MS);
  }

  function email() {
    if (link) void invoke('opener.open_url', { url: mailtoUrl(link) }).catch((failure) => console.error(failure));
  }

  function picked(event: Event) {
    const input = event.currentTarget as HTMLInputElement;
    // The app's engine lists each folder inside a picked folder as a "." of its own; no file is named so.
    const chosen = Array.from(input.files ?? []).filter((file) => file.name !== '.');
    input.value = ''; // the same choice again is a new choice
    startShare(chosen);
  }

  function dropped(event: DragEvent) {
    event.preventDefault();
    setDragOver(false);
    droppedFiles(event.dataTransfer).then(startShare, (failure) => console.error('Drop failed:', failure));
  }

  return (
    <div class="app">
      <header class="header">
        <h1 class="logo">
          ferry<span class="accent">hold</span>
        </h1>
      </header>
      <main class="main">
        {settingsOpen && <SettingsView onBack={() => setSettingsOpen(false)} />}
        {!settingsOpen && requestOpen && <RequestView onClose={() => openRequest(false)} notify={notify} onEnd={(end) => (endRequest.current = end)} />}
        {!settingsOpen && !requestOpen && state === ShareState.IDLE && (
          <div class="start">
            <div
              class={dragOver ? 'dropzone drag-over' : 'dropzone'}
              onDragOver={(event) => {
                event.preventDefault();
                setDragOver(true);
              }}
              onDragLeave={() => setDragOver(false)}
              onDrop={dropped}
            >
              <div class="drop-content">
                <div class="drop-icon">
                  <svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5">
                    <path d="M12 16V4m0 0l-4 4m4-4l4 4" />
                    <path d="M3 16v2a2 2 0 002 2h14a2 2 0 002-2v-2" />
                  </svg>
                </div>
                <p class="drop-text">Drop files here to share</p>
                <div class="browse-options">
                  <button type="button" class="browse-btn" onClick={() => filesInput.current?.click()}>
                    Files
                  </button>
                  <span class="browse-divider">or</span>
                  <button type="button" class="browse-btn" onClick={() => folderInput.current?.click()}>
                    Folder
                  </button>
                </div>
              </div>
            </div>
            <div class="share-options">
              <input
                id="share-passphrase"
                class="share-option passphrase-input"
                type="password"
                autocomplete="new-password"
                spellcheck={false}
                placeholder="Passphrase (optional)"
                aria-label="Passphrase for recipients (optional)"
                value={passphrase}
                onInput={(event) => setPassphrase((event.currentTarget as HTMLInputElement).value)}
              />
              <RecipientsChoice anyone={anyone} onChange={chooseRecipients} />
              <select
                id="share-expiry"
                class="share-option"
                aria-label="When the link stops working"
                value={String(expiry)}
                onChange={(event) => setExpiry(Number((event.currentTarget as HTMLSelectElement).value))}
              >
                <option value="0">Open while Ferryhold runs</option>
                {EXPIRY_CHOICES.map((seconds) => (
                  <option value={String(seconds)} key={seconds}>
                    Ends after {durationText(seconds)}
                  </option>
                ))}
              </select>
              {anyone && (
                <select
                  id="share-downloads"
                  class="share-option"
                  aria-label="Downloads before the link stops working"
                  value={String(downloadLimit)}
                  onChange={(event) => setDownloadLimit(Number((event.currentTarget as HTMLSelectElement).value))}
                >
                  <option value="0">Any number of downloads</option>
                  {DOWNLOAD_CHOICES.map((n) => (
                    <option value={String(n)} key={n}>
                      Ends after {n} download{n === 1 ? '' : 's'}
                    </option>
                  ))}
                </select>
              )}
              <div class="idle-links">
                <button type="button" class="btn-text request-link" onClick={() => openRequest(true)}>
                  Receive files…
                </button>
                <button type="button" class="btn-text settings-link" onClick={() => setSettingsOpen(true)}>
                  Settings
                </button>
              </div>
            </div>
          </div>
        )}

        {!settingsOpen && (state === ShareState.WAITING || state === ShareState.CONNECTING) && (
          <div
            class={['share-panel', link && onlyThisComputer(link) && 'local', protectedShare && 'protected'].filter(Boolean).join(' ')}
          >
            <LinkCode link={link} />
            <div class="share-info">
              <p class="share-status">
                {state === ShareState.WAITING ? (
                  <>
                    <span class="pulse green" /> {anyone ? 'Waiting for recipients' : 'Waiting for recipient'}
                  </>
                ) : (
                  <>
                    <span class="pulse orange" /> Connecting...
                  </>
                )}
              </p>
              <FileList files={files} />
              {link && (
                <>
                  <LinkActions link={link} copied={copied} onCopy={copyLink} onEmail={email} />
                  <RecipientsChoice anyone={anyone} onChange={chooseRecipients} />
                  {protectedShare && <p class="share-note passphrase-note">{PASSPHRASE_NOTE}</p>}
                  {onlyThisComputer(link) && <p class="share-note">{ONLY_THIS_COMPUTER}</p>}
                </>
              )}
            </div>
            <button type="button" class="btn-text" onClick={reset}>
              Cancel
            </button>
          </div>
        )}

        {!settingsOpen && state === ShareState.TRANSFERRING && recipients && (
          <div class="recipients-panel">
            <p class="share-status">
              <span class="pulse green" /> {openLine(expiry, downloadLimit)}
            </p>
            {link && <LinkActions link={link} copied={copied} onCopy={copyLink} onEmail={email} />}
            <ul class="recipient-list">
              {recipients.map((row) => (
                <RecipientItem row={row} key={row.number} />
              ))}
            </ul>
            <p class="transfer-info recipients-count">{countLine(recipients)}</p>
            <button type="button" class="btn-text end-share" onClick={endRecipients}>
              End Share
            </button>
          </div>
        )}

        {!settingsOpen && state === ShareState.ENDED && (
          <div class="success-panel ended-panel">
            <div class={summary.startsWith('Sent') ? 'success-icon' : 'success-icon none'}>{summary.startsWith('Sent') ? '✓' : '–'}</div>
            <h2 class="ended-title">Share ended</h2>
            <p class="success-subtitle ended-summary">{summary}</p>
            {ended && <p class="error-message ended-reason">{ended}</p>}
            <button type="button" class="btn btn-primary" onClick={reset}>
              Share More
            </button>
          </div>
        )}

        {!settingsOpen && (state === ShareState.TRANSFERRING || state === ShareState.INTERRUPTED) && !recipients && (
          <div class={state === ShareState.INTERRUPTED ? 'transfer-panel interrupted' : 'transfer-panel'}>
            <ProgressRing percent={percentage(progress)} />
            {state === ShareState.INTERRUPTED ? (
              <>
                <p class="transfer-status">{WAITING_FOR_RETURN}</p>
                <p class="transfer-note">{GRACE_LINE}</p>
              </>
            ) : (
              <>
                <p class="transfer-status">{choosing ? CHOOSING : 'Sending...'}</p>
                {!choosing && resumed && <p class="transfer-note">{RESUMED_LINE}</p>}
                {route && <p class="transfer-note transfer-route">{sendingRouteLine(route)}</p>}
              </>
            )}
            <FileList files={files} fileIndex={choosing ? undefined : progress.fileIndex} />
            {!choosing && (
              <p class="transfer-info">
                {formatBytes(progress.current)} / {formatBytes(progress.total)}
              </p>
            )}
            <button type="button" class="btn-text" onClick={reset}>
              Cancel
            </button>
          </div>
        )}

        {!settingsOpen && state === ShareState.FINISHED && (
          <div class="success-panel">
            <div class="success-icon">✓</div>
            <h2 class="success-title">Sent!</h2>
            <p class="success-subtitle">{transferredLine(files.length)}</p>
            <button type="button" class="btn btn-primary" onClick={reset}>
              Share More
            </button>
          </div>
        )}

        {!settingsOpen && state === ShareState.ERROR && (
          <div class="error-panel">
            <div class="error-icon">!</div>
            <h2 class="error-title">Failed</h2>
            <p class="error-message">{error}</p>
            <button type="button" class="btn btn-primary" onClick={reset}>
              Try Again
            </button>
            <button type="button" class="btn-text" onClick={() => setSettingsOpen(true)}>
              Settings
            </button>
          </div>
        )}
      </main>
      <footer class="footer">
        <p>{footerText(route)}</p>
      </footer>
      <input ref={filesInput} type="file" multiple hidden onChange={picked} />
      {/* A property, not an attribute: set to "" it would be false, and the picker would take files. */}
      <input ref={folderInput} id="folderInput" type="file" {...{ webkitdirectory: true }} hidden onChange={picked} />
    </div>
  );
}

// The tests' builds also offer a limit short enough to wait for.
const EXPIRY_CHOICES = [600, 3600, 86_400, ...(__FERRYHOLD_TEST_HOOKS__ ? [6] : [])];
const DOWNLOAD_CHOICES = [1, 2, 3, 5, 10, 25];

function RecipientsChoice({ anyone, onChange }: { anyone: boolean; onChange: (value: string) => void }) {
  return (
    <select
      id="share-recipients"
      class="share-option"
      aria-label="Who may receive the files"
      value={anyone ? 'anyone' : 'one'}
      onChange={(event) => onChange((event.currentTarget as HTMLSelectElement).value)}
    >
      <option value="one">One recipient</option>
      <option value="anyone">Anyone with the link</option>
    </select>
  );
}

/** "Open to anyone with the link, until 3 downloads or 1 hour". */
function openLine(seconds: number, downloads: number): string {
  const limits = [downloads > 0 && `${downloads} download${downloads === 1 ? '' : 's'}`, seconds > 0 && durationText(seconds)].filter(Boolean);
  return `Open to anyone with the link${limits.length ? `, until ${limits.join(' or ')}` : ''}`;
}

/** "2 received · 1 receiving · 1 in line". */
function countLine(rows: RecipientRow[]): string {
  const count = (...states: RecipientState[]) => rows.filter((row) => states.includes(row.state)).length;
  const parts = [
    [count(RecipientState.DONE), 'received'],
    [count(RecipientState.CHOOSING, RecipientState.RECEIVING), 'receiving'],
    [count(RecipientState.WAITING), 'in line'],
  ] as const;
  const shown = parts.filter(([n]) => n > 0).map(([n, what]) => `${n} ${what}`);
  return shown.length ? shown.join(' · ') : 'Waiting for recipients';
}

function RecipientItem({ row }: { row: RecipientRow }) {
  const percent = percentage({ current: row.current, total: row.total, fileIndex: 0 });
  return (
    <li class={`recipient ${row.state}`}>
      <div class="recipient-head">
        <span class="recipient-name">Recipient {row.number}</span>
        {row.route && <span class="recipient-route">{row.route === 'relay' ? 'relay' : 'direct'}</span>}
        <span class="recipient-percent">{percent}%</span>
      </div>
      <div class="recipient-bar">
        <div style={{ width: `${percent}%` }} />
      </div>
      <span class="recipient-state">{recipientLine(row)}</span>
    </li>
  );
}

// Before the first row is measured: a row of the stylesheet's padding and one line.
const FILE_ROW_GUESS = 40;

function FileList({ files, fileIndex }: { files: SharedFile[]; fileIndex?: number }) {
  const list = useRef<HTMLUListElement>(null);
  const [, repaint] = useState(0);
  // What the list shows: the scroll position, its height and the rows' height, read from the page.
  const view = useRef({ top: 0, height: 120, rowHeight: FILE_ROW_GUESS, revealed: -1 });
  const v = view.current;
  // The file being sent comes into view when it starts, however long the list; the
  // user may scroll away until the next one.
  const by = fileIndex !== undefined && fileIndex !== v.revealed ? scrollToShow(fileIndex, v.rowHeight, v.top, v.height) : 0;
  if (fileIndex !== undefined) v.revealed = fileIndex;
  v.top += by;
  const { first, end } = rowsInView(files.length, v.rowHeight, v.top, v.height);
  useLayoutEffect(() => {
    const element = list.current!;
    if (by !== 0) element.scrollTop = v.top;
    v.top = element.scrollTop;
    const row = element.querySelector('.file-item:not(:last-child)')?.getBoundingClientRect().height;
    if ((row && Math.abs(row - v.rowHeight) > 0.5) || element.clientHeight !== v.height) {
      v.rowHeight = row || v.rowHeight;
      v.height = element.clientHeight;
      v.revealed = -1;
      repaint((n) => n + 1);
    }
  });
  const onScroll = () => {
    v.top = list.current!.scrollTop;
    repaint((n) => n + 1);
  };
  return (
    <ul class="file-list" ref={list} onScroll={onScroll}>
      <Spacer rows={first} rowHeight={v.rowHeight} />
      {files.slice(first, end).map((file, offset) => {
        const index = first + offset;
        const marks = fileIndex === undefined ? '' : index < fileIndex ? ' done' : index === fileIndex ? ' active' : '';
        return (
          <li class={`file-item${marks}`} key={index} aria-setsize={files.length} aria-posinset={index + 1}>
            <span class="file-name">{file.name}</span>
            <span class="file-size">{formatBytes(file.size)}</span>
          </li>
        );
      })}
      <Spacer rows={files.length - end} rowHeight={v.rowHeight} />
    </ul>
  );
}

// Stands for rows not built. Padding on the list would not do: with its height bounded
// and border-box sizing, padding makes it taller instead of scrolling.
function Spacer({ rows, rowHeight }: { rows: number; rowHeight: number }) {
  return rows > 0 ? <li class="file-spacer" aria-hidden="true" style={{ height: `${rows * rowHeight}px` }} /> : null;
}
