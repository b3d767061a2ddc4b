// One share as the window follows it: the set-up's callbacks and the endpoint's
// reports turned into window changes. Kept apart from the view so that the
// window's transitions can be tested without a browser.

import { CONNECTION_LOST, type FileTransfer, type SharedFile } from '../sharing/transfer';
import type { Route } from '../signaling/peer';
import { paced } from './paced';
import { RecipientsShare, SHARE_ENDED_TITLE, sentToText, type Recipient, type RecipientRow } from './recipients-flow';
import { endedText, endReason, type ShareLimits } from '../sharing/limits';
import {
  incompleteNotice,
  linkWithoutFragment,
  NOT_BACK,
  partlySentText,
  RETURN_GRACE_MINUTES,
  sentNotice,
  ShareState,
  type Progress,
} from './share';

// Under software rendering each repaint of the window costs about 7 ms of a core,
// taken from the transfer: four a second read as smooth.
const PAINT_MS = 250;

export interface WindowChange {
  state?: ShareState;
  link?: string;
  progress?: Progress | ((p: Progress) => Progress);
  error?: string;
  /** The transfer goes on over a new connection after the recipient was lost. */
  resumed?: boolean;
  /** Connected, and the recipient has not asked for a file yet (it is choosing where to save). */
  choosing?: boolean;
  /** The way the files take now; null while no recipient is connected. */
  route?: Route | null;
  /** A share for anyone with the link: its recipients as they are now. */
  recipients?: RecipientRow[];
  /** Once the share has ended: what it achieved, and why it ended when a limit ended it. */
  summary?: string;
  ended?: string | null;
}

