// Pieces the share window and the request window both show: the link's QR code
// (or the wait for it), the link with its buttons, and the progress ring.

import { QrCode } from './qr';
import { linkText, ringDashArray } from './share';

export function LinkCode({ link }: { link: string | null }) {
  return link ? (
    <div class="qr-container">
      <QrCode text={link} />
    </div>
  ) : (
    <div class="qr-loading">
      <div class="spinner" />
      <span>Generating link...</span>
    </div>
  );
}

/** The link as text, Copy Link, and Email where the window offers it. */
export function LinkActions({ link, copied, onCopy, onEmail }: { link: string; copied: boolean; onCopy: () => void; onEmail?: () => void }) {
  return (
    <>
      <div class="share-link">
        <span class="link-text">{linkText(link)}</span>
      </div>
      <div class="share-actions">
        <button type="button" class="btn btn-primary" onClick={onCopy}>
          {copied ? 'Copied!' : 'Copy Link'}
        </button>
        {onEmail && (
          <button type="button" class="btn btn-secondary" onClick={onEmail}>
            Email
          </button>
        )}
      </div>
    </>
  );
}

export function ProgressRing({ percent }: { percent: number }) {
  return (
    <div class="progress-ring">
      <svg viewBox="0 0 100 100">
        <circle class="progress-bg" cx="50" cy="50" r="45" />
        <circle class="progress-bar" cx="50" cy="50" r="45" stroke-dasharray={ringDashArray(percent)} />
      </svg>
      <span class="progress-text">{percent}%</span>
    </div>
  );
}
