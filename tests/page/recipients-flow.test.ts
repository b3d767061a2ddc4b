import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShareEnd } from '../../page/src/sharing/limits';
import { CONNECTION_LOST, type SharedFile } from '../../page/src/sharing/transfer';
import {
  RECIPIENTS_AT_ONCE,
  RecipientsShare,
  RecipientState,
  WAIT_NOTE_MS,
  type Recipient,
  type RecipientRow,
} from '../../page/src/ui/recipients-flow';

// An endpoint as the share sees it; the test plays the recipient's side by calling its callbacks.
type Fake = Recipient & { served: number; waits: number[]; endedWith: ShareEnd[]; cancelled: number; closed: number };

function endpoint(recipient: string | undefined, route: 'direct' | 'relay' = 'direct'): Fake {
  const fake = {
    recipient,
    route,
    served: 0,
    waits: [] as number[],
    endedWith: [] as ShareEnd[],
    cancelled: 0,
    closed: 0,
    serveFiles: () => void fake.served++,
    waitInLine: (ahead: number) => void fake.waits.push(ahead),
    endShare: async (end: ShareEnd) => void fake.endedWith.push(end),
    cancel: async () => void fake.cancelled++,
    close: () => void fake.closed++,
  } as unknown as Fake;
  return fake;
}

const files = [100, 50].map((size, i) => ({ name: `f${i}`, size, type: '' }) as SharedFile);
const info = { relativePath: '', name: '', size: 0, type: '' };

/** The recipient receives every file, reporting each "done". */
function receiveAll(fake: Fake) {
  files.forEach((file, index) => {
    fake.onfilebegin!(info, index);
    fake.onprogress!(file.size, file.size, true, info);
    fake.onfilefinished!(info);
  });
}

function harness(downloadLimit?: number) {
  let rows: RecipientRow[] = [];
  const overs: [number, ShareEnd | null][] = [];
  const refused: ShareEnd[] = [];
  const share = new RecipientsShare(
    files,
    { show: (now) => (rows = now), over: (n, end) => overs.push([n, end]), refuse: (end) => refused.push(end) },
    downloadLimit,
  );
  const states = () => rows.map((row) => row.state);
  return { share, overs, refused, states, rows: () => rows };
}

