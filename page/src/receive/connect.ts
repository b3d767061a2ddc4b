// One connection to the other end of a link: signaling, then a data channel or
// the relay. The receive page and the send page both open theirs this way.

import type { Route, TransferChannel } from '../signaling/peer';
import { Caller } from './caller';
import { signalingUrlOf } from './site';
import { CONNECT_TIMEOUT } from './texts';

// "Connecting to the sender…" never lasts longer than this.
const CONNECT_LIMIT_MS = 20_000;

export interface Connected {
  caller: Caller;
  channel: TransferChannel;
  path: Route;
}

/** One connection to the sender: signaling, then a data channel or the relay. */
export async function connect(listenerId: string, authKey: CryptoKey, preferRelay: boolean): Promise<Connected> {
  const caller = new Caller({ signalingUrl: signalingUrlOf(document, location), listenerId, authKey, preferRelay });
  let limit: ReturnType<typeof setTimeout> | undefined;
  const connected = new Promise<Connected>((resolve, reject) => {
    caller.onchannel = (channel, path) => resolve({ caller, channel, path });
    caller.onerror = reject;
    limit = setTimeout(() => reject(new Error(CONNECT_TIMEOUT)), CONNECT_LIMIT_MS);
  });
  connected.catch(() => {}); // awaited below, after connect(); a failure before then is not lost
  if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdReceive: { caller, connected } });
  try {
    await Promise.race([caller.connect(), connected]);
    return await connected;
  } catch (error) {
    caller.close();
    throw error;
  } finally {
    clearTimeout(limit);
  }
}

