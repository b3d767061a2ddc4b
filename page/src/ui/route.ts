// How the files travel, told the same way in the app's window and on the receive page.

import type { Route } from '../signaling/peer';

/** The footer: what always holds, and the route once one is known. */
export function footerText(route: Route | null | undefined): string {
  if (route === 'direct') return 'End-to-end encrypted • Peer-to-peer';
  if (route === 'relay') return 'End-to-end encrypted • Through the relay';
  return 'End-to-end encrypted';
}

/** The sender's line under "Sending...". */
export const sendingRouteLine = (route: Route) =>
  route === 'direct'
    ? "Straight to the recipient's browser"
    : 'Through the relay server, still end-to-end encrypted: the server cannot read it';
