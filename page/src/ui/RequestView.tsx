// "Receive files…": a link and its QR code for someone with only a browser, the
// folder their files will go to, what they offer (to accept or decline), and
// how it arrives.

import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../host';
import { closeAllRtcSessions, closeWebSocket } from '../signaling/client';
import { startRequest } from '../sharing/quickshare';
import { countFiles, formatBytes } from './format';
import { LinkActions, LinkCode, ProgressRing } from './link-parts';
import { IncomingRequest, RequestPhase, type RequestView as View } from './request-flow';
import { ONLY_THIS_COMPUTER, onlyThisComputer, percentage } from './share';

const SHOWN_NAMES = 5;
const COPIED_MS = 2000;
export const WAITING_FOR_SENDER = 'Waiting for the sender';
export const SENDER_LOST = 'Connection lost. Waiting for the sender to come back…';

/** "3 files, 12.4 MB". */
export const offerLine = (files: number, total: number) => `${countFiles(files)}, ${formatBytes(total)}`;

export function RequestView({
  onClose,
  notify,
  onEnd,
}: {
  onClose: () => void;
  notify: (title: string, body: string) => void;
  /** How to end the request when the app quits (null once it is gone). */
  onEnd?: (end: (() => Promise<void>) | null) => void;
}) {
  const [view, setView] = useState<View | null>(null);
  const [folder, setFolder] = useState('');
  const [copied, setCopied] = useState(false);
  const request = useRef<IncomingRequest | null>(null);

  useEffect(() => {
    let open = true;
    void (async () => {
      const chosen = await invoke<string>('incoming.default_folder').catch(() => '');
      if (!open) return;
      setFolder(chosen);
      const running = new IncomingRequest(chosen, {
        invoke,
        startRequest,
        notify,
        onchange: setView,
        release: () => {
          closeAllRtcSessions();
          void closeWebSocket().catch(() => {});
        },
      });
      request.current = running;
      onEnd?.(() => running.end());
      if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdRequest: running });
      await running.start();
    })();
    return () => {
      open = false;
      onEnd?.(null);
      void request.current?.end();
    };
  }, []);

  const phase = view?.phase ?? RequestPhase.STARTING;
  // An offer asks for an answer: the window comes forward.
  useEffect(() => {
    if (phase !== RequestPhase.OFFERED) return;
    void invoke('window.show').then(() => invoke('window.set_focus')).catch(() => {});
  }, [phase]);
  const link = view?.link ?? null;
  const mayChangeFolder = phase === RequestPhase.STARTING || phase === RequestPhase.WAITING || phase === RequestPhase.OFFERED;

  async function changeFolder() {
    const chosen = await invoke<string | null>('dialog.open', { directory: true, defaultPath: folder, title: 'Save received files in' }).catch(
      () => null,
    );
    if (!chosen || !request.current) return;
    request.current.folder = chosen;
    setFolder(chosen);
  }

  async function copyLink() {
    if (!link) return;
    await invoke('clipboard.write_text', { text: link }).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (failure) => console.error('Copy failed:', failure),
    );
  }

  function close() {
    void request.current?.end();
    onClose();
  }

  const percent = percentage({ current: view?.received ?? 0, total: view?.total ?? 0, fileIndex: 0 });
  return (
    <div class="request-panel">
      <h2 class="request-title">Receive files</h2>
      {(phase === RequestPhase.STARTING || phase === RequestPhase.WAITING) && (
        <>
          <LinkCode link={link} />
          <p class="share-status">
            <span class="pulse green" /> {WAITING_FOR_SENDER}
          </p>
          {link && (
            <>
              <LinkActions link={link} copied={copied} onCopy={copyLink} />
              {onlyThisComputer(link) && <p class="share-note">{ONLY_THIS_COMPUTER}</p>}
            </>
          )}
        </>
      )}

      {phase === RequestPhase.OFFERED && view && (
        <div class="request-offer">
          <p class="request-offer-line">{offerLine(view.files.length, view.total)}</p>
          <ul class="file-list">
            {view.files.slice(0, SHOWN_NAMES).map((file, index) => (
              <li class="file-item" key={index}>
                <span class="file-name">{file.relativePath || file.name}</span>
                <span class="file-size">{formatBytes(file.size)}</span>
              </li>
            ))}
          </ul>
          {view.files.length > SHOWN_NAMES && <p class="share-note">and {countFiles(view.files.length - SHOWN_NAMES)} more</p>}
          <div class="share-actions">
            <button type="button" class="btn btn-primary request-accept" onClick={() => void request.current?.accept()}>
              Accept
            </button>
            <button type="button" class="btn btn-secondary request-decline" onClick={() => void request.current?.decline()}>
              Decline
            </button>
          </div>
        </div>
      )}

      {(phase === RequestPhase.RECEIVING || phase === RequestPhase.INTERRUPTED) && view && (
        <div class={phase === RequestPhase.INTERRUPTED ? 'transfer-panel interrupted' : 'transfer-panel'}>
          <ProgressRing percent={percent} />
          <p class="transfer-status">{phase === RequestPhase.INTERRUPTED ? SENDER_LOST : 'Receiving...'}</p>
          {view.route && (
            <p class="transfer-note transfer-route">
              {view.route === 'relay' ? 'Through the relay server, end-to-end encrypted' : 'Straight from the sender, end-to-end encrypted'}
            </p>
          )}
          <p class="transfer-info">
            {formatBytes(view.received)} / {formatBytes(view.total)}
          </p>
        </div>
      )}

      {phase === RequestPhase.RECEIVED && view && (
        <div class="success-panel">
          <div class="success-icon">✓</div>
          <h2 class="success-title">Received!</h2>
          <p class="success-subtitle request-saved">{countFiles(view.saved)} saved</p>
          {view.failures.length > 0 && <p class="error-message">{view.failures.join(' ')}</p>}
          <button type="button" class="btn btn-secondary request-reveal" onClick={() => void request.current?.reveal()}>
            Open Folder
          </button>
        </div>
      )}

      {(phase === RequestPhase.DECLINED || phase === RequestPhase.FAILED) && view && (
        <div class="error-panel">
          <div class="error-icon">{phase === RequestPhase.DECLINED ? '–' : '!'}</div>
          <h2 class="error-title">{phase === RequestPhase.DECLINED ? 'Declined' : 'Failed'}</h2>
          <p class="error-message request-error">
            {phase === RequestPhase.DECLINED ? 'Nothing was saved.' : view.error}
          </p>
        </div>
      )}

      <p class="share-note request-folder">
        <span class="request-folder-path" title={folder}>
          Files go to {folder || '…'}
        </span>
        {mayChangeFolder && (
          <button type="button" class="btn-text request-change-folder" onClick={() => void changeFolder()}>
            Change…
          </button>
        )}
      </p>
      <button type="button" class="btn-text request-close" onClick={close}>
        {phase === RequestPhase.RECEIVED || phase === RequestPhase.DECLINED || phase === RequestPhase.FAILED ? 'Done' : 'Cancel'}
      </button>
    </div>
  );
}
