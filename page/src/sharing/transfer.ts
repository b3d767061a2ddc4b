// FileTransfer: serves the user's files to one peer over an open channel, every
// message an AES-GCM envelope. The peer drives: it asks for the list, then for
// one file at a time, and reports its progress.

import type { TransferChannel } from '../signaling/peer';
import { open, seal } from './envelope';
import { fileDataFrame, fileListFrame, fileListJson, fileListTexts, newFileFrame, type FileInfo } from './frames';

export const CHUNK_SIZE = 16_384;
export const INTERNAL_BUFFER_MAX_SIZE = 32 * CHUNK_SIZE;
const BACKPRESSURE_LIMIT = 5_000_000;
const BACKPRESSURE_RECHECK_MS = 1;
const RELAY_BUDGET_RECHECK_MS = 500;

/** What the endpoint needs of a file: the File interface's members. */
export interface SharedFile {
  name: string;
  size: number;
  type: string;
  webkitRelativePath?: string;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const decoder = new TextDecoder();

export function fileInfoOf(file: SharedFile): FileInfo {
  return { relativePath: file.webkitRelativePath || file.name, name: file.name, size: file.size, type: file.type ?? '' };
}

// Reading a file costs a round trip to the browser's file store per call, which
// at 16 KiB a call caps a transfer at a few MB/s. Pieces are therefore cut from
// blocks of 64 pieces read on demand: memory stays at one block per transfer.
const READ_BLOCK = 64 * CHUNK_SIZE;

class PieceReader {
  private block = new Uint8Array(0);
  private blockStart = 0;

  constructor(private readonly file: SharedFile) {}

  /** The piece at `offset`: up to CHUNK_SIZE bytes, fewer at the end of the file. */
  async piece(offset: number): Promise<Uint8Array> {
    const end = Math.min(offset + CHUNK_SIZE, this.file.size);
    if (offset < this.blockStart || end > this.blockStart + this.block.length) {
      this.blockStart = offset;
      const blockEnd = Math.min(offset + READ_BLOCK, this.file.size);
      this.block = new Uint8Array(await this.file.slice(offset, blockEnd).arrayBuffer());
      if (this.block.length !== blockEnd - offset) throw new Error('The file changed while it was being sent');
    }
    return this.block.slice(offset - this.blockStart, end - this.blockStart);
  }
}

type ChannelWithRecord = TransferChannel & { __currentFileInfo?: FileInfo };

export class FileTransfer {
  chunkMapIndex = 0;
  readonly internalBuffer = new Uint8Array(INTERNAL_BUFFER_MAX_SIZE);
  internalBufferedAmount = 0;

  onfilebegin?: (info: FileInfo) => void;
  onprogress?: (now: number, max: number, done: boolean, info: FileInfo | undefined) => void;
  onfilefinished?: (info: FileInfo | undefined) => void;
  onerror?: (error: Error) => void;

  private files: SharedFile[] = [];
  // Files leave one after another: a request that arrives while a file is still
  // being sent waits for it, so the two never share the index and relay buffer.
  private sending: Promise<void> = Promise.resolve();

  constructor(
    readonly channel: ChannelWithRecord,
    readonly key: CryptoKey,
  ) {
    console.log('[FileTransfer] Created, channel.readyState:', channel.readyState);
    channel.onclose = () => {
      console.log('[FileTransfer] Channel closed');
      this.onerror?.(new Error('Connection lost'));
    };
    channel.onerror = (event) => {
      const error = ((event as { error?: unknown })?.error ?? event) as Error;
      console.error('[FileTransfer] Channel error:', error?.name, error?.message, 'readyState:', channel.readyState);
      this.onerror?.(error);
    };
  }

  isUsingRelayChannel(): boolean {
    return typeof this.channel.dataPacketBudget === 'number' && typeof this.channel.calculateBufferedAmount === 'function';
  }

  serveFiles(files: SharedFile[]): void {
    console.log('[FileTransfer] serveFiles called, channel.readyState:', this.channel.readyState, 'files:', files.length);
    this.files = files;
    this.channel.addEventListener('message', (event) => void this.handleMessage(event.data));
  }

  private async handleMessage(data: unknown): Promise<void> {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data as ArrayBuffer);
    console.log('[FileTransfer] Received message, size:', bytes.byteLength, 'readyState:', this.channel.readyState);
    let message: Record<string, unknown>;
    try {
      console.log('[FileTransfer] Decrypting...');
      const plaintext = await this.decryptData(bytes);
      console.log('[FileTransfer] Decrypted, length:', plaintext.length);
      const text = decoder.decode(plaintext);
      console.log('[FileTransfer] Decoded:', text);
      message = JSON.parse(text);
      console.log('[FileTransfer] Parsed, type:', message?.type);
    } catch (failure) {
      console.error('[FileTransfer] Failed to decrypt/parse message:', failure);
      this.onerror?.(failure instanceof Error ? failure : new Error(String(failure)));
      return;
    }
    const record = this.channel.__currentFileInfo;
    switch (message?.type) {
      case 'progress':
        this.onprogress?.(message.now as number, message.max as number, message.done as boolean, record);
        if (message.done === true) this.onfilefinished?.(record);
        return;
      case 'error': {
        const text =
          message.message === 'cancel'
            ? 'User canceled'
            : typeof message.message === 'string' && message.message
              ? message.message
              : 'Remote error';
        this.onerror?.(new Error(text));
        return;
      }
      case 'list':
        return this.sendFileList();
      case 'download': {
        const index = message.index;
        if (typeof index === 'number' && Number.isInteger(index) && index >= 0 && index < this.files.length) {
          const file = this.files[index];
          this.sending = this.sending.then(() => this.sendFileReporting(file));
          await this.sending;
        }
        return;
      }
      default:
        return;
    }
  }

