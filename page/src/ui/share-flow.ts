// One share as the window follows it: the set-up's callbacks and the endpoint's
// reports turned into window changes. Kept apart from the view so that the
// window's transitions can be tested without a browser.

import type { FileTransfer, SharedFile } from '../sharing/transfer';
import { paced } from './paced';
import { incompleteNotice, linkWithoutFragment, partlySentText, sentNotice, ShareState, type Progress } from './share';

const PAINT_MS = 100;

export interface WindowChange {
  state?: ShareState;
  link?: string;
  progress?: Progress | ((p: Progress) => Progress);
  error?: string;
}

export interface ShareFlowDeps {
  startQuickShare(
    onlink: (link: string) => void,
    oncandidate?: (value: null) => void,
    oncallersgone?: () => void,
  ): Promise<FileTransfer>;
  notify(title: string, body: string): void;
  /** The window's state now, as callbacks must see it. */
  state(): ShareState;
  /** False once the window has moved on from this share (a reset or a newer share). */
  isCurrent(): boolean;
  apply(change: WindowChange): void;
  /** The share's endpoint, once a recipient is connected, so that Cancel can reach it. */
  attach?(transfer: Endpoint): void;
  /** The share is over with a failure: its listener and sessions go. */
  release?(): void;
}

type Endpoint = Pick<
  FileTransfer,
  'onfilebegin' | 'onprogress' | 'onfilefinished' | 'onfilefailed' | 'onerror' | 'serveFiles' | 'cancel' | 'close'
>;

export function followShare(files: SharedFile[], deps: ShareFlowDeps): Promise<void> {
  const apply = (change: WindowChange) => {
    if (deps.isCurrent()) deps.apply(change);
  };
  const fail = (message: string) => apply({ error: message, state: ShareState.ERROR });

  return deps
    .startQuickShare(
      (link) => {
        if (!deps.isCurrent()) return;
        console.log('[App] Got share link:', linkWithoutFragment(link));
        apply({ link });
      },
      () => {
        // A candidate says a peer is connecting; it never takes a transfer back.
        if (deps.state() === ShareState.WAITING) apply({ state: ShareState.CONNECTING });
      },
      () => {
        // The peer never got through: "Connecting..." does not last for ever, and the link still works.
        if (deps.state() === ShareState.CONNECTING) apply({ state: ShareState.WAITING });
      },
    )
    .then(
      (transfer: Endpoint) => {
        if (!deps.isCurrent()) {
          transfer.close();
          return;
        }
        deps.attach?.(transfer);
        apply({ state: ShareState.TRANSFERRING });
        const total = files.reduce((sum, file) => sum + file.size, 0);
        // Files that are over, sent or failed, in the order the recipient asks for them.
        let finished = 0;
        let finishedBytes = 0;
        const failures: string[] = [];
        const fileOver = () => {
          finishedBytes += files[finished]?.size ?? 0;
          finished++;
          if (finished < files.length) return;
          if (failures.length === 0) {
            apply({ state: ShareState.FINISHED });
            const { title, body } = sentNotice(files.length);
            deps.notify(title, body);
            return;
          }
          apply({ error: partlySentText(failures, files.length), state: ShareState.ERROR });
          const { title, body } = incompleteNotice(files.length - failures.length, files.length);
          deps.notify(title, body);
        };
        // The recipient reports every few hundred KiB; the window repaints at most ten times a second.
        const progress = paced<Progress>(PAINT_MS, (p) => apply({ progress: p }));
        transfer.onfilebegin = () => apply({ progress: (p) => ({ ...p, fileIndex: finished }) });
        transfer.onprogress = (now) => progress.push({ current: finishedBytes + now, total, fileIndex: finished });
        transfer.onfilefinished = () => {
          progress.flush();
          if (deps.isCurrent()) fileOver();
        };
        transfer.onfilefailed = (_info, failure) => {
          progress.flush();
          if (!deps.isCurrent()) return;
          console.error('[App] File failed:', failure.message);
          failures.push(failure.message);
          fileOver();
        };
        transfer.onerror = (failure) => {
          // Once every file is in, the recipient leaving is no failure; and the first
          // failure is the one to show, not the channel closing after it.
          const now = deps.state();
          if (!deps.isCurrent() || now === ShareState.FINISHED || now === ShareState.ERROR) return;
          console.error('[App] FileTransfer error:', failure);
          fail(failure?.message || 'Connection lost');
          deps.release?.();
        };
        transfer.serveFiles(files);
      },
      (failure) => {
        if (!deps.isCurrent()) return;
        console.error('[App] Share error:', failure);
        fail(failure instanceof Error && failure.message ? failure.message : String(failure));
      },
    );
}
