// What the receive page tells its user, one text per cause (docs/faults.md lists them).
// Each says what happened and what to do next; no engine or server text is shown.

export const NEEDS_HTTPS =
  'This page must be opened over https: browsers allow the encryption it needs only on secure pages. Ask the sender for an https link.';
export const BAD_LINK = 'This link is incomplete or damaged. Ask the sender for a new one.';
export const NO_ANSWER = 'The sender did not answer. The link may be incomplete or from an older share.';
export const SHARE_ENDED =
  'This share has ended: the sender cancelled it or closed Ferryhold. Ask them to share the files again.';
export const SHARE_BUSY =
  'Someone else is already receiving this share. Ask the sender to share the files again for you.';
export const LINK_MISMATCH =
  'This link does not match the share: part of it is missing or mistyped. Copy the whole link again, or ask the sender for a new one.';
export const WRONG_PASSPHRASE =
  'That passphrase does not open these files. Check it with the sender and try again.';
export const SHARE_FULL =
  'This share is serving as many recipients as it can right now. Open the link again in a few minutes.';
export const waitingInLine = (ahead: number) =>
  `Waiting in line: the sender is serving other recipients first${ahead > 0 ? ` (${ahead} ${ahead === 1 ? 'is' : 'are'} ahead of you)` : ''}. Your download starts by itself.`;
export const SERVER_UNREACHABLE = 'Could not reach the server. Check your network, then open the link again.';
export const SERVER_LOST = 'The connection to the server was lost. Check your network, then open the link again.';
export const SERVER_REFUSED = 'The server turned the connection down. Open the link again in a moment.';
export const CONNECT_TIMEOUT =
  'Could not connect to the sender within 20 seconds. Check your network, then open the link again.';
export const CONNECT_FAILED = 'Could not connect to the sender. Open the link again, or ask the sender for a new one.';
export const NO_RELAY_WITHOUT_WEBRTC =
  "This browser cannot connect to the sender directly (its WebRTC is missing or switched off), and the sender's Ferryhold did not offer its relay instead. Ask the sender to update Ferryhold, or open the link in another browser.";
export const RELAY_FULL = "The server's relay is busy with other transfers. Open the link again in a few minutes.";
export const PEER_LOST = 'The connection to the sender was lost. Check your network, then open the link again.';
export const SENDER_GONE = 'The sender closed the connection.';
export const SENDER_CANCELLED = 'The sender cancelled the transfer.';
export const SENDER_STALLED =
  'Nothing has arrived from the sender for 30 seconds. Check your network, then open the link again.';
export const UNREADABLE = 'A message from the sender could not be read. Check that the link is complete.';
export const CANCELLED = 'Cancelled';
export const RECONNECTING = 'The connection to the sender was lost. Reconnecting…';
export const RESUMED = 'Resumed after the connection was lost.';
export const NOT_RECONNECTED =
  'The sender could not be reached again within 10 minutes. Open the link again to continue.';
export const FILES_CHANGED = "The sender now offers different files. Open the link again.";
export const LIST_UNREADABLE = 'The sender sent a list that could not be read.';
export const SAVE_FAILED_PREFIX = 'Could not save ';
export const UNEXPECTED =
  'Something went wrong in this browser, so the files could not be received. Open the link again, or try another browser.';
export const CONTINUE_IN = (folder: string) => `Continue saving into “${folder}”`;
export const DOWNLOAD_STARTS_AGAIN = 'The interrupted download could not go on, so it starts again.';
