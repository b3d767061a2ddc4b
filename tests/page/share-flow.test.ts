import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileTransfer, SharedFile } from '../../page/src/sharing/transfer';
import { NO_PROGRESS, ShareState, type Progress } from '../../page/src/ui/share';
import { followShare, type ShareFlowDeps, type WindowChange } from '../../page/src/ui/share-flow';
import type { RecipientRow } from '../../page/src/ui/recipients-flow';

// The window as the flow sees it, and a set-up whose steps the test fires by hand.
function harness(sizes: number[], extra: Partial<ShareFlowDeps> = {}) {
  const files = sizes.map((size, i) => ({ name: `f${i}`, size, type: '', slice: () => new Blob() }) as SharedFile);
  const window = { state: ShareState.WAITING as ShareState, link: '', progress: NO_PROGRESS as Progress, error: '', current: true, resumed: false, choosing: false, route: null as string | null, recipients: null as RecipientRow[] | null, summary: '', ended: null as string | null };
  const notices: [string, string][] = [];
  const endpoint = { serveFiles: vi.fn(), close: vi.fn(), cancel: vi.fn(), route: 'direct' } as unknown as FileTransfer & {
    serveFiles: ReturnType<typeof vi.fn>;
    close: ReturnType<typeof vi.fn>;
  };
  let onlink!: (link: string) => void;
  let oncandidate!: () => void;
  let oncallersgone!: () => void;
  let onreturn!: (transfer: FileTransfer) => void;
  const released = { count: 0 };
  let settle!: { resolve: (t: FileTransfer) => void; reject: (e: unknown) => void };
  const done = followShare(files, {
    startQuickShare: (link, candidate, callersgone, returned) => {
      oncallersgone = () => callersgone?.();
      onreturn = (transfer) => returned?.(transfer);
      onlink = link;
      oncandidate = () => candidate?.(null);
      return new Promise((resolve, reject) => (settle = { resolve, reject }));
    },
    notify: (title, body) => notices.push([title, body]),
    state: () => window.state,
    isCurrent: () => window.current,
    release: () => released.count++,
    apply: (change: WindowChange) => {
      if (change.link !== undefined) window.link = change.link;
      if (change.error !== undefined) window.error = change.error;
      if (change.progress !== undefined)
        window.progress = typeof change.progress === 'function' ? change.progress(window.progress) : change.progress;
      if (change.state !== undefined) window.state = change.state;
      if (change.resumed !== undefined) window.resumed = change.resumed;
      if (change.choosing !== undefined) window.choosing = change.choosing;
      if (change.route !== undefined) window.route = change.route;
      if (change.recipients !== undefined) window.recipients = change.recipients;
      if (change.summary !== undefined) window.summary = change.summary;
      if (change.ended !== undefined) window.ended = change.ended;
    },
    ...extra,
  });
  const connect = async () => {
    settle.resolve(endpoint);
    await done;
  };
  return { files, window, notices, endpoint, done, connect, released, comeBack: (t: FileTransfer) => onreturn(t), link: (l: string) => onlink(l), candidate: () => oncandidate(), callersGone: () => oncallersgone(), settle: () => settle };
}

