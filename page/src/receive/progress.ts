// Figures a person can read while files arrive: percentage, bytes of the total,
// speed and time left. Pure, so that it can be tested without a page.

import { formatBytes } from '../ui/format';

const WINDOW_MS = 4000; // speed is measured over the last few seconds

export class Rate {
  private readonly samples: { at: number; bytes: number }[] = [];

  /** Records that `bytes` in all have arrived by `at` (ms). */
  add(at: number, bytes: number): void {
    this.samples.push({ at, bytes });
    while (this.samples.length > 2 && at - this.samples[0].at > WINDOW_MS) this.samples.shift();
  }

  /** Bytes a second over the window, or null until there is enough to tell. */
  perSecond(): number | null {
    if (this.samples.length < 2) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const ms = last.at - first.at;
    if (ms < 500) return null;
    return ((last.bytes - first.bytes) * 1000) / ms;
  }
}

/** Whole percent, rounded down so that 100 % means every byte. */
export const percentOf = (done: number, total: number) => (total === 0 ? 100 : Math.floor((done / total) * 100));

/** "3 min left", "42 s left", "less than 5 s left"; empty while the speed is unknown. */
export function timeLeft(remaining: number, perSecond: number | null): string {
  if (!perSecond || perSecond <= 0) return '';
  const seconds = Math.ceil(remaining / perSecond);
  if (seconds < 5) return 'less than 5 s left';
  if (seconds < 90) return `${seconds} s left`;
  if (seconds < 90 * 60) return `${Math.round(seconds / 60)} min left`;
  return `${(seconds / 3600).toFixed(1)} h left`;
}

/** "42% · 120 MB of 286 MB · 8.1 MB/s · 20 s left". */
export function progressLine(done: number, total: number, perSecond: number | null): string {
  const parts = [`${percentOf(done, total)}%`, `${formatBytes(done)} of ${formatBytes(total)}`];
  if (perSecond) parts.push(`${formatBytes(perSecond)}/s`);
  const left = timeLeft(total - done, perSecond);
  if (left) parts.push(left);
  return parts.join(' · ');
}
