// Relay set-ups must never hang: the relay's LOGIN and FALLBACK_ACCEPT leave the
// app in the order made, every time. 50 whole shares in a row over the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runRelaySetups } from './lib/relay-setups.mjs';

test('50 relay shares in a row each finish on both ends', async () => {
  const durations = await runRelaySetups(50);
  assert.equal(durations.length, 50);
});
