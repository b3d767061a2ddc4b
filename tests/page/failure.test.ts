import { describe, expect, it, vi } from 'vitest';
import { notSavedReason, pageText, saveFailed } from '../../page/src/receive/failure';
import * as texts from '../../page/src/receive/texts';

describe('failures in the page\'s own words', () => {
  it('passes its own texts through, and shows an engine\'s message never', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const cases: [string, unknown, string][] = [
      ['its own text', new Error(texts.SHARE_ENDED), texts.SHARE_ENDED],
      ['a relay-only browser with an older sender', new Error(texts.NO_RELAY_WITHOUT_WEBRTC), texts.NO_RELAY_WITHOUT_WEBRTC],
      ['a file that could not be saved', new Error(saveFailed('a.bin', new Error('The download was stopped'))), 'Could not save a.bin: The download was stopped'],
      // WebKit's words for a missing global, and Chromium's and Firefox's for others.
      ['WebKit without WebRTC', new ReferenceError("Can't find variable: RTCPeerConnection"), texts.UNEXPECTED],
      ['Firefox without WebRTC', new ReferenceError('RTCPeerConnection is not defined'), texts.UNEXPECTED],
      ['a failed fetch', new TypeError('Failed to fetch'), texts.UNEXPECTED],
      ['an engine DOMException', new DOMException('The operation failed for an operation-specific reason', 'OperationError'), texts.UNEXPECTED],
      ['a plain Error with a text the page does not have', new Error('Illegal invocation'), texts.UNEXPECTED],
      ['something thrown that is no Error', 'boom', texts.UNEXPECTED],
    ];
    for (const [cause, thrown, shown] of cases) expect(pageText(thrown), cause).toBe(shown);
    // What the engine said still reaches the console, for whoever debugs it.
    expect(error).toHaveBeenCalledWith('[receive] Failed:', cases[3][1]);
    error.mockRestore();
  });

  it('says why a file could not be written by the kind of error, not its message', () => {
    const cases: [string, unknown, string][] = [
      ['QuotaExceededError', new DOMException('Quota exceeded.', 'QuotaExceededError'), 'the disk is full'],
      ['NotFoundError', new DOMException('A requested file or directory could not be found', 'NotFoundError'), 'the folder was moved or removed'],
      ['NotAllowedError', new DOMException('The request is not allowed', 'NotAllowedError'), 'the browser no longer allows writing there'],
      ['InvalidStateError', new DOMException('An operation that depends on state cached', 'InvalidStateError'), 'another program changed the file'],
      ['an unknown kind', new DOMException('x', 'UnknownError'), 'the browser could not write it'],
      ['a TypeError', new TypeError('network error'), 'the browser could not write it'],
      ["the page's own reason", new Error('The download was cancelled in the browser'), 'The download was cancelled in the browser'],
      ['nothing at all', undefined, 'the browser could not write it'],
    ];
    for (const [cause, thrown, reason] of cases) expect(notSavedReason(thrown), cause).toBe(reason);
  });
});
