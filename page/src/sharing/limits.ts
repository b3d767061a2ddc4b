// How a share may end by itself: after a time, or after a number of completed
// downloads. Both ends word the end the same way; on the wire it is a short
// reason the page parses, never a text it shows as it came.

/** What ended a share: its time (in seconds) or its count of downloads ran out. */
export type ShareEnd = { seconds: number } | { downloads: number };

export interface ShareLimits {
  /** Seconds from the link's showing; none: open while the app runs. */
  seconds?: number;
  /** Completed downloads; none: any number. */
  downloads?: number;
}

/** The reason a refusal carries for a share that ended: "ended:seconds:600", "ended:downloads:3". */
export function endReason(end: ShareEnd): string {
  return 'seconds' in end ? `ended:seconds:${end.seconds}` : `ended:downloads:${end.downloads}`;
}

/** The end a reason stands for; null for any other reason (or a malformed one). */
export function parseEndReason(reason: unknown): ShareEnd | null {
  const match = typeof reason === 'string' ? /^ended:(seconds|downloads):([1-9]\d{0,8})$/.exec(reason) : null;
  if (!match) return null;
  const count = Number(match[2]);
  return match[1] === 'seconds' ? { seconds: count } : { downloads: count };
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

/** A duration as a limit is worded: "10 minutes", "1 hour", "1 day"; what does not divide stays in the smaller unit. */
export function durationText(seconds: number): string {
  if (seconds % 86_400 === 0) return plural(seconds / 86_400, 'day');
  if (seconds % 3600 === 0) return plural(seconds / 3600, 'hour');
  if (seconds % 60 === 0) return plural(seconds / 60, 'minute');
  return plural(seconds, 'second');
}

export const ENDED_PREFIX = 'This share has ended: it was limited to ';

/** What either end says of a share that ended by its limit. */
export function endedText(end: ShareEnd): string {
  const limit = 'seconds' in end ? durationText(end.seconds) : plural(end.downloads, 'download');
  return `${ENDED_PREFIX}${limit}.`;
}