const token = (n: number) => n.toString(16).padStart(16, '0');

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('a share for anyone with the link', () => {
  it(`serves ${RECIPIENTS_AT_ONCE} at once, the rest in line told their place; a place freed goes to the first in line`, () => {
    const { share, states } = harness();
    const fakes = Array.from({ length: RECIPIENTS_AT_ONCE + 2 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    expect(fakes.map((fake) => fake.served)).toEqual([1, 1, 1, 1, 0, 0]);
    expect(fakes.slice(4).map((fake) => fake.waits.at(-1))).toEqual([0, 1]);
    expect(states()).toEqual(['choosing', 'choosing', 'choosing', 'choosing', 'waiting', 'waiting']);
    // Told again while they wait, so that their pages keep waiting for the list.
    vi.advanceTimersByTime(WAIT_NOTE_MS);
    expect(fakes[5].waits).toEqual([1, 1]);

    receiveAll(fakes[1]);
    expect(fakes[4].served).toBe(1);
    expect(fakes[5].waits.at(-1)).toBe(0);
    expect(states()).toEqual(['choosing', 'done', 'choosing', 'choosing', 'choosing', 'waiting']);
  });

  it('one recipient failing or leaving touches no other; one that leaves before its turn leaves the list', () => {
    const { share, states, rows } = harness();
    const fakes = Array.from({ length: RECIPIENTS_AT_ONCE + 2 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    fakes[0].onfilebegin!(info, 0);
    fakes[0].onerror!(new Error('User canceled'));
    fakes[5].onerror!(new Error(CONNECTION_LOST)); // in line, nothing received: gone
    expect(states()).toEqual(['failed', 'choosing', 'choosing', 'choosing', 'choosing']);
    expect(rows()[0].note).toBe('User canceled');
    expect(fakes.map((fake) => fake.served)).toEqual([1, 1, 1, 1, 1, 0]);
    expect(fakes.map((fake) => fake.cancelled + fake.closed)).toEqual([0, 0, 0, 0, 0, 0]);
  });

  it('a lost recipient gives up its place, comes back on its token to the same row first in line, and is counted once', () => {
    const { share, states, rows, overs } = harness();
    const fakes = Array.from({ length: RECIPIENTS_AT_ONCE + 1 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    fakes[0].onfilebegin!(info, 0);
    fakes[0].onprogress!(60, 100, false, info);
    fakes[0].onerror!(new Error(CONNECTION_LOST));
    expect(fakes[4].served).toBe(1); // its place went to the one in line
    expect(states()[0]).toBe('interrupted');

    const back = endpoint(token(0), 'relay');
    const stranger = endpoint(token(99));
    share.add(stranger);
    share.add(back);
    expect(back.waits.at(-1)).toBe(0); // before the one that came after it
    expect(stranger.waits.at(-1)).toBe(1);
    expect(rows()[0]).toMatchObject({ number: 1, state: 'waiting', route: 'relay', current: 60 });
    receiveAll(fakes[1]);
    expect(back.served).toBe(1);
    // The recipient asks only for what it lacks: the first file's rest, then the second.
    back.onfilebegin!(info, 0);
    back.onfilefinished!(info);
    back.onfilebegin!(info, 1);
    back.onfilefinished!(info);
    expect(rows()[0]).toMatchObject({ state: 'done', current: 150 });
    // A page that has everything and asks again (a reload) gets nothing more.
    const reload = endpoint(token(0));
    share.add(reload);
    expect([reload.served, reload.closed]).toEqual([0, 1]);
    expect(rows()).toHaveLength(6);
    share.stop();
    return vi.waitFor(() => expect(overs).toEqual([[2, null]]));
  });

  it('a lost recipient that does not come back in 10 minutes is marked so', () => {
    const { share, rows } = harness();
    const fake = endpoint(token(1));
    share.add(fake);
    fake.onfilebegin!(info, 0);
    fake.onerror!(new Error(CONNECTION_LOST));
    vi.advanceTimersByTime(10 * 60_000);
    expect(rows()[0]).toMatchObject({ state: 'failed', note: 'Did not come back within 10 minutes' });
  });

  it('with a limit of downloads, starts no more at once than can still count; at the limit the line hears why and the share ends', () => {
    const { share, states, overs, refused } = harness(2);
    const fakes = Array.from({ length: 4 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    expect(fakes.map((fake) => fake.served)).toEqual([1, 1, 0, 0]);
    // One fails: its place can still count, so the first in line takes it.
    fakes[0].onerror!(new Error('User canceled'));
    expect(fakes[2].served).toBe(1);
    receiveAll(fakes[1]);
    expect(overs).toEqual([]);
    receiveAll(fakes[2]);
    expect(fakes[3].endedWith).toEqual([{ downloads: 2 }]);
    expect(refused).toEqual([{ downloads: 2 }]);
    expect(overs).toEqual([[2, { downloads: 2 }]]);
    expect(states()).toEqual(['failed', 'done', 'done']);
    const late = endpoint(token(9));
    share.add(late);
    expect([late.served, late.closed]).toEqual([0, 1]);
  });

  it('when its time is up, those in line hear why and those receiving finish; then the share ends', () => {
    const { share, overs, refused } = harness();
    const fakes = Array.from({ length: RECIPIENTS_AT_ONCE + 2 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    fakes[2].onfilebegin!(info, 0);
    fakes[2].onerror!(new Error(CONNECTION_LOST)); // its place goes to the first in line
    share.timeUp({ seconds: 600 });
    expect(fakes.map((fake) => fake.endedWith)).toEqual([[], [], [], [], [], [{ seconds: 600 }]]);
    expect(refused).toEqual([{ seconds: 600 }]);
    for (const n of [0, 1, 4]) receiveAll(fakes[n]);
    expect(overs).toEqual([]);
    fakes[3].onerror!(new Error('User canceled'));
    expect(overs).toEqual([[3, { seconds: 600 }]]);
    // The lost one can no longer come back: it says why.
    expect(share.rows[2]).toMatchObject({ state: 'failed', note: 'This share has ended: it was limited to 10 minutes.' });
  });

  it('ended by the user: every transfer cancelled, those in line too, and the share sums up without a limit', async () => {
    const { share, overs } = harness();
    const fakes = Array.from({ length: RECIPIENTS_AT_ONCE + 1 }, (_, i) => endpoint(token(i)));
    fakes.forEach((fake) => share.add(fake));
    receiveAll(fakes[0]);
    await share.stop();
    expect(fakes.map((fake) => fake.cancelled)).toEqual([1, 1, 1, 1, 1]);
    expect(overs).toEqual([[1, null]]);
  });
});

describe('the recipient states', () => {
  it('are the texts the window lists', async () => {
    const { recipientLine } = await import('../../page/src/ui/recipients-flow');
    const row = (state: RecipientState, extra: Partial<RecipientRow> = {}): RecipientRow => ({
      number: 1, state, route: 'direct', current: 0, total: 1, ...extra,
    });
    expect(
      [
        row(RecipientState.WAITING, { ahead: 0 }),
        row(RecipientState.WAITING, { ahead: 2 }),
        row(RecipientState.CHOOSING),
        row(RecipientState.RECEIVING),
        row(RecipientState.INTERRUPTED),
        row(RecipientState.DONE),
        row(RecipientState.DONE, { note: '1 file' }),
        row(RecipientState.FAILED, { note: 'User canceled' }),
      ].map(recipientLine),
    ).toEqual([
      'Waiting in line',
      'Waiting in line (2 ahead)',
      'Choosing where to save',
      'Receiving',
      'Connection lost: waiting for it to come back',
      'Received',
      'Received, except 1 file',
      'User canceled',
    ]);
  });
});
