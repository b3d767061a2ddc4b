// The page's one way to the host: named commands with JSON arguments, and
// named events with JSON payloads. Nothing else in the page knows how they travel.

export type UnlistenFn = () => void;

export interface HostApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __FERRYHOLD__?: HostApi;
  }
}

function host(): HostApi {
  const api = window.__FERRYHOLD__;
  if (!api) throw new Error('The Ferryhold host is not available');
  return api;
}

/** Calls a host command; rejects with the host's error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await host().invoke(command, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

/** Subscribes to a host event; resolves once the host delivers it to this handler. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return host().listen(event, handler as (payload: unknown) => void);
}

/** Host event fired when the popup window gains or loses keyboard focus. */
export const WINDOW_FOCUS_EVENT = 'window-focus-changed';
