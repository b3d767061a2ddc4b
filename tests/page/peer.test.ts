import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from './support/fake-host';
import { authenticate, deriveAuthKey } from '../../page/src/sharing/caller-auth';
import { open, seal } from '../../page/src/sharing/envelope';
import { buildRelayPacket } from '../../page/src/signaling/catalogue';

// Test double for RTCPeerConnection, which exists only in a browser or the app's
// web view; real WebRTC runs in the end-to-end tests.
class FakeChannel {
  binaryType = 'blob';
  readyState = 'connecting';
  onopen: (() => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
}

class FakePeerConnection {
  static made: FakePeerConnection[] = [];
  remote: unknown[] = [];
  candidates: unknown[] = [];
  closed = false;
  connectionState = 'new';
  iceConnectionState = 'new';
  signalingState = 'stable';
  onicecandidate: ((event: { candidate: unknown }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ondatachannel: ((event: { channel: FakeChannel }) => void) | null = null;
  constructor(public config: RTCConfiguration) {
    FakePeerConnection.made.push(this);
  }
  async setRemoteDescription(description: { sdp?: string }) {
    if (description.sdp === 'malformed') throw new Error('bad sdp');
    this.remote.push(description);
  }
  async createAnswer() {
    return { type: 'answer', sdp: `answer ${this.remote.length}` };
  }
  async setLocalDescription() {}
  async addIceCandidate(candidate: unknown) {
    this.candidates.push(candidate);
  }
  close() {
    this.closed = true;
  }
}

let host: FakeHost;
let client: typeof import('../../page/src/signaling/client');
let peer: typeof import('../../page/src/signaling/peer');
let authKey: CryptoKey;
let current: import('../../page/src/signaling/peer').RtcListener | undefined;

beforeEach(async () => {
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  host = new FakeHost();
  FakePeerConnection.made = [];
  vi.stubGlobal('window', { __FERRYHOLD__: host });
  vi.stubGlobal('RTCPeerConnection', FakePeerConnection);
  vi.resetModules();
  client = await import('../../page/src/signaling/client');
  peer = await import('../../page/src/signaling/peer');
  authKey = await deriveAuthKey(new Uint8Array(32).fill(7));
  current = undefined;
});

afterEach(async () => {
  // Each test's client ends here, so none of its timers logs after the test is gone;
  // messages still being checked are let through first.
  await handled();
  client.closeAllRtcSessions();
  await client.closeWebSocket().catch(() => {});
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const flush = async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
  await handled();
};
// The listener checks callers' messages one after another, each check a real HMAC.
const handled = () => (current as unknown as { handling: Promise<void> } | undefined)?.handling;

/** A caller's message as the server delivers it (code + 10), signed with the link's key unless told otherwise. */
async function signed<T extends { type: number; callerId: string }>(message: T, key = authKey, shareId = 'abcd1234') {
  const { auth } = await authenticate(key, shareId, { ...message, type: message.type - 10 });
  return { ...message, auth };
}

/** Delivers a caller's signed message and waits until the listener has handled it. */
async function deliver<T extends { type: number; callerId: string }>(message: T) {
  host.message(await signed(message));
  await handled();
}
const offer = { type: 11, targetId: 'abcd1234', callerId: 'caller01', offer: { type: 'offer', sdp: 'v=0' } };
const candidate = { type: 13, targetId: 'abcd1234', callerId: 'caller01', candidate: { candidate: 'c1' } };

async function listening(options: { passphrase?: boolean } = {}) {
  const listener = peer.createRtcListener('abcd1234', authKey, options);
  current = listener;
  const events: string[] = [];
  listener.oncandidate = () => events.push('candidate');
  listener.onerror = (error) => events.push(`error ${error.name}: ${error.message}`);
  listener.onrtcsession = (session, channel) => events.push(`session ${session.sessionId} ${channel.constructor.name}`);
  await client.createWebSocket();
  await listener.listen(true);
  return { listener, events };
}

describe('RtcListener', () => {
  it('logs in once per connection and again after a reconnect', async () => {
    const { listener } = await listening();
    expect(host.sentMessages()).toEqual([{ type: 0, id: 'abcd1234' }]);
    host.emit('ws-close-main', 0);
    expect(listener.has_logged_in).toBe(false);
    host.emit('ws-open-main', 1);
    await flush();
    expect(host.sentMessages()).toEqual([
      { type: 0, id: 'abcd1234' },
      { type: 0, id: 'abcd1234' },
    ]);
  });

  it('answers offers, reusing the peer connection of the same caller', async () => {
    await listening();
    await deliver(offer);
    await flush();
    await deliver({ ...offer, offer: { type: 'offer', sdp: 'v=1' } });
    await flush();
    expect(FakePeerConnection.made).toHaveLength(1);
    expect(FakePeerConnection.made[0].config.iceServers).toHaveLength(3);
    const answers = host.sentMessages().filter((m) => m.type === 2);
    expect(answers).toEqual([
      { type: 2, sessionId: 'abcd1234', answer: { type: 'answer', sdp: 'answer 1' }, recipientId: 'caller01', currentUserCanFallback: true },
      { type: 2, sessionId: 'abcd1234', answer: { type: 'answer', sdp: 'answer 2' }, recipientId: 'caller01', currentUserCanFallback: true },
    ]);
    // A malformed offer sends no answer and reports nothing.
    await deliver({ ...offer, callerId: 'caller02', offer: { type: 'offer', sdp: 'malformed' } });
    await flush();
    expect(host.sentMessages().filter((m) => m.type === 2)).toHaveLength(2);
  });

  it('passes candidates only from callers it has an offer from, each calling oncandidate', async () => {
    const { events } = await listening();
    host.message(candidate);
    await flush();
    expect(events).toEqual([]);
    await deliver(offer);
    await flush();
    host.message(candidate);
    host.message({ ...candidate, candidate: { candidate: 'c2' } });
    host.message({ ...candidate, candidate: undefined });
    await flush();
    expect(events).toEqual(['candidate', 'candidate']);
    expect(FakePeerConnection.made[0].candidates).toEqual([{ candidate: 'c1' }, { candidate: 'c2' }]);
    // Local candidates are trickled to the caller; the end-of-candidates event sends nothing.
    FakePeerConnection.made[0].onicecandidate!({ candidate: { toJSON: () => ({ candidate: 'mine' }) } });
    FakePeerConnection.made[0].onicecandidate!({ candidate: null });
    expect(host.sentMessages().filter((m) => m.type === 3)).toEqual([
      { type: 3, callerId: 'abcd1234', candidate: { candidate: 'mine' }, recipientId: 'caller01' },
    ]);
  });

  it('gives up on a caller whose channel has not opened 30 s after its offer', async () => {
    vi.useFakeTimers();
    try {
      const { listener } = await listening();
      let gone = 0;
      listener.oncallersgone = () => gone++;
      await deliver(offer);
      await vi.advanceTimersByTimeAsync(15_000);
      await deliver({ ...offer, callerId: 'caller02' });
      await vi.advanceTimersByTimeAsync(15_000);
      expect([FakePeerConnection.made[0].closed, gone]).toEqual([true, 0]); // the second is still trying
      await vi.advanceTimersByTimeAsync(15_000);
      expect([FakePeerConnection.made[1].closed, gone]).toEqual([true, 1]);
      expect(listener.callerIdPeerConnectionEntries).toEqual([]);

      // One that gets through in time is not given up on.
      await deliver({ ...offer, callerId: 'caller03' });
      await vi.advanceTimersByTimeAsync(1_000);
      await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller03', newRtcSessionId: 'relay123' });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(gone).toBe(1);
      const givenUp = vi.mocked(console.warn).mock.calls.filter(([text]) => String(text).includes('No channel from'));
      expect(givenUp.map(([, callerId]) => callerId)).toEqual(['caller01', 'caller02']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('once a caller is served, turns every other caller away at once', async () => {
    const { events } = await listening();
    await deliver(offer);
    await deliver({ ...offer, callerId: 'caller02' }); // offered before the first was served
    await flush();
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller01', newRtcSessionId: 'relay123' });
    await flush();
    await deliver({ ...offer, callerId: 'caller03' }); // after
    await flush();
    const late = new FakeChannel();
    late.readyState = 'open';
    FakePeerConnection.made[1].ondatachannel!({ channel: late });
    expect(host.sentMessages().filter((m) => m.type === 8)).toEqual([
      { type: 8, callerId: 'abcd1234', recipientId: 'caller03', reason: 'busy' },
      { type: 8, callerId: 'abcd1234', recipientId: 'caller02', reason: 'busy' },
    ]);
    expect(FakePeerConnection.made[1].closed).toBe(true);
    expect(FakePeerConnection.made).toHaveLength(2); // no peer connection for the third
    expect(events).toEqual(['session relay123 RelayChannel']);
  });

  it('hands over the direct channel when it opens, as session listener id + caller id', async () => {
    const { events } = await listening();
    await deliver(offer);
    await flush();
    const channel = new FakeChannel();
    FakePeerConnection.made[0].ondatachannel!({ channel });
    expect(channel.binaryType).toBe('arraybuffer');
    expect(events).toEqual([]);
    channel.readyState = 'open';
    channel.onopen!();
    expect(events).toEqual(['session abcd1234caller01 FakeChannel']);
    host.message(candidate);
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller01', newRtcSessionId: 'relay123' });
    await flush();
    expect(events).toEqual(['session abcd1234caller01 FakeChannel']);
    channel.onerror!({});
    expect(events.at(-1)).toBe('error Error: Data channel error');
  });

  it('falls back: LOGIN with the relay id, then FALLBACK_ACCEPT, then a RelayChannel', async () => {
    const { events } = await listening();
    await deliver(offer);
    await flush();
    const before = host.sentMessages().length;
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller01', newRtcSessionId: 'relay123' });
    await flush();
    expect(host.sentMessages().slice(before)).toEqual([
      { type: 0, id: 'relay123' },
      { type: 6, callerId: 'relay123', recipientId: 'caller01', success: true },
    ]);
    expect(events).toEqual(['session relay123 RelayChannel']);
    // The relay replaces the caller's peer connection, which would otherwise stay open for the
    // page's life: the engine allows 500, and then no share can answer an offer.
    expect(FakePeerConnection.made[0].closed).toBe(true);
  });

  it("with the host's inlet, the relay's LOGIN, accept, packets and LOGOUT all take it, in order", async () => {
    // Test double for the page's WebSocket to the host's inlet; the real one is in the bridge and end-to-end tests.
    class FakeSocket {
      static made: FakeSocket[] = [];
      readyState = 0;
      bufferedAmount = 0;
      binaryType = 'blob';
      frames: unknown[] = [];
      onopen: (() => void) | null = null;
      onclose: (() => void) | null = null;
      closeListeners: (() => void)[] = [];
      constructor(readonly url: string) {
        FakeSocket.made.push(this);
        setTimeout(() => {
          this.readyState = 1;
          this.onopen?.();
        }, 0);
      }
      send(frame: unknown) {
        this.frames.push(frame);
      }
      addEventListener(type: string, listener: () => void) {
        if (type === 'close') this.closeListeners.push(listener);
      }
      removeEventListener(type: string, listener: () => void) {
        if (type === 'close') this.closeListeners = this.closeListeners.filter((l) => l !== listener);
      }
    }
    vi.stubGlobal('WebSocket', FakeSocket);
    host.inletUrl = 'ws://127.0.0.1:4000/secret';
    let relay: import('../../page/src/signaling/relay-channel').TransferChannel | undefined;
    let session: import('../../page/src/signaling/peer').RtcSession | undefined;
    const { listener } = await listening();
    listener.onrtcsession = (s, channel) => ((session = s), (relay = channel));
    await deliver(offer);
    await flush();
    const before = host.sentMessages().length;
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller01', newRtcSessionId: 'relay123' });
    await flush();
    expect(FakeSocket.made.map((s) => s.url)).toEqual(['ws://127.0.0.1:4000/secret/main']);
    relay!.send(new Uint8Array([1, 2, 3]));
    session!.close();
    const [inlet] = FakeSocket.made;
    const shown = inlet.frames.map((f) => (typeof f === 'string' ? JSON.parse(f) : Array.from(f as Uint8Array).slice(-3)));
    expect(shown).toEqual([
      { type: 0, id: 'relay123' },
      { type: 6, callerId: 'relay123', recipientId: 'caller01', success: true },
      [1, 2, 3],
      { type: -1, sessionId: 'relay123' },
    ]);
    expect(host.sentMessages().slice(before)).toEqual([]);
    expect(host.sentPackets()).toEqual([]);
    // The inlet serves the app's whole run: an ended relay leaves nothing hooked on it
    // (the host's file reading, made with the inlet, stays with it).
    expect(inlet.closeListeners.length).toBe(2);
    relay!.onclose = () => {};
    (relay as unknown as { end(): void }).end();
    expect(inlet.closeListeners.length).toBe(1);
  });

  it('reports PEER_CONNECT_FAILED and a failed connection as PeerConnectionError', async () => {
    const { events } = await listening();
    await deliver({ type: 17, targetId: 'abcd1234', callerId: 'nobody' });
    await flush();
    await deliver(offer);
    await flush();
    FakePeerConnection.made[0].connectionState = 'failed';
    FakePeerConnection.made[0].onconnectionstatechange!();
    expect(events).toEqual([
      'error PeerConnectionError: Could not connect to remote peer',
      'error PeerConnectionError: Could not connect to remote peer',
    ]);
  });

  it('closes: LOGOUT only while connected, and the peer connections not handed over', async () => {
    const { listener } = await listening();
    await deliver(offer);
    await flush();
    listener.close();
    expect(host.sentMessages().at(-1)).toEqual({ type: -1, sessionId: 'abcd1234' });
    expect(FakePeerConnection.made[0].closed).toBe(true);
    expect(client.registeredSessions()).toEqual([]);

    const other = peer.createRtcListener('ffff0000', authKey);
    other.has_logged_in = true;
    host.emit('ws-close-main', 0);
    const sent = host.sentMessages().length;
    other.has_logged_in = true;
    other.close();
    expect(host.sentMessages()).toHaveLength(sent);
  });

  it("acts on no caller message that does not prove the link's key: no peer connection, no window change", async () => {
    const { events } = await listening();
    const otherKey = await deriveAuthKey(new Uint8Array(32).fill(8)); // a key one byte off in every position
    const good = await signed(offer);
    const strangers: [string, object][] = [
      ['no auth', { ...offer, callerId: 'strang01' }],
      ['garbage auth', { ...offer, callerId: 'strang02', auth: 'x'.repeat(43) }],
      ['auth of another caller id', { ...good, callerId: 'strang03' }],
      ['auth over another offer', { ...good, offer: { type: 'offer', sdp: 'v=0 evil' } }],
      ['another key', await signed({ ...offer, callerId: 'strang04' }, otherKey)],
      ['another share', await signed({ ...offer, callerId: 'strang05' }, authKey, 'ffff0000')],
      ['fallback request', { type: 15, targetId: 'abcd1234', callerId: 'strang06', newRtcSessionId: 'relay666' }],
      ['connect failed', { type: 17, targetId: 'abcd1234', callerId: 'strang07' }],
      ['connect failed, auth of an offer', { ...(await signed({ ...offer, callerId: 'strang08' })), type: 17 }],
    ];
    for (const [, message] of strangers) host.message(message);
    await flush();
    expect(FakePeerConnection.made).toEqual([]);
    expect(events).toEqual([]);
    expect(host.sentMessages().filter((m) => m.type !== 0)).toEqual(
      ['strang01', 'strang02', 'strang03', 'caller01', 'strang04'].map((id) => ({
        type: 8,
        callerId: 'abcd1234',
        recipientId: id,
        reason: 'unauthenticated',
      })),
    );
    // The right recipient still gets through.
    host.message(good);
    await flush();
    expect(FakePeerConnection.made).toHaveLength(1);
    expect(host.sentMessages().filter((m) => m.type === 2)).toHaveLength(1);
  });

  // A browser without WebRTC asks for the relay with no offer: with a wrong key (or a
  // wrong passphrase) it must learn why, as an offer does.
  it('tells a relay request that does not prove the key that it is unauthenticated, and starts no relay', async () => {
    await listening();
    const otherKey = await deriveAuthKey(new Uint8Array(32).fill(8));
    host.message(await signed({ type: 15, targetId: 'abcd1234', callerId: 'nowebrtc', newRtcSessionId: 'relay777' }, otherKey));
    await flush();
    expect(host.sentMessages().filter((m) => m.type !== 0)).toEqual([
      { type: 8, callerId: 'abcd1234', recipientId: 'nowebrtc', reason: 'unauthenticated' },
    ]);
  });

  // Someone with the link guessing its passphrase: each failed check is a guess.
  it('a passphrase share checks only a burst of failed offers, then a few a second, and the recipient still gets in', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { events } = await listening({ passphrase: true });
      const guessKey = await deriveAuthKey(new Uint8Array(32).fill(9));
      const guess = (n: number) => signed({ ...offer, callerId: `guess${String(n).padStart(3, '0')}` }, guessKey);
      const checked = vi.spyOn(crypto.subtle, 'verify');
      for (let n = 0; n < 50; n++) host.message(await guess(n));
      await flush();
      expect(checked).toHaveBeenCalledTimes(peer.PASSPHRASE_GUESSES.burst);
      // The right offer is dropped unread while the budget is spent...
      host.message(await signed(offer));
      await flush();
      expect(FakePeerConnection.made).toEqual([]);
      // ...and taken once it has grown back: the page sends its offer again.
      vi.setSystemTime(Date.now() + 1000 / peer.PASSPHRASE_GUESSES.perSecond);
      host.message(await signed(offer));
      await flush();
      expect(checked).toHaveBeenCalledTimes(peer.PASSPHRASE_GUESSES.burst + 1);
      expect(FakePeerConnection.made).toHaveLength(1);
      expect(events.filter((event) => event.startsWith('error'))).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("300 strangers' offers create no peer connection and a handful of log lines and answers", async () => {
    await listening();
    for (let n = 0; n < 300; n++) host.message({ ...offer, callerId: `s${String(n).padStart(7, '0')}`, auth: 'A'.repeat(43) });
    await flush();
    expect(FakePeerConnection.made).toEqual([]);
    const notes = vi.mocked(console.warn).mock.calls.filter((args) => args.join(' ').includes('did not prove'));
    expect(notes.length).toBeGreaterThan(0);
    expect(notes.length).toBeLessThanOrEqual(6);
    expect(host.sentMessages().filter((m) => m.type === 8).length).toBe(notes.length);
  });

  it('takes at most 4 callers at once, and new ones at a limited rate', async () => {
    vi.useFakeTimers();
    try {
      const { listener } = await listening();
      for (let n = 1; n <= 6; n++) await deliver({ ...offer, callerId: `caller0${n}` });
      expect(listener.callerIdPeerConnectionEntries.map((e) => e.callerId)).toEqual(['caller01', 'caller02', 'caller03', 'caller04']);
      // Each caller given up on makes room, but the burst is spent: one new caller a second.
      await vi.advanceTimersByTimeAsync(peer.CALLER_LIMIT_MS);
      for (let n = 5; n <= 8; n++) await deliver({ ...offer, callerId: `caller0${n}` });
      expect(listener.callerIdPeerConnectionEntries.length).toBe(4);
      expect(FakePeerConnection.made.slice(0, 4).every((pc) => pc.closed)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('serves another caller once the one it served is released', async () => {
    const { listener, events } = await listening();
    await deliver(offer);
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller01', newRtcSessionId: 'relay123' });
    listener.release('caller01');
    await deliver({ ...offer, callerId: 'caller02' });
    await deliver({ type: 15, targetId: 'abcd1234', callerId: 'caller02', newRtcSessionId: 'relay456' });
    expect(events).toEqual(['session relay123 RelayChannel', 'session relay456 RelayChannel']);
    expect(host.sentMessages().filter((m) => m.type === 8)).toEqual([]);
  });

  describe('a share for anyone with the link', () => {
    const relayFor = (n: number) => ({ type: 15, targetId: 'abcd1234', callerId: `caller${String(n).padStart(2, '0')}`, newRtcSessionId: `relay${n}` });
    const refusals = () => host.sentMessages().filter((m) => m.type === 8);

    it('serves every caller with the key, each on its own link, and refuses past the recipients it can hold until one is released', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
      try {
        const { listener, events } = await listening();
        listener.anyone = true;
        for (let n = 1; n <= peer.MAX_HELD_RECIPIENTS + 1; n++) {
          await deliver(relayFor(n));
          await vi.advanceTimersByTimeAsync(1000); // new callers are taken a second apart
        }
        expect(events).toHaveLength(peer.MAX_HELD_RECIPIENTS);
        expect(new Set(events).size).toBe(peer.MAX_HELD_RECIPIENTS);
        expect(refusals()).toEqual([{ type: 8, callerId: 'abcd1234', recipientId: 'caller11', reason: 'full' }]);
        listener.release('caller03');
        await deliver(relayFor(11));
        expect(events.at(-1)).toBe('session relay11 RelayChannel');
      } finally {
        vi.useRealTimers();
      }
    });

    it('once ended, tells callers with the key why, offer or relay request, and drops the callers still connecting', async () => {
      const { listener, events } = await listening();
      listener.anyone = true;
      await deliver(offer);
      listener.end('ended:downloads:3');
      expect(FakePeerConnection.made[0].closed).toBe(true);
      await deliver({ ...offer, callerId: 'caller02' });
      await deliver(relayFor(3));
      // A stranger still learns only that its link does not match.
      host.message({ ...offer, callerId: 'caller04' });
      await flush();
      expect(refusals()).toEqual([
        { type: 8, callerId: 'abcd1234', recipientId: 'caller02', reason: 'ended:downloads:3' },
        { type: 8, callerId: 'abcd1234', recipientId: 'caller03', reason: 'ended:downloads:3' },
        { type: 8, callerId: 'abcd1234', recipientId: 'caller04', reason: 'unauthenticated' },
      ]);
      expect(events).toEqual([]);
      expect(FakePeerConnection.made).toHaveLength(1);
      // Still logged in: it answers until the window lets it go.
      expect(host.sentMessages().filter((m) => m.type === -1)).toEqual([]);
    });

    it('with one recipient again (the choice changed while waiting), the second caller is told it is taken', async () => {
      const { listener, events } = await listening();
      listener.anyone = true;
      listener.anyone = false;
      await deliver(relayFor(1));
      await deliver(relayFor(2));
      expect(events).toEqual(['session relay1 RelayChannel']);
      expect(refusals()).toEqual([{ type: 8, callerId: 'abcd1234', recipientId: 'caller02', reason: 'busy' }]);
    });
  });

  describe('a relay asked for with no offer before it (a caller without WebRTC)', () => {
    const request = (callerId: string, relayId: string) => ({ type: 15, targetId: 'abcd1234', callerId, newRtcSessionId: relayId });

    it('starts the relay for a signed request, once, with no peer connection', async () => {
      const { events } = await listening();
      const before = host.sentMessages().length;
      await deliver(request('caller01', 'relay123'));
      await flush();
      // The same request again (sent once more by the page) starts nothing new.
      await deliver(request('caller01', 'relay456'));
      await flush();
      expect(host.sentMessages().slice(before)).toEqual([
        { type: 0, id: 'relay123' },
        { type: 6, callerId: 'relay123', recipientId: 'caller01', success: true },
      ]);
      expect(events).toEqual(['session relay123 RelayChannel']);
      expect(FakePeerConnection.made).toEqual([]);
    });

    it("acts on no request without the link's key, and on none where the relay is not allowed", async () => {
      const { events } = await listening();
      host.message(await signed(request('caller01', 'relay123'), await deriveAuthKey(new Uint8Array(32).fill(8))));
      host.message({ ...request('caller02', 'relay456') });
      await flush();
      await client.createWebSocket();
      const noRelay = peer.createRtcListener('ef012345', authKey);
      current = noRelay;
      const noRelayEvents: string[] = [];
      noRelay.onrtcsession = (session) => noRelayEvents.push(session.sessionId);
      await noRelay.listen(false);
      host.message(await signed({ ...request('caller03', 'relay789'), targetId: 'ef012345' }, authKey, 'ef012345'));
      await flush();
      expect([events, noRelayEvents]).toEqual([[], []]);
      expect(host.sentMessages().filter((m) => m.type === 6 || (m.type === 0 && String(m.id).startsWith('relay')))).toEqual([]);
    });

    it('turns it away while another recipient is served, and counts it against the callers at once', async () => {
      vi.useFakeTimers();
      try {
        const { listener, events } = await listening();
        for (let n = 1; n <= 4; n++) await deliver({ ...offer, callerId: `caller0${n}` });
        await deliver(request('caller05', 'relay555'));
        expect(events).toEqual([]); // four callers under way: the fifth waits, as an offer would
        await vi.advanceTimersByTimeAsync(peer.CALLER_LIMIT_MS + 1000);
        await deliver(request('caller05', 'relay555'));
        expect(events).toEqual(['session relay555 RelayChannel']);
        await deliver(request('caller06', 'relay666'));
        expect(host.sentMessages().filter((m) => m.type === 8)).toEqual([
          { type: 8, callerId: 'abcd1234', recipientId: 'caller06', reason: 'busy' },
        ]);
        expect(listener.callerIdPeerConnectionEntries).toEqual([]);
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it('listen completes at once while the connection is open', async () => {
    await client.createWebSocket();
    const listener = peer.createRtcListener('abcd1234', authKey);
    await listener.listen(false);
    expect(listener.onmessage).toBeDefined();
  });
});

describe('RtcSession', () => {
  it('reports a lost link once: the relay partner leaving, or the relay\'s own socket closing', async () => {
    for (const fault of ['peer gone', 'socket closed'] as const) {
      await client.createWebSocket();
      const session = peer.createRtcSession('relay123', null);
      session.try_login();
      const lost: string[] = [];
      session.onlost = () => lost.push(fault);
      if (fault === 'peer gone') host.message({ type: 19, targetId: 'relay123', peerId: 'caller01' });
      else host.emit('ws-close-main', host.nextGen - 1);
      host.message({ type: 19, targetId: 'relay123', peerId: 'caller01' });
      expect(lost).toEqual([fault]);
      session.close();
    }
  });

  it('logs its relay id in again on the next connection', async () => {
    await client.createWebSocket();
    const session = peer.createRtcSession('relay123', null);
    session.try_login();
    host.emit('ws-close-main', 0);
    host.emit('ws-open-main', 1);
    expect(host.sentMessages().filter((m) => m.type === 0)).toEqual([
      { type: 0, id: 'relay123' },
      { type: 0, id: 'relay123' },
    ]);
  });

  it('takes a direct link as lost when it fails, or stays disconnected for 10 s', async () => {
    vi.useFakeTimers();
    try {
      for (const [states, after, expected] of [
        [['failed'], 0, 1],
        [['disconnected'], 9_000, 0],
        [['disconnected', 'connected'], 20_000, 0],
        [['disconnected'], 10_000, 1],
      ] as const) {
        const pc = new FakePeerConnection({}) as FakePeerConnection & { connectionState: string };
        const session = new peer.RtcSession('abcd1234caller01', pc as unknown as RTCPeerConnection);
        let lost = 0;
        session.onlost = () => lost++;
        for (const state of states) {
          pc.connectionState = state;
          pc.onconnectionstatechange!();
        }
        await vi.advanceTimersByTimeAsync(after);
        expect(lost, `${states} then ${after} ms`).toBe(expected);
        session.close();
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('RelayChannel', () => {
  async function relay() {
    await client.createWebSocket();
    const session = peer.createRtcSession('relay123', null);
    return new peer.RelayChannel(session, 'caller01');
  }

  it('sends while the budget is 0 or more and drops below 0', async () => {
    const channel = await relay();
    expect(channel.dataPacketBudget).toBe(2 ** 53 - 1);
    channel.send(Uint8Array.of(1));
    channel.setPacketBudget(0);
    channel.send(Uint8Array.of(2));
    channel.setPacketBudget(-1);
    channel.send(Uint8Array.of(3));
    channel.setPacketBudget(5);
    channel.send('not bytes');
    channel.send(new ArrayBuffer(2));
    await flush();
    const packets = host.sentPackets();
    expect(packets.map((p) => p.at(-1))).toEqual([1, 2]);
    expect(packets[0].slice(0, 17)).toEqual([4, ...new TextEncoder().encode('caller01'), ...new TextEncoder().encode('relay123')]);
  });

  it('writes its header into the room a sealed payload leaves, and copies every other payload', async () => {
    const channel = await relay();
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    const sealed = await seal(key, Uint8Array.of(7, 8, 9), channel.headroom);
    const plain = await seal(key, Uint8Array.of(7, 8, 9));
    // Views whose neighbours belong to someone else, one of them 17 bytes into its buffer and to its end.
    const shared = new Uint8Array(40).fill(0xee);
    const [inner, tail] = [shared.subarray(17, 30), shared.subarray(17)];
    for (const payload of [sealed, plain, inner, tail]) channel.send(payload);
    await flush();
    const packets = host.sentPackets();
    expect(packets).toEqual([sealed, plain, inner, tail].map((payload) => [...buildRelayPacket('caller01', 'relay123', payload)]));
    expect([...(await open(key, Uint8Array.from(packets[0]).subarray(17)))]).toEqual([7, 8, 9]);
    expect([...shared]).toEqual(new Array(40).fill(0xee));
  });

  it('takes budgets and payloads from the relay packets addressed to its session', async () => {
    const channel = await relay();
    const seen: unknown[] = [];
    channel.addEventListener('message', (event) => seen.push([...(event.data as Uint8Array)]));
    channel.addEventListener('close', () => seen.push('close'));
    const gen = host.nextGen - 1;
    const packet = (code: number, payload: number[]) =>
      [code, ...new TextEncoder().encode('relay123'), ...new Uint8Array(8), ...payload];
    host.emit('ws-binary-main', [gen, packet(99, [0, 0, 1, 0])]);
    expect(channel.dataPacketBudget).toBe(256);
    host.emit('ws-binary-main', [gen, packet(99, [0, 1])]);
    expect(channel.dataPacketBudget).toBe(256);
    host.emit('ws-binary-main', [gen, packet(99, [255, 255, 255, 255])]);
    expect(channel.dataPacketBudget).toBe(-1);
    host.emit('ws-binary-main', [gen, packet(14, [5, 6])]);
    expect(seen).toEqual([[5, 6]]);
    expect(channel.readyState).toBe('open');
    expect(channel.bufferedAmount).toBe(0);
  });
});