  private async sendFileList(): Promise<void> {
    console.log('[FileTransfer] Building file list for', this.files.length, 'files');
    const json = fileListJson(this.files.map(fileInfoOf));
    console.log('[FileTransfer] File list JSON size:', json.length, 'bytes');
    const texts = fileListTexts(json);
    if (texts.length === 1) {
      try {
        const envelope = await this.encryptData(fileListFrame(json));
        console.log('[FileTransfer] Sending file list, size:', envelope.length);
        await this.waitForBudget();
        this.sendData(envelope);
      } catch (failure) {
        console.error('[FileTransfer] Failed to encrypt/send file list:', failure);
        this.onerror?.(failure as Error);
      }
      return;
    }
    console.log('[FileTransfer] File list too large, sending in chunks');
    // All pieces are encrypted at once; each leaves as soon as it is ready.
    await Promise.all(
      texts.map(async (piece, index) => {
        try {
          const envelope = await this.encryptData(fileListFrame(piece));
          console.log('[FileTransfer] Sending file list chunk', index + 1, '/', texts.length);
          await this.waitForBudget();
          this.sendData(envelope);
        } catch (failure) {
          console.error('[FileTransfer] Failed to send chunk:', failure);
          this.onerror?.(failure as Error);
        }
      }),
    );
  }

  // A file that cannot be read or encrypted midway ends the share visibly.
  private async sendFileReporting(file: SharedFile): Promise<void> {
    try {
      await this.sendFile(file);
    } catch (failure) {
      this.internalBufferedAmount = 0;
      const reason = failure instanceof Error ? failure.message : String(failure);
      this.onerror?.(new Error(`Could not send ${file.name}: ${reason || 'read failed'}`));
    }
  }

  async sendFile(file: SharedFile): Promise<void> {
    this.chunkMapIndex = 0;
    let read = 0;
    const reader = new PieceReader(file);
    const info = fileInfoOf(file);
    this.onfilebegin?.(info);
    const envelope = await this.encryptData(newFileFrame(info));
    this.channel.__currentFileInfo = info;
    await this.waitForBudget();
    this.sendData(envelope);
    while (read < file.size) {
      this.channel.calculateBufferedAmount?.();
      while (this.channel.bufferedAmount > BACKPRESSURE_LIMIT) {
        await sleep(BACKPRESSURE_RECHECK_MS);
        this.channel.calculateBufferedAmount?.();
      }
      const piece = await reader.piece(read);
      await this.queueData(piece);
      read += piece.length;
    }
    // A data channel carries an empty file as one empty fileData frame; the relay as newFile alone.
    if (file.size === 0 && !this.isUsingRelayChannel()) await this.queueData(new Uint8Array());
    await this._sendQueuedData();
  }

  async queueData(piece: Uint8Array): Promise<void> {
    if (!this.isUsingRelayChannel()) {
      const envelope = await this._constructFileDataPacketAndEncrypt(piece, this.chunkMapIndex++);
      this.sendData(envelope);
      return;
    }
    await this.waitForBudget();
    if (this.internalBufferedAmount + piece.length >= INTERNAL_BUFFER_MAX_SIZE) await this._sendQueuedData();
    this._queueData(piece);
  }

  _queueData(piece: Uint8Array): void {
    if (this.internalBufferedAmount + piece.length > INTERNAL_BUFFER_MAX_SIZE) throw new Error('Buffer overflow');
    this.internalBuffer.set(piece, this.internalBufferedAmount);
    this.internalBufferedAmount += piece.length;
  }

  async _sendQueuedData(): Promise<void> {
    if (!this.isUsingRelayChannel() || this.internalBufferedAmount === 0) return;
    const data = this.internalBuffer.slice(0, this.internalBufferedAmount);
    this.internalBufferedAmount = 0;
    const envelope = await this._constructFileDataPacketAndEncrypt(data, this.chunkMapIndex++);
    await this.waitForBudget();
    this.sendData(envelope);
  }

  _constructFileDataPacketAndEncrypt(data: Uint8Array, index: number): Promise<Uint8Array<ArrayBuffer>> {
    return this.encryptData(fileDataFrame(index, data));
  }

  sendData(envelope: Uint8Array): boolean {
    if (this.channel.readyState !== 'open') {
      console.error('[FileTransfer] Cannot send - channel not open, state:', this.channel.readyState);
      return false;
    }
    if (this.isUsingRelayChannel()) this.channel.dataPacketBudget! -= 1;
    this.channel.send(envelope);
    return true;
  }

  encryptData(plaintext: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
    return seal(this.key, plaintext);
  }

  decryptData(envelope: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
    return open(this.key, envelope);
  }

  // No frame goes to the relay without budget.
  private async waitForBudget(): Promise<void> {
    if (!this.isUsingRelayChannel()) return;
    while ((this.channel.dataPacketBudget ?? 1) <= 0) await sleep(RELAY_BUDGET_RECHECK_MS);
  }
}
