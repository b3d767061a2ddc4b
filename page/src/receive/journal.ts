// What this browser remembers of a share it is saving, so that opening the link
// again (a reload, a crashed tab, the next day while the sender still waits)
// continues instead of starting over. A record is kept under the share's id and a
// digest of its key, never the key; it lasts as long as the sender keeps a lost
// share open, and goes once every file is in.

import type { FileInfo } from '../sharing/frames';
import type { FolderPlace } from './save';

export type SaveChoice = 'folder' | 'download' | 'memory';

export interface ShareRecord {
  files: FileInfo[];
  choice: SaveChoice;
  /** The folder the files go into (folder path only). */
  folder?: FileSystemDirectoryHandle;
  /** Per file: where it stands in the folder. */
  places: (FolderPlace | null)[];
  /** Per file: complete. */
  saved: boolean[];
  /** When the record last changed (ms since the epoch). */
  at: number;
}

const DB = 'ferryhold';
const STORE = 'shares';
/** A record older than this is of a share its sender no longer waits for. */
export const RECORD_LIFE_MS = 10 * 60_000;

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export async function recordKey(sessionId: string, keyBytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', keyBytes));
  return `${sessionId}:${Array.from(digest.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

export const sameFiles = (a: FileInfo[], b: FileInfo[]) => JSON.stringify(a) === JSON.stringify(b);

// Records are written at most this often: a share of thousands of files saves
// many a second, and each write copies the whole list.
export const PUT_INTERVAL_MS = 250;

export class Journal {
  private writing: Promise<void> = Promise.resolve();
  // The record as it stands, for the write that is due; written once however often it changed.
  private latest: ShareRecord | null = null;
  private lastWrite = 0;

  private constructor(
    private readonly db: IDBDatabase,
    private readonly key: string,
  ) {}

  /** The journal for one share; null where the browser keeps no such store (some private windows). */
  static async open(key: string): Promise<Journal | null> {
    try {
      const opening = indexedDB.open(DB, 1);
      opening.onupgradeneeded = () => opening.result.createObjectStore(STORE);
      const db = await request(opening);
      const journal = new Journal(db, key);
      await journal.prune();
      return journal;
    } catch {
      return null;
    }
  }

  /** This share's record, if one is recent enough to continue from. */
  async get(): Promise<ShareRecord | undefined> {
    const record = (await this.store('readonly', (store) => request(store.get(this.key)))) as ShareRecord | undefined;
    return record && Date.now() - record.at < RECORD_LIFE_MS ? record : undefined;
  }

  /**
   * Stores the record as it stands when the write is due: at once after a quiet
   * spell, else PUT_INTERVAL_MS after the last write (writes keep their order; a
   * failed one is not fatal).
   */
  put(record: ShareRecord): Promise<void> {
    const due = this.latest === null;
    this.latest = record;
    if (!due) return this.writing;
    this.writing = this.writing
      .then(() => new Promise((resolve) => setTimeout(resolve, Math.max(0, this.lastWrite + PUT_INTERVAL_MS - Date.now()))))
      .then(() => {
        const latest = this.latest!;
        this.latest = null;
        this.lastWrite = Date.now();
        const copy = { ...latest, places: [...latest.places], saved: [...latest.saved], at: Date.now() };
        return this.store('readwrite', (store) => request(store.put(copy, this.key)).then(() => {}));
      })
      .catch(() => {});
    return this.writing;
  }

  delete(): Promise<void> {
    this.writing = this.writing.then(() => this.store('readwrite', (store) => request(store.delete(this.key)).then(() => {})).catch(() => {}));
    return this.writing;
  }

  // Records of shares long over are of no use to anyone.
  private async prune(): Promise<void> {
    await this.store('readwrite', async (store) => {
      const keys = await request(store.getAllKeys());
      for (const key of keys) {
        const record = (await request(store.get(key))) as ShareRecord | undefined;
        if (!record || Date.now() - record.at >= RECORD_LIFE_MS) store.delete(key);
      }
    });
  }

  private store<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => Promise<T>): Promise<T> {
    return work(this.db.transaction(STORE, mode).objectStore(STORE));
  }
}
