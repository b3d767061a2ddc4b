import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deriveAuthKey, isAuthentic } from '../../page/src/sharing/caller-auth';

// Test doubles for the browser's WebSocket and RTCPeerConnection; the real ones
// meet in the end-to-end tests.
class FakeSocket {
  static OPEN = 1;
  static last: FakeSocket;
  readyState = 0;
  binaryType = 'blob';
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(public url: string) {
    FakeSocket.last = this;
    queueMicrotask(() => {
      this.readyState = 1;
      this.onopen?.();
    });
  }
  send(data: unknown) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === 'object' && !(data instanceof ArrayBuffer) ? JSON.stringify(data) : data });
  }
  json() {
    return this.sent.filter((d): d is string => typeof d === 'string' && d !== '.').map((d) => JSON.parse(d));
  }
}

class FakeChannel {
  readyState = 'connecting';
  binaryType = 'blob';
  onopen: (() => void) | null = null;
  closeListeners: (() => void)[] = [];
  constructor(public label: string) {}
  addEventListener(type: string, listener: () => void) {
    if (type === 'close') this.closeListeners.push(listener);
  }
  close() {
    this.readyState = 'closing';
  }
}

class FakePeerConnection {
  static last: FakePeerConnection;
  iceConnectionState = 'new';
  remote: unknown = null;
  channel: FakeChannel | null = null;
  onicecandidate: ((event: { candidate: unknown }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  connectionState = 'new';
  constructor() {
    FakePeerConnection.last = this;
  }
  createDataChannel(label: string) {
    this.channel = new FakeChannel(label);
    return this.channel;
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription() {}
  async setRemoteDescription(description: unknown) {
    this.remote = description;
  }
  async addIceCandidate() {}
  closed = false;
  close() {
    this.closed = true;
  }
}

let Caller: typeof import('../../page/src/receive/caller').Caller;
let texts: typeof import('../../page/src/receive/texts');
const authKey = await deriveAuthKey(new Uint8Array(32).fill(7));
const auth = expect.stringMatching(/^[A-Za-z0-9_-]{43}$/);

beforeEach(async () => {
  vi.useFakeTimers();
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('RTCPeerConnection', FakePeerConnection);
  ({ Caller } = await import('../../page/src/receive/caller'));
  texts = await import('../../page/src/receive/texts');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function connected(options: { preferRelay?: boolean } = {}) {
  const caller = new Caller({
    signalingUrl: 'ws://server/signal',
    listenerId: 'abcd1234',
    callerId: 'caller01',
    authKey,
    ...options,
  });
  const events: string[] = [];
  caller.onchannel = (_channel, path) => events.push(`channel ${path}`);
  caller.onerror = (error) => events.push(`error ${error.message}`);
  await caller.connect();
  return { caller, events, socket: FakeSocket.last, pc: FakePeerConnection.last };
}

const answer = (canFallback: boolean) => ({
  type: 12,
  targetId: 'caller01',
  sessionId: 'abcd1234',
  answer: { type: 'answer', sdp: 'v=0 answer' },
  currentUserCanFallback: canFallback,
});

describe('Caller', () => {
  it('logs in, offers a "sendDataChannel" and trickles candidates to the listener', async () => {
    const { socket, pc } = await connected();
    expect(pc.channel!.label).toBe('sendDataChannel');
    pc.onicecandidate!({ candidate: { toJSON: () => ({ candidate: 'c' }) } });
    pc.onicecandidate!({ candidate: null });
    expect(socket.json()).toEqual([
      { type: 0, id: 'caller01' },
      { type: 1, offer: { type: 'offer', sdp: 'v=0 offer' }, recipientId: 'abcd1234', callerId: 'caller01', auth },
      { type: 3, candidate: { candidate: 'c' }, recipientId: 'abcd1234', callerId: 'caller01' },
    ]);
  });

  it("signs its offer, fallback request and connect failure with the link's key, and sends candidates only after the offer", async () => {
    vi.spyOn(FakePeerConnection.prototype, 'setLocalDescription').mockImplementation(async function (this: FakePeerConnection) {
      this.onicecandidate?.({ candidate: { toJSON: () => ({ candidate: 'early' }) } });
    });
    const { socket } = await connected();
    expect(socket.json().map((m) => m.type)).toEqual([0, 1, 3]);
    const relay = await connected();
    relay.socket.receive(answer(true));
    await vi.advanceTimersByTimeAsync(8200);
    const failed = await connected();
    failed.socket.receive(answer(false));
    await vi.advanceTimersByTimeAsync(8200);
    const signed = [socket.json()[1], relay.socket.json().at(-1), failed.socket.json().at(-1)];
    expect(signed.map((m) => m.type)).toEqual([1, 5, 7]);
    const otherKey = await deriveAuthKey(new Uint8Array(32).fill(8));
    for (const message of signed) {
      const delivered = { ...message, type: message.type + 10, targetId: 'abcd1234' };
      expect(await isAuthentic(authKey, 'abcd1234', delivered), `type ${message.type}`).toBe(true);
      expect(await isAuthentic(otherKey, 'abcd1234', delivered)).toBe(false);
      expect(await isAuthentic(authKey, 'abcd1235', delivered)).toBe(false);
    }
  });

  it('sends its offer once more when no answer comes within 5 s, and takes only the first answer', async () => {
    const offers = (socket: FakeSocket) => socket.json().filter((m) => m.type === 1).length;
    const unanswered = await connected();
    await vi.advanceTimersByTimeAsync(4_900);
    expect(offers(unanswered.socket)).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(offers(unanswered.socket)).toBe(2);
    // The sender's share had closed: the server refuses the repeat, and the page says so.
    unanswered.socket.receive({ type: 1, success: false, msg: 'Session abcd1234 is not connected' });
    expect(unanswered.events).toEqual([`error ${texts.SHARE_ENDED}`]);

    const answered = await connected();
    answered.socket.receive(answer(true));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(offers(answered.socket)).toBe(1);
    answered.socket.receive({ ...answer(true), answer: { type: 'answer', sdp: 'second' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(answered.pc.remote).toEqual({ type: 'answer', sdp: 'v=0 answer' });
  });

  it('asks for the relay 8200 ms after the answer when the channel has not opened', async () => {
    const { socket, pc } = await connected();
    socket.receive(answer(true));
    await vi.advanceTimersByTimeAsync(8199);
    expect(pc.remote).toEqual({ type: 'answer', sdp: 'v=0 answer' });
    expect(socket.json().some((m) => m.type === 5)).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(socket.json().filter((m) => m.type === 5)).toEqual([{ type: 5, recipientId: 'abcd1234', callerId: 'caller01', auth }]);
  });

  it('asks for the relay at once when ICE fails, and only once', async () => {
    const { socket, pc } = await connected();
    socket.receive(answer(true));
    pc.iceConnectionState = 'failed';
    pc.oniceconnectionstatechange!();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.json().filter((m) => m.type === 5)).toHaveLength(1);
  });

  it('gives up with CONNECT_FAILED when the listener cannot fall back', async () => {
    const { socket, events } = await connected();
    socket.receive(answer(false));
    await vi.advanceTimersByTimeAsync(8200);
    expect(socket.json().at(-1)).toEqual({ type: 7, callerId: 'caller01', recipientId: 'abcd1234', auth });
    expect(events).toEqual([`error ${texts.CONNECT_FAILED}`]);
  });

  it('keeps the direct channel when it opens in time', async () => {
    const { socket, pc, events } = await connected();
    socket.receive(answer(true));
    pc.channel!.readyState = 'open';
    pc.channel!.onopen!();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(events).toEqual(['channel direct']);
    expect(socket.json().some((m) => m.type === 5)).toBe(false);
  });

  it('with the relay chosen, ignores the answer and candidates and asks 800 ms after the answer', async () => {
    const { socket, pc } = await connected({ preferRelay: true });
    pc.onicecandidate!({ candidate: { toJSON: () => ({ candidate: 'c' }) } });
    socket.receive(answer(true));
    await vi.advanceTimersByTimeAsync(799);
    expect(socket.json().some((m) => m.type === 5)).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(socket.json().map((m) => m.type)).toEqual([0, 1, 5]);
    expect(pc.remote).toBeNull();
  });

  it('moves to the relay on an accepted fallback and carries packets both ways', async () => {
    const { socket, events, caller } = await connected({ preferRelay: true });
    let channel: import('../../page/src/signaling/peer').TransferChannel | undefined;
    caller.onchannel = (c) => (channel = c);
    socket.receive(answer(true));
    await vi.advanceTimersByTimeAsync(800);
    socket.receive({ type: 16, targetId: 'caller01', callerId: 'relay123', recipientId: 'caller01', success: true });
    expect(channel).toBeDefined();
    const seen: number[][] = [];
    channel!.addEventListener('message', (event) => seen.push([...(event.data as Uint8Array)]));
    channel!.send(Uint8Array.of(7));
    const out = socket.sent.at(-1) as Uint8Array;
    expect([...out]).toEqual([4, ...new TextEncoder().encode('relay123'), ...new TextEncoder().encode('caller01'), 7]);
    const incoming = Uint8Array.of(14, ...new TextEncoder().encode('caller01'), ...new TextEncoder().encode('relay123'), 9, 9);
    socket.receive(incoming.buffer);
    expect(seen).toEqual([[9, 9]]);
    expect(events).toEqual([]);
  });

  it('tells each cause of a failed connection in its own words, never the server\'s', async () => {
    const cases: [string, (socket: FakeSocket) => void, string][] = [
      ['a refused fallback', (socket) => socket.receive({ type: 16, targetId: 'caller01', success: false }), texts.CONNECT_FAILED],
      [
        'an offer for a share that has ended',
        (socket) => socket.receive({ type: 1, success: false, msg: 'Session abcd1234 is not connected' }),
        texts.SHARE_ENDED,
      ],
      ['a share served to someone else', (socket) => socket.receive({ type: 18, targetId: 'caller01', reason: 'busy' }), texts.SHARE_BUSY],
      [
        'a link whose key does not match',
        (socket) => socket.receive({ type: 18, targetId: 'caller01', reason: 'unauthenticated' }),
        texts.LINK_MISMATCH,
      ],
      [
        'a share that holds as many recipients as it can',
        (socket) => socket.receive({ type: 18, targetId: 'caller01', reason: 'full' }),
        texts.SHARE_FULL,
      ],
      [
        'a share that reached its limit of downloads',
        (socket) => socket.receive({ type: 18, targetId: 'caller01', reason: 'ended:downloads:3' }),
        'This share has ended: it was limited to 3 downloads.',
      ],
      [
        'a reason of the sender the page does not know',
        (socket) => socket.receive({ type: 18, targetId: 'caller01', reason: 'ended:seconds:<img src=x>' }),
        texts.SHARE_BUSY,
      ],
      [
        'a relay request for a share that has ended',
        (socket) => socket.receive({ type: 5, success: false, msg: 'Session abcd1234 is not connected' }),
        texts.SHARE_ENDED,
      ],
      ['a relay request when every relay is taken', (socket) => socket.receive({ type: 5, success: false, msg: 'Too many relay sessions' }), texts.RELAY_FULL],
      ['a refused login', (socket) => socket.receive({ type: 0, success: false, msg: 'Session id caller01 is already in use' }), texts.SERVER_REFUSED],
      ['the socket closing', (socket) => socket.onclose!(), texts.SERVER_LOST],
    ];
    for (const [cause, fault, text] of cases) {
      const { socket, events } = await connected();
      fault(socket);
      expect(events, cause).toEqual([`error ${text}`]);
    }
  });

  describe('in a browser without a usable WebRTC', () => {
    // Absent (WebKitGTK without it, Firefox with it switched off), or present and failing.
    const browsers: [string, () => void][] = [
      ['no RTCPeerConnection at all', () => vi.stubGlobal('RTCPeerConnection', undefined)],
      [
        'a constructor that throws',
        () =>
          vi.stubGlobal('RTCPeerConnection', function () {
            throw new DOMException('WebRTC is disabled', 'NotSupportedError');
          }),
      ],
      [
        'an offer that cannot be made',
        () => vi.spyOn(FakePeerConnection.prototype, 'createOffer').mockRejectedValue(new DOMException('no', 'OperationError')),
      ],
    ];
    const relayRequest = { type: 5, recipientId: 'abcd1234', callerId: 'caller01', auth };

    it.each(browsers)('with %s, asks for the relay at once with a signed request and no offer', async (_name, setUp) => {
      setUp();
      const earlier = FakePeerConnection.last;
      const { socket, caller, events } = await connected();
      // One that was made and failed is closed at once.
      if (FakePeerConnection.last !== earlier) expect(FakePeerConnection.last.closed).toBe(true);
      expect(socket.json()).toEqual([{ type: 0, id: 'caller01' }, relayRequest]);
      const delivered = { ...socket.json()[1], type: 15, targetId: 'abcd1234' };
      expect(await isAuthentic(authKey, 'abcd1234', delivered)).toBe(true);
      socket.receive({ type: 16, targetId: 'caller01', callerId: 'relay123', recipientId: 'caller01', success: true });
      expect(events).toEqual(['channel relay']);
      await vi.advanceTimersByTimeAsync(20_000);
      expect(events).toEqual(['channel relay']);
      expect(socket.json().filter((m) => m.type === 5)).toHaveLength(1);
      caller.close();
    });

    it('asks once more after 5 s, and says so when the sender never offers the relay (an older sender)', async () => {
      vi.stubGlobal('RTCPeerConnection', undefined);
      const { socket, events } = await connected();
      await vi.advanceTimersByTimeAsync(5_000);
      expect(socket.json().filter((m) => m.type === 5)).toEqual([relayRequest, relayRequest]);
      await vi.advanceTimersByTimeAsync(4_999);
      expect(events).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(events).toEqual([`error ${texts.NO_RELAY_WITHOUT_WEBRTC}`]);
    });

    it('is told the share is taken or over as any caller is', async () => {
      vi.stubGlobal('RTCPeerConnection', undefined);
      const busy = await connected();
      busy.socket.receive({ type: 18, targetId: 'caller01', reason: 'busy' });
      const ended = await connected();
      ended.socket.receive({ type: 5, success: false, msg: 'Session abcd1234 is not connected' });
      expect([busy.events[0], ended.events[0]]).toEqual([`error ${texts.SHARE_BUSY}`, `error ${texts.SHARE_ENDED}`]);
    });
  });

  it('closes an open data channel before its peer connection, so that a queued cancel still leaves', async () => {
    for (const channelCloses of [true, false]) {
      const { caller, pc } = await connected();
      pc.channel!.readyState = 'open';
      pc.channel!.onopen!();
      caller.close();
      expect([pc.channel!.readyState, pc.closed]).toEqual(['closing', false]);
      if (channelCloses) pc.channel!.closeListeners.forEach((listener) => listener());
      else await vi.advanceTimersByTimeAsync(1000); // a channel that never finishes closing holds nothing up for long
      expect(pc.closed, `channel closes: ${channelCloses}`).toBe(true);
    }
    const unopened = await connected();
    unopened.caller.close();
    expect(unopened.pc.closed).toBe(true);
  });

  it('after the hand-over: a relay partner or socket that goes, or a direct link that fails, is lost once', async () => {
    const relay = async () => {
      const c = await connected();
      const lost: string[] = [];
      c.caller.onlost = (error) => lost.push(error.message);
      c.socket.receive({ type: 16, targetId: 'caller01', success: true, callerId: 'relay001' });
      return { ...c, lost };
    };
    const gone = await relay();
    gone.socket.receive({ type: 19, targetId: 'caller01', peerId: 'relay001' });
    gone.socket.onclose!();
    expect(gone.lost).toEqual([texts.SENDER_GONE]);

    const socketLost = await relay();
    socketLost.socket.onclose!();
    expect(socketLost.lost).toEqual([texts.SERVER_LOST]);

    // On the direct path the server is no longer needed; a failing peer connection is what counts.
    const direct = await connected();
    const lost: string[] = [];
    direct.caller.onlost = (error) => lost.push(error.message);
    direct.pc.channel!.readyState = 'open';
    direct.pc.channel!.onopen!();
    direct.socket.onclose!();
    expect(lost).toEqual([]);
    const pc = direct.pc as FakePeerConnection & { connectionState: string; onconnectionstatechange: () => void };
    pc.connectionState = 'disconnected';
    pc.onconnectionstatechange();
    await vi.advanceTimersByTimeAsync(5_000);
    pc.connectionState = 'connected'; // a short outage recovers
    pc.onconnectionstatechange();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(lost).toEqual([]);
    pc.connectionState = 'disconnected';
    pc.onconnectionstatechange();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(lost).toEqual([texts.PEER_LOST]);
  });
});