beforeEach(() => {
  for (const level of ['log', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('a share with a limit of time, or for anyone with the link', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ends on time while it waits, with the reason on the window and a notice; the listener refuses from then on', () => {
    const reasons: string[] = [];
    const h = harness([10], { limits: { seconds: 600 }, end: (reason) => reasons.push(reason) });
    h.link('http://site/quick#k,0badf00d,R');
    vi.advanceTimersByTime(599_000);
    expect(h.window.state).toBe(ShareState.WAITING);
    vi.advanceTimersByTime(1000);
    expect([h.window.state, h.window.summary, h.window.ended]).toEqual([
      ShareState.ENDED,
      'Nobody received the files',
      'This share has ended: it was limited to 10 minutes.',
    ]);
    expect(h.notices).toEqual([['Share Ended', 'This share has ended: it was limited to 10 minutes.']]);
    expect(reasons).toEqual(['ended:seconds:600']);
  });

  it('a recipient under way when the time is up finishes; nobody else is taken', async () => {
    const reasons: string[] = [];
    const h = harness([10], { limits: { seconds: 60 }, end: (reason) => reasons.push(reason) });
    h.link('http://site/quick#k,0badf00d,R');
    await h.connect();
    h.endpoint.onfilebegin!({} as never, 0);
    vi.advanceTimersByTime(60_000);
    expect([h.window.state, reasons]).toEqual([ShareState.TRANSFERRING, ['ended:seconds:60']]);
    h.endpoint.onfilefinished!(undefined);
    expect(h.window.state).toBe(ShareState.FINISHED);
  });

  it('a recipient lost when the time is up cannot come back: the share ends at once and says so', async () => {
    const h = harness([10], { limits: { seconds: 60 } });
    h.link('http://site/quick#k,0badf00d,R');
    await h.connect();
    h.endpoint.onfilebegin!({} as never, 0);
    h.endpoint.onerror!(new Error('Connection lost'));
    expect(h.window.state).toBe(ShareState.INTERRUPTED);
    vi.advanceTimersByTime(60_000);
    expect([h.window.state, h.window.summary]).toEqual([ShareState.ENDED, 'The recipient was lost before it had every file']);
    vi.advanceTimersByTime(10 * 60_000); // its wait for the recipient changes nothing any more
    expect(h.window.state).toBe(ShareState.ENDED);
  });

  it('for anyone with the link, every recipient is a row of its own and the share stays open', async () => {
    const h = harness([10], { anyone: () => true });
    await h.connect();
    expect([h.window.state, h.window.recipients?.map((row) => row.state)]).toEqual([ShareState.TRANSFERRING, ['choosing']]);
    const second = { ...h.endpoint, serveFiles: vi.fn(), recipient: undefined } as unknown as FileTransfer;
    h.comeBack(second);
    expect(h.window.recipients?.map((row) => row.number)).toEqual([1, 2]);
    h.endpoint.onfilebegin!({} as never, 0);
    h.endpoint.onfilefinished!(undefined);
    expect(h.window.recipients?.map((row) => row.state)).toEqual(['done', 'choosing']);
    expect(h.window.state).toBe(ShareState.TRANSFERRING);
    expect(h.notices).toEqual([]);
  });
});

describe('a share as the window follows it', () => {
  it('goes waiting → connecting → transferring → finished with the progress of the files in order', async () => {
    const h = harness([100, 300]);
    h.link('http://site/quick#secretkey,0badf00d,R');
    expect(h.window.link).toBe('http://site/quick#secretkey,0badf00d,R');
    expect(console.log).toHaveBeenCalledWith('[App] Got share link:', 'http://site/quick');
    h.candidate();
    expect(h.window.state).toBe(ShareState.CONNECTING);
    await h.connect();
    expect(h.window.state).toBe(ShareState.TRANSFERRING);
    expect(h.endpoint.serveFiles).toHaveBeenCalledWith(h.files);
    // Connected: the recipient is choosing where to save until it asks for a file.
    expect(h.window.choosing).toBe(true);

    vi.useFakeTimers();
    try {
      h.endpoint.onfilebegin!({} as never, 0);
      expect(h.window.choosing).toBe(false);
      expect(h.window.progress).toEqual({ current: 0, total: 400, fileIndex: 0 });
      h.endpoint.onprogress!(50, 100, false, undefined);
      vi.advanceTimersByTime(250);
      expect(h.window.progress).toEqual({ current: 50, total: 400, fileIndex: 0 });
      h.endpoint.onfilefinished!(undefined);
      h.endpoint.onfilebegin!({} as never, 1);
      h.endpoint.onprogress!(150, 300, false, undefined);
      vi.advanceTimersByTime(250);
      expect(h.window.progress).toEqual({ current: 250, total: 400, fileIndex: 1 });
      expect(h.notices).toEqual([]);
      h.endpoint.onfilefinished!(undefined);
      expect(h.window.state).toBe(ShareState.FINISHED);
      expect(h.notices).toEqual([['Transfer Complete', '2 files sent']]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('repaints progress and the file under way at most every 250 ms, the latest only, the last file over at once', async () => {
    vi.useFakeTimers();
    try {
      const h = harness([1000, 1000, 500]);
      await h.connect();
      vi.advanceTimersByTime(1000);
      h.endpoint.onprogress!(100, 1000, false, undefined); // nothing is under way yet: it counts for the first file
      expect(h.window.progress.current).toBe(100); // the first report shows at once
      h.endpoint.onfilebegin!({} as never, 0);
      h.endpoint.onprogress!(200, 1000, false, undefined);
      h.endpoint.onprogress!(300, 1000, false, undefined);
      expect(h.window.progress.current).toBe(100);
      vi.advanceTimersByTime(249);
      expect(h.window.progress.current).toBe(100);
      vi.advanceTimersByTime(1);
      expect(h.window.progress.current).toBe(300); // only the latest
      // Files that begin and end between two repaints are only counted.
      h.endpoint.onprogress!(1000, 1000, false, undefined);
      h.endpoint.onfilefinished!(undefined);
      h.endpoint.onfilebegin!({} as never, 1);
      h.endpoint.onprogress!(400, 1000, false, undefined);
      expect(h.window.progress).toEqual({ current: 300, total: 2500, fileIndex: 0 });
      vi.advanceTimersByTime(250);
      expect(h.window.progress).toEqual({ current: 1400, total: 2500, fileIndex: 1 });
      h.endpoint.onfilefinished!(undefined);
      h.endpoint.onfilebegin!({} as never, 2);
      h.endpoint.onprogress!(100, 500, false, undefined);
      // The last file over: what waits is painted before the window says so.
      h.endpoint.onfilefinished!(undefined);
      expect([h.window.state, h.window.progress]).toEqual([ShareState.FINISHED, { current: 2100, total: 2500, fileIndex: 2 }]);
      vi.advanceTimersByTime(1000);
      expect(h.window.progress).toEqual({ current: 2100, total: 2500, fileIndex: 2 });
    } finally {
      vi.useRealTimers();
    }
  });

  it('waits for a lost recipient, resumes with the bytes counted once, and counts a file whose "done" was lost', async () => {
    const h = harness([100, 300, 50]);
    await h.connect();
    h.endpoint.onfilebegin!({} as never, 0);
    h.endpoint.onprogress!(40, 100, false, undefined);
    expect(h.window.route).toBe('direct');
    h.endpoint.onerror!(new Error('Connection lost'));
    expect(h.window.state).toBe(ShareState.INTERRUPTED);
    expect(h.window.route).toBeNull(); // no way is in use while the recipient is away
    expect(h.released.count).toBe(0); // the share stays open

    // It comes back through the relay this time, and the window says so.
    const next = { serveFiles: vi.fn(), close: vi.fn(), cancel: vi.fn(), route: 'relay' } as unknown as FileTransfer;
    h.comeBack(next);
    expect([h.window.state, h.window.resumed, h.window.route]).toEqual([ShareState.TRANSFERRING, true, 'relay']);
    expect(next.serveFiles).toHaveBeenCalledWith(h.files);
    // The recipient had file 0 whole; only its "done" was lost. It asks for file 1 next.
    next.onfilebegin!({} as never, 1);
    next.onprogress!(300, 300, true, undefined);
    next.onfilefinished!(undefined);
    next.onfilebegin!({} as never, 2);
    next.onprogress!(50, 50, true, undefined);
    next.onfilefinished!(undefined);
    expect([h.window.state, h.window.progress]).toEqual([ShareState.FINISHED, { current: 450, total: 450, fileIndex: 2 }]);
    expect(h.notices).toEqual([['Transfer Complete', '3 files sent']]);

    const late = { close: vi.fn() } as unknown as FileTransfer;
    h.comeBack(late); // nobody waits for it any more
    expect(late.close).toHaveBeenCalledTimes(1);
  });

  it('gives up on a recipient that does not come back within 10 minutes', async () => {
    vi.useFakeTimers();
    try {
      const h = harness([100, 100]);
      await h.connect();
      h.endpoint.onfilebegin!({} as never, 0);
      h.endpoint.onfilefinished!(undefined);
      h.endpoint.onerror!(new Error('Connection lost'));
      vi.advanceTimersByTime(10 * 60_000 - 1);
      expect(h.window.state).toBe(ShareState.INTERRUPTED);
      vi.advanceTimersByTime(1);
      expect([h.window.state, h.window.error]).toEqual([ShareState.ERROR, 'The recipient did not come back within 10 minutes.']);
      expect(h.notices).toEqual([['Transfer Incomplete', '1 of 2 files sent']]);
      expect(h.released.count).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('never lets a candidate take a transfer back to connecting', async () => {
    const h = harness([10]);
    await h.connect();
    h.candidate();
    h.callersGone();
    expect(h.window.state).toBe(ShareState.TRANSFERRING);
  });

  it('goes back from connecting to waiting when the recipient never gets through', () => {
    const h = harness([10]);
    h.link('http://site/quick#k,0badf00d,R');
    h.candidate();
    expect(h.window.state).toBe(ShareState.CONNECTING);
    h.callersGone();
    expect(h.window).toMatchObject({ state: ShareState.WAITING, link: 'http://site/quick#k,0badf00d,R' });
  });

  it('keeps "Sent!" when the recipient leaves, and the first error when more follow', async () => {
    const finished = harness([10]);
    await finished.connect();
    finished.endpoint.onfilefinished!(undefined);
    finished.endpoint.onerror!(new Error('Connection lost'));
    expect(finished.window.state).toBe(ShareState.FINISHED);

    const failed = harness([10]);
    await failed.connect();
    failed.endpoint.onerror!(new Error('User canceled'));
    failed.endpoint.onerror!(new Error('Connection lost'));
    expect([failed.window.state, failed.window.error]).toEqual([ShareState.ERROR, 'User canceled']);

    const silent = harness([10]);
    await silent.connect();
    silent.endpoint.onerror!(new Error(''));
    expect(silent.window.error).toBe('Connection lost');
  });

  it('shows a failed set-up with its text, or its text form', async () => {
    for (const [failure, text] of [
      [new Error('Connection timeout - signaling server unreachable'), 'Connection timeout - signaling server unreachable'],
      ['plain text', 'plain text'],
    ] as const) {
      const h = harness([1]);
      h.settle().reject(failure);
      await h.done;
      expect([h.window.state, h.window.error]).toEqual([ShareState.ERROR, text]);
    }
  });

  it('ignores everything of a share the window has left', async () => {
    const h = harness([10]);
    h.window.current = false;
    h.window.state = ShareState.IDLE;
    h.link('http://site/quick#k,0badf00d,R');
    h.candidate();
    await h.connect();
    expect(h.endpoint.serveFiles).toHaveBeenCalledTimes(0);
    expect(h.endpoint.close).toHaveBeenCalledTimes(1); // nobody is shown this transfer: it ends
    expect(h.window).toMatchObject({ state: ShareState.IDLE, link: '' });
  });
});
