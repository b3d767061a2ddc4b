import { describe, expect, it } from 'vitest';
import {
  answerMessage,
  buildRelayPacket,
  candidateMessage,
  fallbackAcceptMessage,
  ICE_CONFIG,
  loginMessage,
  logoutMessage,
  parseRelayPacket,
  parseSignal,
  readPacketBudget,
  SignalType,
} from '../../page/src/signaling/catalogue';

describe('messages the listener sends', () => {
  it('writes their keys in wire order', () => {
    const answer = { type: 'answer', sdp: 'v=0' } as const;
    const candidate = { candidate: 'c', sdpMid: '0' };
    expect(JSON.stringify(loginMessage('abcd1234'))).toBe('{"type":0,"id":"abcd1234"}');
    expect(JSON.stringify(logoutMessage('abcd1234'))).toBe('{"type":-1,"sessionId":"abcd1234"}');
    expect(JSON.stringify(answerMessage('abcd1234', answer, 'caller01', true))).toBe(
      '{"type":2,"sessionId":"abcd1234","answer":{"type":"answer","sdp":"v=0"},"recipientId":"caller01","currentUserCanFallback":true}',
    );
    expect(JSON.stringify(candidateMessage('abcd1234', candidate, 'caller01'))).toBe(
      '{"type":3,"callerId":"abcd1234","candidate":{"candidate":"c","sdpMid":"0"},"recipientId":"caller01"}',
    );
    expect(JSON.stringify(fallbackAcceptMessage('relay123', 'caller01'))).toBe(
      '{"type":6,"callerId":"relay123","recipientId":"caller01","success":true}',
    );
  });

  it('reads only JSON objects', () => {
    expect(parseSignal('{"type":11,"targetId":"a"}')).toEqual({ type: 11, targetId: 'a' });
    for (const text of ['.', 'not json', '[1]', '7', 'null']) expect(parseSignal(text)).toBeNull();
  });
});

describe('relay packets', () => {
  it('builds a zero-filled 17-byte header before the payload', () => {
    const empty = buildRelayPacket('caller01', 'relay123', new Uint8Array());
    expect(empty.length).toBe(17);
    expect([...empty]).toEqual([4, ...new TextEncoder().encode('caller01'), ...new TextEncoder().encode('relay123')]);
    const short = buildRelayPacket('ab', 'c', Uint8Array.of(9, 8));
    expect([...short]).toEqual([4, 97, 98, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 9, 8]);
  });

  it('reads the signed code, the recipient id and the payload', () => {
    const bytes = Uint8Array.of(0xff, ...new TextEncoder().encode('abcd1234'), ...new Uint8Array(8), 1, 2, 3);
    const packet = parseRelayPacket(bytes)!;
    expect(packet.code).toBe(-1);
    expect(packet.recipientId).toBe('abcd1234');
    expect([...packet.payload]).toEqual([1, 2, 3]);
    expect(parseRelayPacket(new Uint8Array(16))).toBeNull();
  });

  it('reads the budget from the first four payload bytes, big-endian and signed', () => {
    const cases: [number[], number | null][] = [
      [[0, 0, 1, 0], 256],
      [[0xff, 0xff, 0xff, 0xff], -1],
      [[0, 0, 0, 0], 0],
      [[0x7f, 0xff, 0xff, 0xff, 9, 9], 2147483647],
      [[0, 1, 0], null],
    ];
    for (const [payload, budget] of cases) expect(readPacketBudget(Uint8Array.from(payload))).toBe(budget);
    // From byte 17 of the packet, not byte 1.
    const packet = Uint8Array.of(99, 0, 0, 0, 9, 0, 0, 0, 0, ...new Uint8Array(8), 0, 0, 1, 0);
    expect(packet[0]).toBe(SignalType.PACKET_BUDGET);
    expect(readPacketBudget(parseRelayPacket(packet)!.payload)).toBe(256);
  });
});

describe('ICE configuration', () => {
  it('holds exactly the three STUN hosts on port 19302', () => {
    expect(ICE_CONFIG.iceServers).toHaveLength(3);
    for (const server of ICE_CONFIG.iceServers!) expect(server.urls).toMatch(/^stun:[^:]+:19302$/);
    expect(Object.keys(ICE_CONFIG)).toEqual(['iceServers']);
  });
});
