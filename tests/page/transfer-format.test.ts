import { describe, expect, it } from 'vitest';
import { open, seal } from '../../page/src/sharing/envelope';
import {
  bundleFrame,
  bundleSize,
  controlMessage,
  fileDataFrame,
  fileInfoJson,
  fileListJson,
  fileListTexts,
  newFileFrame,
  readControl,
  readFrame,
} from '../../page/src/sharing/frames';
import { endedText, endReason, parseEndReason } from '../../page/src/sharing/limits';

const key = () => crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);

describe('envelope', () => {
  it('is the plaintext plus 28 bytes, with a fresh IV each time, and opens again', async () => {
    const k = await key();
    const plaintext = Uint8Array.of(1, 2, 3);
    const a = await seal(k, plaintext);
    const b = await seal(k, plaintext);
    expect(a.length).toBe(3 + 28);
    expect(a.slice(0, 12).join() === b.slice(0, 12).join()).toBe(false);
    expect([...(await open(k, a))]).toEqual([1, 2, 3]);
    expect((await seal(k, new Uint8Array())).length).toBe(28);
  });

  it('refuses a tampered, short or foreign envelope', async () => {
    const k = await key();
    const sealed = await seal(k, Uint8Array.of(9));
    const tampered = sealed.slice();
    tampered[20] ^= 1;
    await expect(open(k, tampered)).rejects.toThrow('wrong key or damaged data');
    await expect(open(k, sealed.slice(0, 27))).rejects.toThrow('too short');
    await expect(open(await key(), sealed)).rejects.toThrow('wrong key or damaged data');
  });
});

describe('frames', () => {
  const info = { relativePath: 'Photos/a.jpg', name: 'a.jpg', size: 5, type: 'image/jpeg' };

  it('writes FileInfo keys in order and reads frames back', () => {
    expect(fileInfoJson({ type: '', size: 0, name: 'n', relativePath: 'n' } as never)).toBe(
      '{"relativePath":"n","name":"n","size":0,"type":""}',
    );
    expect(readFrame(newFileFrame(info))).toEqual({ kind: 0, info });
    const data = fileDataFrame(2n ** 40n + 3n, Uint8Array.of(7, 8));
    expect([...data.slice(0, 9)]).toEqual([1, 0, 0, 1, 0, 0, 0, 0, 3]);
    const read = readFrame(data)!;
    expect(read).toMatchObject({ kind: 1, index: 2n ** 40n + 3n });
    expect([...(read as { data: Uint8Array }).data]).toEqual([7, 8]);
    expect(fileDataFrame(0, new Uint8Array()).length).toBe(9);
    expect(readFrame(Uint8Array.of(5))).toBeNull();
  });

  it('joins frames into a bundle and reads them back; a bundle cut short is no frame', () => {
    const inner = [newFileFrame(info), fileDataFrame(0, Uint8Array.of(1, 2, 3, 4, 5)), newFileFrame({ ...info, size: 0 })];
    const bundle = bundleFrame(inner);
    expect(bundle.length).toBe(bundleSize(inner));
    expect([...bundle.slice(0, 5)]).toEqual([3, 0, 0, 0, inner[0].length]);
    const read = readFrame(bundle)!;
    expect(read.kind).toBe(3);
    expect((read as { frames: Uint8Array[] }).frames.map((frame) => [...frame])).toEqual(inner.map((frame) => [...frame]));
    expect(readFrame(bundleFrame([]))).toEqual({ kind: 3, frames: [] });
    for (const cut of [2, 5 + inner[0].length - 1, bundle.length - 1]) expect(readFrame(bundle.subarray(0, cut))).toBeNull();
  });

  it('sends a short list whole and a long one in pieces of 60,000 characters that join back', () => {
    expect(fileListTexts(fileListJson([info]))).toEqual([`[${fileInfoJson(info)}]`]);
    const many = Array.from({ length: 2000 }, (_, i) => ({ ...info, name: `file-${i}.jpg`, relativePath: `Photos/file-${i}.jpg` }));
    const pieces = fileListTexts(fileListJson(many)).map((text) => JSON.parse(text));
    expect(pieces.length).toBe(Math.ceil(`[${many.map(fileInfoJson).join(',')}]`.length / 60_000));
    expect(Object.keys(pieces[0])).toEqual(['chunk', 'index', 'total']);
    expect(pieces.every((p, i) => p.index === i && p.total === pieces.length && p.chunk.length <= 60_000)).toBe(true);
    expect(JSON.parse(pieces.map((p) => p.chunk).join(''))).toEqual(many);
  });

  it('reads the control messages it handles and ignores the rest', () => {
    const cases: [string, unknown][] = [
      ['{"type":"list"}', { type: 'list' }],
      ['{"type":"batch"}', { type: 'batch' }],
      ['{"type":"download","index":2}', { type: 'download', index: 2 }],
      ['{"type":"progress","now":10,"max":20,"done":false}', { type: 'progress', now: 10, max: 20, done: false }],
      ['{"type":"error","message":"cancel"}', { type: 'error', message: 'cancel' }],
      ['{"type":"list","recipient":"0123456789abcdef"}', { type: 'list', recipient: '0123456789abcdef' }],
      ['{"type":"list","recipient":"../etc"}', { type: 'list' }],
      ['{"type":"wait","ahead":2}', { type: 'wait', ahead: 2 }],
      ['{"type":"wait","ahead":-1}', null],
      ['{"type":"error","message":"ended","ended":"ended:downloads:3"}', { type: 'error', message: 'ended', ended: { downloads: 3 } }],
      ['{"type":"error","message":"ended","ended":"<b>soon</b>"}', { type: 'error', message: 'ended' }],
      ['{"type":"download"}', null],
      ['{"type":"other"}', null],
      ['not json', null],
    ];
    for (const [text, expected] of cases) expect(readControl(new TextEncoder().encode(text))).toEqual(expected);
    expect(readControl(controlMessage({ type: 'download', index: 1 }))).toEqual({ type: 'download', index: 1 });
    const ended = { type: 'error', message: 'ended', ended: { seconds: 3600 } } as const;
    expect(readControl(controlMessage(ended))).toEqual(ended);
  });

  it('words a limit the same on both ends, from the reason a refusal carries', () => {
    const cases: [string, string | null][] = [
      ['ended:downloads:1', 'This share has ended: it was limited to 1 download.'],
      ['ended:downloads:25', 'This share has ended: it was limited to 25 downloads.'],
      ['ended:seconds:600', 'This share has ended: it was limited to 10 minutes.'],
      ['ended:seconds:3600', 'This share has ended: it was limited to 1 hour.'],
      ['ended:seconds:86400', 'This share has ended: it was limited to 1 day.'],
      ['ended:seconds:90', 'This share has ended: it was limited to 90 seconds.'],
      ['ended:seconds:0', null],
      ['ended:weeks:1', null],
      ['busy', null],
    ];
    for (const [reason, text] of cases) {
      const end = parseEndReason(reason);
      expect(end && endedText(end)).toBe(text);
      if (end) expect(endReason(end)).toBe(reason);
    }
  });
});
