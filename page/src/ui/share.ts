// Pure pieces of the share window: texts, the ring and the e-mail hand-off.

import { countFiles } from './format';

export const ShareState = {
  IDLE: 'idle',
  WAITING: 'waiting',
  CONNECTING: 'connecting',
  TRANSFERRING: 'transferring',
  /** The recipient was lost mid-transfer; the share waits for it to come back. */
  INTERRUPTED: 'interrupted',
  FINISHED: 'finished',
  /** A share that took more than one recipient, or ran out of time, is over. */
  ENDED: 'ended',
  ERROR: 'error',
} as const;
export type ShareState = (typeof ShareState)[keyof typeof ShareState];

export interface Progress {
  current: number;
  total: number;
  fileIndex: number;
}
export const NO_PROGRESS: Progress = { current: 0, total: 0, fileIndex: 0 };

export const RING_CIRCUMFERENCE = 283; // 2π × 45, rounded

/** Whole percent, halves up; 0 when there is nothing to send. */
export function percentage({ current, total }: Progress): number {
  return total === 0 ? 0 : Math.floor((current / total) * 100 + 0.5);
}

export const ringDashArray = (percent: number) => `${percent * 2.83} ${RING_CIRCUMFERENCE}`;

/** The link as the window shows it: without its leading "https://". */
export const linkText = (link: string) => link.replace(/^https:\/\//, '');

/** A link to a server on this computer opens nowhere else. */
export function onlyThisComputer(link: string): boolean {
  try {
    const host = new URL(link).hostname.replace(/^\[|\]$/g, '');
    return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
  } catch {
    return false;
  }
}
export const ONLY_THIS_COMPUTER = 'Opens on this computer only: set a server in Settings';

/** The link as it may be logged: nothing from the "#" on. */
export const linkWithoutFragment = (link: string) => link.split('#')[0];

export function mailtoUrl(link: string): string {
  const subject = encodeURIComponent('File shared with you');
  const body = encodeURIComponent(`Download your file here: ${link}`);
  return `mailto:?subject=${subject}&body=${body}`;
}

export const sentNotice = (n: number) => ({ title: 'Transfer Complete', body: `${countFiles(n)} sent` });
export const incompleteNotice = (sent: number, total: number) => ({
  title: 'Transfer Incomplete',
  body: `${sent} of ${countFiles(total)} sent`,
});

/** The error panel's text when some files failed and the others were sent. */
export function partlySentText(failures: string[], total: number): string {
  const more = failures.length > 1 ? `, and ${countFiles(failures.length - 1)} more could not be sent` : '';
  const sent = total - failures.length;
  const rest = sent > 0 ? ` The other ${countFiles(sent)} ${sent === 1 ? 'was' : 'were'} sent.` : '';
  return `${failures[0]}${more}.${rest}`;
}
/** How long an interrupted share waits for its recipient to come back. */
export const RETURN_GRACE_MINUTES = 10;
export const WAITING_FOR_RETURN = 'Connection lost. Waiting for the recipient to come back…';
export const GRACE_LINE = `The share stays open for ${RETURN_GRACE_MINUTES} minutes.`;
export const RESUMED_LINE = 'Resumed after the connection was lost';
/** Connected, before the recipient has asked for the first file. */
export const CHOOSING = 'The recipient is choosing where to save the files…';
export const NOT_BACK = `The recipient did not come back within ${RETURN_GRACE_MINUTES} minutes.`;

export const transferredLine = (n: number) => `${countFiles(n)} transferred`;
