// The server the next share goes through: the host's setting (the Settings view or
// --server), or this build's compiled defaults where the host keeps none.

import { invoke } from './host';
import { SHARE_SITE_ORIGIN, SIGNALING_URL } from './settings';

export interface ServerSettings {
  /** The single https address, when the two endpoints follow from one. */
  server: string | null;
  signaling_url: string;
  site_origin: string;
  default_server: string | null;
  default_signaling_url: string;
  default_site_origin: string;
  is_default: boolean;
  from_command_line: boolean;
  start_at_login: boolean;
}

export interface ServerTest {
  round_trip_ms: number;
  signaling_url: string;
}

const COMPILED_SERVER = { signalingUrl: SIGNALING_URL, siteOrigin: SHARE_SITE_ORIGIN };

export async function currentServer(): Promise<{ signalingUrl: string; siteOrigin: string }> {
  const settings = await invoke<ServerSettings | null>('settings.get');
  if (settings && typeof settings.signaling_url === 'string' && typeof settings.site_origin === 'string')
    return { signalingUrl: settings.signaling_url, siteOrigin: settings.site_origin };
  return COMPILED_SERVER;
}

/** What the host said when it could not reach the server, without the bridge's prefix. */
export function connectFailure(error: unknown): string | undefined {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const cause = text.replace(/^WebSocket connect failed: /, '').trim();
  return cause && cause !== text ? cause : undefined;
}
