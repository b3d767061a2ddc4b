// The share link as a QR code: byte mode, level L, the smallest version that
// holds it, one SVG unit per module and no quiet zone (the white frame is the margin).

import QRCode from 'qrcode';

export interface QrMatrix {
  size: number; // modules per side
  version: number;
  dark: (x: number, y: number) => boolean;
}

export function qrMatrix(text: string): QrMatrix {
  const code = QRCode.create([{ data: new TextEncoder().encode(text), mode: 'byte' }], { errorCorrectionLevel: 'L' });
  const { size, data } = code.modules;
  return { size, version: code.version, dark: (x, y) => data[y * size + x] === 1 };
}

/** One path of unit squares, a run of dark modules in a row as one rectangle. */
export function darkModulesPath(matrix: QrMatrix): string {
  const parts: string[] = [];
  for (let y = 0; y < matrix.size; y++) {
    for (let x = 0; x < matrix.size; ) {
      if (!matrix.dark(x, y)) {
        x++;
        continue;
      }
      const start = x;
      while (x < matrix.size && matrix.dark(x, y)) x++;
      parts.push(`M${start} ${y}h${x - start}v1h${start - x}z`);
    }
  }
  return parts.join('');
}

export function QrCode({ text }: { text: string }) {
  const matrix = qrMatrix(text);
  const n = matrix.size;
  return (
    <svg
      class="qr-code"
      width="150"
      height="150"
      viewBox={`0 0 ${n} ${n}`}
      shape-rendering="crispEdges"
      role="img"
      aria-label="QR code of the share link"
    >
      <rect width={n} height={n} fill="#FFFFFF" />
      <path d={darkModulesPath(matrix)} fill="#0D0D0C" />
    </svg>
  );
}
