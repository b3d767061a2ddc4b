// The receive page: opens the share link's session and connects to the sender.

import { SIGNALING_URL } from '../settings';
import { Caller } from './caller';
import type { TransferChannel } from '../signaling/peer';

const status = document.getElementById('status')!;

/** The listener's session id from the link's fragment: key, session id, "R". */
export function sessionIdFromFragment(fragment: string): string | null {
  const parts = fragment.replace(/^#/, '').split(',');
  return parts.length >= 2 && parts[1] ? parts[1] : null;
}

async function start() {
  const listenerId = sessionIdFromFragment(location.hash);
  if (!listenerId) {
    status.textContent = 'This link is incomplete. Ask the sender for a new one.';
    return;
  }
  const caller = new Caller({
    signalingUrl: SIGNALING_URL,
    listenerId,
    preferRelay: new URLSearchParams(location.search).has('relay'),
  });
  const connected = new Promise<{ channel: TransferChannel; path: string }>((resolve) => {
    caller.onchannel = (channel, path) => resolve({ channel, path });
  });
  caller.onerror = (error) => (status.textContent = error.message);
  if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceive: { caller, connected } });
  try {
    await caller.connect();
  } catch (error) {
    status.textContent = error instanceof Error ? error.message : String(error);
    return;
  }
  const { path } = await connected;
  status.textContent = path === 'direct' ? 'Connected to the sender' : 'Connected to the sender through the relay';
}

void start();
