// Once per page load: ask the host whether a newer version is out; announce it,
// let the host download, verify and install it, then restart.

import { invoke } from './host';

export interface UpdateRecord {
  available: boolean;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
}

export const updateNotice = (version: string) => ({
  title: 'Update Available',
  body: `Version ${version} is available. Click to download.`,
});

export async function runUpdateCheck(): Promise<void> {
  try {
    const update = await invoke<UpdateRecord | null>('updater.check');
    if (!update || update.available !== true) return;
    console.log('[App] Update available:', update.version);
    const { title, body } = updateNotice(update.version);
    new Notification(title, { title, body } as NotificationOptions);
    await invoke('updater.download_and_install');
    await invoke('process.restart');
  } catch (failure) {
    console.warn('[App] Update check failed:', failure);
  }
}
