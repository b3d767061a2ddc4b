import { describe, expect, it } from 'vitest';
import { darkModulesPath, qrMatrix } from '../../page/src/ui/qr';
import {
  linkText,
  linkWithoutFragment,
  mailtoUrl,
  onlyThisComputer,
  percentage,
  ringDashArray,
  sentNotice,
  transferredLine,
} from '../../page/src/ui/share';

const LINK = 'https://ferryhold.example/quick#q1w2e3r4t5y6u7i8o9p0asdfghjklzxcvbnmQWERTY_,0badf00d,R';

describe('progress ring', () => {
  it.each([
    [0, 0, 0, '0 283'],
    [5, 10, 50, '141.5 283'],
    [1, 200, 1, '2.83 283'], // 0.5 % rounds up
    [1, 3, 33, `${33 * 2.83} 283`],
    [10, 10, 100, '283 283'],
  ])('%i of %i bytes → %i %', (current, total, percent, dash) => {
    expect(percentage({ current, total, fileIndex: 0 })).toBe(percent);
    expect(ringDashArray(percent)).toBe(dash);
  });
});

describe('texts', () => {
  it('hands the link to e-mail with every reserved character encoded', () => {
    expect(mailtoUrl(LINK)).toBe(
      'mailto:?subject=File%20shared%20with%20you&body=Download%20your%20file%20here%3A%20https%3A%2F%2Fferryhold.example%2Fquick%23q1w2e3r4t5y6u7i8o9p0asdfghjklzxcvbnmQWERTY_%2C0badf00d%2CR',
    );
  });

  it('shows the link without https:// and logs it without its fragment', () => {
    expect(linkText(LINK)).toBe(LINK.slice('https://'.length));
    expect(linkText('http://127.0.0.1:8787/quick#k,i,R')).toBe('http://127.0.0.1:8787/quick#k,i,R');
    expect(linkWithoutFragment(LINK)).toBe('https://ferryhold.example/quick');
  });

  it.each([
    [1, '1 file sent', '1 file transferred'],
    [2, '2 files sent', '2 files transferred'],
  ])('%i file(s): notice and success line', (n, body, line) => {
    expect(sentNotice(n)).toEqual({ title: 'Transfer Complete', body });
    expect(transferredLine(n)).toBe(line);
  });
});

describe('QR code', () => {
  // Byte-mode capacity at level L: version 4 holds 78 bytes, version 5 holds 106.
  it.each([
    [78, 4],
    [79, 5],
    [106, 5],
    [107, 6],
  ])('%i bytes take version %i', (length, version) => {
    const matrix = qrMatrix('h'.repeat(length));
    expect([matrix.version, matrix.size]).toEqual([version, 17 + 4 * version]);
  });

  it('draws exactly the dark modules, each a unit square', () => {
    const matrix = qrMatrix(LINK);
    let dark = 0;
    for (let y = 0; y < matrix.size; y++) for (let x = 0; x < matrix.size; x++) if (matrix.dark(x, y)) dark++;
    const area = [...darkModulesPath(matrix).matchAll(/h(\d+)/g)].reduce((sum, [, w]) => sum + Number(w), 0);
    expect(area).toBe(dark);
    // The finder pattern's corner is dark; the separator beside it is light.
    expect([matrix.dark(0, 0), matrix.dark(7, 0)]).toEqual([true, false]);
  });
});

describe('a link that opens only on this computer', () => {
  it.each([
    ['http://127.0.0.1:8787/quick#k,i,R', true],
    ['http://127.1.2.3:8787/quick#k,i,R', true],
    ['http://localhost:8787/quick#k,i,R', true],
    ['http://[::1]:8787/quick#k,i,R', true],
    ['https://share.test/quick#k,i,R', false],
    ['https://127.0.0.1.example.org/quick#k,i,R', false],
    ['https://10.0.0.5/quick#k,i,R', false],
    ['not a link', false],
  ])('%s: %s', (link, local) => expect(onlyThisComputer(link)).toBe(local));
});
