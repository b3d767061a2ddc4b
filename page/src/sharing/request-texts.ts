// What the two ends of a request for files tell each other, in the recipient's
// words: the app sends them, the send page shows them as they are.

export const DECLINED = 'The recipient declined the files.';
export const OFFER_EXPIRED = 'The recipient did not accept the files in time.';
export const REQUEST_ENDED = 'The recipient stopped the transfer.';
/** Other files than the ones under way, or than the ones already in. */
export const OTHER_FILES_TAKEN = 'The recipient is taking other files through this link. Ask them for a new link.';
/** The folder cannot take files; the sender hears why, never where. */
export const cannotSave = (reason: string) => `The recipient's computer cannot save the files: ${reason}`;

const ANSWERS: ReadonlySet<string> = new Set([DECLINED, OFFER_EXPIRED, REQUEST_ENDED, OTHER_FILES_TAKEN]);
const CANNOT_SAVE_PREFIX = cannotSave('');

/** Whether `text` is one of the recipient's answers above. */
export const isRequestAnswer = (text: string) => ANSWERS.has(text) || text.startsWith(CANNOT_SAVE_PREFIX);
