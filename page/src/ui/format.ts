// Text forms shared by the share window and the receive page.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** "1.5 KB", "10 KB", "2048 TB"; the empty text for no value. */
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || Number.isNaN(bytes)) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${roundHalfUp(value, digits).toFixed(digits)} ${UNITS[unit]}`;
}

function roundHalfUp(value: number, digits: number): number {
  const scale = 10 ** digits;
  return Math.floor(value * scale + 0.5) / scale;
}

/** "1 file", "2 files". */
export const countFiles = (n: number) => `${n} file${n > 1 ? 's' : ''}`;
