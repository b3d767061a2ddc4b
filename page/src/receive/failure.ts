// Failures in the page's own words. The engine's messages ("Can't find variable: …",
// "The operation failed for an operation-specific reason") say nothing a recipient
// can act on, and differ from browser to browser: they go to the console only.

import { ENDED_PREFIX } from '../sharing/limits';
import * as texts from './texts';

const OWN_TEXTS: ReadonlySet<string> = new Set(Object.values(texts).filter((value) => typeof value === 'string'));

// Why the browser would not write a file, by the kind of error it gave.
const WRITE_REFUSALS: Record<string, string> = {
  QuotaExceededError: 'the disk is full',
  NotFoundError: 'the folder was moved or removed',
  NotAllowedError: 'the browser no longer allows writing there',
  SecurityError: 'the browser no longer allows writing there',
  NoModificationAllowedError: 'another program is using the file',
  InvalidModificationError: 'another program changed the file',
  InvalidStateError: 'another program changed the file',
  AbortError: 'the download was stopped in the browser',
};

/** Why a file could not be written: the page's own reason where it made the error, else one by its kind. */
export function notSavedReason(error: unknown): string {
  if (error instanceof Error && error.name === 'Error' && error.message) return error.message;
  const name = (error as { name?: unknown } | null)?.name;
  return (typeof name === 'string' && WRITE_REFUSALS[name]) || 'the browser could not write it';
}

/** Why a file could not be saved, in words for both ends. */
export const saveFailed = (name: string, error: unknown) => `${texts.SAVE_FAILED_PREFIX}${name}: ${notSavedReason(error)}`;

/** What the page shows for a failure that ended it: its own text, or one that says what to try. */
export function pageText(error: unknown): string {
  const message = error instanceof Error ? error.message : '';
  if (OWN_TEXTS.has(message) || message.startsWith(texts.SAVE_FAILED_PREFIX) || message.startsWith(ENDED_PREFIX)) return message;
  console.error('[receive] Failed:', error);
  return texts.UNEXPECTED;
}
