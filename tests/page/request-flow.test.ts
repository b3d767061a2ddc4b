import { describe, expect, it } from 'vitest';
import { HOST_WRITE_BYTES, HostSink, toBase64 } from '../../page/src/ui/request-flow';

describe('toBase64', () => {
  it.each([0, 1, 2, 3, 4, 5, 0x8000 + 3, 3 * 0x8000 + 1])('matches the standard encoding for %i bytes', (size) => {
    const bytes = new Uint8Array(size).map((_, i) => (i * 131 + 7) & 0xff);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

describe('HostSink', () => {
  const info = { name: 'b.bin', relativePath: 'a/b.bin', size: 0, type: '' };

  function host() {
    const calls: [string, Record<string, unknown>][] = [];
    const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === 'incoming.begin') return { file: 7, path: args.path } as T;
      if (command === 'incoming.finish') return { path: 'a/b.bin' } as T;
      return { have: 0 } as T;
    };
    return { calls, invoke };
  }

  it('makes the file with its first megabyte, sends whole megabytes, and the rest when it closes', async () => {
    const { calls, invoke } = host();
    const sink = new HostSink(invoke, 3, { ...info, size: HOST_WRITE_BYTES + 10 });
    const piece = new Uint8Array(HOST_WRITE_BYTES / 4).fill(1);
    for (let i = 0; i < 3; i++) await sink.write(piece.slice());
    expect(calls).toEqual([]); // nothing made on the host before there is something to write
    await sink.write(piece.slice());
    await sink.write(new Uint8Array(10).fill(2));
    await sink.close();
    expect(calls.map(([command]) => command)).toEqual(['incoming.begin', 'incoming.write', 'incoming.write', 'incoming.finish']);
    expect(calls[0][1]).toEqual({ request: 3, path: 'a/b.bin', size: HOST_WRITE_BYTES + 10 });
    expect(Buffer.from(calls[1][1].data as string, 'base64').equals(Buffer.alloc(HOST_WRITE_BYTES, 1))).toBe(true);
    expect(Buffer.from(calls[2][1].data as string, 'base64').equals(Buffer.alloc(10, 2))).toBe(true);
    expect(calls[3][1]).toEqual({ file: 7 });
  });

  it('an empty file is made and named; a file dropped before its first write leaves nothing to discard', async () => {
    const empty = host();
    await new HostSink(empty.invoke, 1, { ...info, name: 'e', relativePath: '' }).close();
    expect(empty.calls.map(([command, args]) => [command, args.path ?? args.file])).toEqual([
      ['incoming.begin', 'e'],
      ['incoming.finish', 7],
    ]);

    const dropped = host();
    const sink = new HostSink(dropped.invoke, 1, { ...info, size: 5 });
    await sink.write(new Uint8Array(5));
    await sink.abort();
    expect(dropped.calls).toEqual([]);
  });

  it('a host that cannot write fails the write with its words, and the partial file is discarded', async () => {
    const calls: string[] = [];
    const invoke = async <T>(command: string): Promise<T> => {
      calls.push(command);
      if (command === 'incoming.write') throw new Error('the disk is full');
      return { file: 9 } as T;
    };
    const sink = new HostSink(invoke, 1, { ...info, size: 2 * HOST_WRITE_BYTES });
    await expect(sink.write(new Uint8Array(HOST_WRITE_BYTES))).rejects.toThrow('the disk is full');
    await sink.abort();
    expect(calls).toEqual(['incoming.begin', 'incoming.write', 'incoming.discard']);
  });
});
