// Where the site's pages find their signaling server: /signal on the host that
// served them, unless the server names another (a split deployment) in the page.

export const SIGNALING_META = 'ferryhold-signaling';

export function signalingUrlOf(
  document: Pick<Document, 'querySelector'>,
  location: Pick<Location, 'protocol' | 'host'>,
): string {
  const named = document.querySelector<HTMLMetaElement>(`meta[name="${SIGNALING_META}"]`)?.content.trim();
  if (named) return named;
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/signal`;
}
