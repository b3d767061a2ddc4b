// Pure pieces of the Settings view: its texts.

export const SETTINGS_TITLE = 'Settings';
export const TESTING = 'Testing…';
export const testedText = (signalingUrl: string, ms: number) => `Connected to ${signalingUrl}: round trip ${ms} ms`;
export const savedText = (site: string) => `Saved. The next share goes through ${site}.`;
export const RESET_TEXT = 'Back to the built-in server. The next share goes through it.';
export const COMMAND_LINE_NOTE = 'This run uses the server given with --server. Save replaces it.';
export const SERVER_HINT =
  'Your own Ferryhold server, over https. Share links and their QR codes point at it.';