export interface ShareFlowDeps {
  startQuickShare(
    onlink: (link: string) => void,
    oncandidate?: (value: null) => void,
    oncallersgone?: () => void,
    onreturn?: (transfer: FileTransfer) => void,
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
  /** Whether the share serves anyone with the link; asked when its first recipient arrives. */
  anyone?(): boolean;
  limits?: ShareLimits;
  /** The share takes nobody more: its listener refuses callers with this reason. */
  end?(reason: string): void;
  /** Each recipient's endpoint in a share for anyone with the link. */
  track?(transfer: Endpoint): void;
}

type Endpoint = Recipient;

export const RETURN_GRACE_MS = RETURN_GRACE_MINUTES * 60_000;
const NOT_ALL_RECEIVED = 'The recipient was lost before it had every file';

export function followShare(files: SharedFile[], deps: ShareFlowDeps): Promise<void> {
  const apply = (change: WindowChange) => {
    if (deps.isCurrent()) deps.apply(change);
  };
  const fail = (message: string) => apply({ error: message, state: ShareState.ERROR });
  // A recipient that comes back after a lost connection; set once the first one is served.
  let returned: (transfer: Endpoint) => void = (transfer) => transfer.close();
  // Set once the first recipient of a share for anyone with the link arrives.
  let many: RecipientsShare | undefined;
  const seconds = deps.limits?.seconds;
  let clock: ReturnType<typeof setInterval> | undefined;
  const timeUp = () => {
    clearInterval(clock);
    if (!deps.isCurrent()) return;
    const end = { seconds: seconds! };
    console.log('[App] The share reached its time limit');
    if (many) return many.timeUp(end);
    deps.end?.(endReason(end));
    const now = deps.state();
    // A recipient under way finishes; nobody else is taken, nor one that was lost.
    if (now === ShareState.TRANSFERRING || now === ShareState.FINISHED || now === ShareState.ERROR) return;
    apply({ state: ShareState.ENDED, ended: endedText(end), summary: now === ShareState.INTERRUPTED ? NOT_ALL_RECEIVED : sentToText(0) });
    deps.notify(SHARE_ENDED_TITLE, endedText(end));
  };

  return deps
    .startQuickShare(
      (link) => {
        if (!deps.isCurrent()) return;
        console.log('[App] Got share link:', linkWithoutFragment(link));
        apply({ link });
        if (seconds === undefined) return;
        // Checked against the clock, so that time asleep counts too.
        const deadline = Date.now() + seconds * 1000;
        clock = setInterval(() => {
          if (!deps.isCurrent()) clearInterval(clock);
          else if (Date.now() >= deadline) timeUp();
        }, Math.min(1000, seconds * 1000));
      },
      () => {
        // A candidate says a peer is connecting; it never takes a transfer back.
        if (deps.state() === ShareState.WAITING) apply({ state: ShareState.CONNECTING });
      },
      () => {
        // The peer never got through: "Connecting..." does not last for ever, and the link still works.
        if (deps.state() === ShareState.CONNECTING) apply({ state: ShareState.WAITING });
      },
      (transfer) => returned(transfer),
    )
    .then(
      (first: Endpoint) => {
        if (!deps.isCurrent()) {
          first.close();
          return;
        }
        if (deps.anyone?.()) {
          const share = new RecipientsShare(
            files,
            {
              show: (rows) => apply({ recipients: rows }),
              over: (downloads, end) => {
                clearInterval(clock);
                apply({ state: ShareState.ENDED, summary: sentToText(downloads), ended: end ? endedText(end) : null });
                if (end) deps.notify(SHARE_ENDED_TITLE, sentToText(downloads));
              },
              refuse: (end) => deps.end?.(endReason(end)),
              track: deps.track,
            },
            deps.limits?.downloads,
          );
          many = share;
          deps.attach?.({ cancel: () => share.stop(), close: () => share.close() } as Endpoint);
          apply({ state: ShareState.TRANSFERRING });
          returned = (transfer) => (deps.isCurrent() ? share.add(transfer) : transfer.close());
          share.add(first);
          return;
        }
        apply({ state: ShareState.TRANSFERRING, choosing: true });
        const total = files.reduce((sum, file) => sum + file.size, 0);
        // Files that are over, sent or failed, by position. The recipient asks for them in
        // order; over a new connection it asks only for what it still lacks.
        const over = new Set<number>();
        let overBytes = 0;
        let current = 0;
        // Every file before this position is over (a begin looks back only past it).
        let overBelow = 0;
        let choosing = true;
        const failures: string[] = [];
        let grace: ReturnType<typeof setTimeout> | undefined;
        // The recipient reports every few hundred KiB; the window repaints at most four times a second.
        const progress = paced<Progress>(PAINT_MS, (p) => apply({ progress: p }));
        const fileOver = (index: number) => {
          if (over.has(index)) return;
          over.add(index);
          overBytes += files[index]?.size ?? 0;
          if (over.size < files.length) return;
          progress.flush();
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
        // The share waits for its recipient a while; Cancel or a new share end it sooner.
        const interrupted = () => {
          apply({ state: ShareState.INTERRUPTED, route: null });
          grace = setTimeout(() => {
            if (!deps.isCurrent() || deps.state() !== ShareState.INTERRUPTED) return;
            console.error('[App] The recipient did not come back');
            fail(NOT_BACK);
            const { title, body } = incompleteNotice(over.size - failures.length, files.length);
            deps.notify(title, body);
            deps.release?.();
          }, RETURN_GRACE_MS);
        };
        const follow = (transfer: Endpoint) => {
          deps.attach?.(transfer);
          apply({ route: transfer.route ?? null });
          transfer.onfilebegin = (_info, index) => {
            // Files before this one that were not reported over were completed, their "done" lost with the link.
            for (; overBelow < index; overBelow++) fileOver(overBelow);
            current = index;
            if (choosing) {
              choosing = false;
              apply({ choosing: false });
            }
            // Painted with the progress, the latest only: a folder of small files
            // begins hundreds of them a second.
            progress.push({ current: overBytes, total, fileIndex: over.size });
          };
          transfer.onprogress = (now) => progress.push({ current: overBytes + now, total, fileIndex: over.size });
          transfer.onfilefinished = () => {
            if (deps.isCurrent()) fileOver(current);
          };
          transfer.onfilefailed = (_info, failure, index) => {
            if (!deps.isCurrent()) return;
            console.error('[App] File failed:', failure.message);
            failures.push(failure.message);
            fileOver(index);
          };
          transfer.onerror = (failure) => {
            // Once every file is in, the recipient leaving is no failure; and the first
            // failure is the one to show, not the channel closing after it.
            const now = deps.state();
            if (!deps.isCurrent() || now !== ShareState.TRANSFERRING) return;
            if (failure?.message === CONNECTION_LOST) {
              console.warn('[App] Connection lost; waiting', RETURN_GRACE_MINUTES, 'minutes for the recipient');
              return interrupted();
            }
            console.error('[App] FileTransfer error:', failure);
            fail(failure?.message || CONNECTION_LOST);
            deps.release?.();
          };
          transfer.serveFiles(files);
        };
        returned = (transfer) => {
          if (!deps.isCurrent() || deps.state() !== ShareState.INTERRUPTED) return transfer.close();
          clearTimeout(grace);
          console.log('[App] The recipient is back; the transfer resumes');
          apply({ state: ShareState.TRANSFERRING, resumed: true });
          follow(transfer);
        };
        follow(first);
      },
      (failure) => {
        if (!deps.isCurrent()) return;
        console.error('[App] Share error:', failure);
        fail(failure instanceof Error && failure.message ? failure.message : String(failure));
      },
    );
}
