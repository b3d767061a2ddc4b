// The frames the endpoint sends and the control messages the peer sends back,
// before encryption. Pure functions, shared with the receive page.

import { endReason, parseEndReason, type ShareEnd } from './limits';

// A bundle carries other frames (of small files) in one message: only to a
// recipient that said "batch", as other recipients would not know it.
export const FrameKind = { newFile: 0, fileData: 1, fileList: 2, bundle: 3 } as const;
export type FrameKind = (typeof FrameKind)[keyof typeof FrameKind];

export const FILE_LIST_LIMIT = 60_000; // characters of list JSON per piece

export interface FileInfo {
  relativePath: string;
  name: string;
  size: number;
  type: string;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** The FileInfo JSON with its keys in wire order. */
export function fileInfoJson(info: FileInfo): string {
  return JSON.stringify({ relativePath: info.relativePath, name: info.name, size: info.size, type: info.type });
}

function frame(kind: FrameKind, body: Uint8Array): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(1 + body.length);
  bytes[0] = kind;
  bytes.set(body, 1);
  return bytes;
}

export const newFileFrame = (info: FileInfo) => frame(FrameKind.newFile, encoder.encode(fileInfoJson(info)));

/** A fileData frame, built at the start of `into` where it is given and long enough. */
export function fileDataFrame(index: number | bigint, data: Uint8Array, into?: Uint8Array<ArrayBuffer>): Uint8Array<ArrayBuffer> {
  const bytes = into && into.length >= 9 + data.length ? into.subarray(0, 9 + data.length) : new Uint8Array(9 + data.length);
  bytes[0] = FrameKind.fileData;
  new DataView(bytes.buffer, bytes.byteOffset).setBigUint64(1, BigInt(index), false);
  bytes.set(data, 9);
  return bytes;
}

export const fileListFrame = (text: string) => frame(FrameKind.fileList, encoder.encode(text));

/** The offered files as compact JSON, in the user's order. */
export const fileListJson = (files: FileInfo[]) => `[${files.map(fileInfoJson).join(',')}]`;

/** The list as one frame's text, or as list pieces of at most 60,000 code units of it each. */
export function fileListTexts(json: string): string[] {
  if (json.length <= FILE_LIST_LIMIT) return [json];
  const total = Math.ceil(json.length / FILE_LIST_LIMIT);
  return Array.from({ length: total }, (_, index) =>
    JSON.stringify({ chunk: json.slice(index * FILE_LIST_LIMIT, (index + 1) * FILE_LIST_LIMIT), index, total }),
  );
}

/** Frames joined into one: each as its length (4 bytes, big-endian) and its bytes. */
export function bundleFrame(frames: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(bundleSize(frames));
  const view = new DataView(bytes.buffer);
  bytes[0] = FrameKind.bundle;
  let at = 1;
  for (const inner of frames) {
    view.setUint32(at, inner.length, false);
    bytes.set(inner, at + 4);
    at += 4 + inner.length;
  }
  return bytes;
}

/** The length of the bundle of `frames`. */
export const bundleSize = (frames: Uint8Array[]) => frames.reduce((sum, inner) => sum + 4 + inner.length, 1);

export type Frame =
  | { kind: 0; info: FileInfo }
  | { kind: 1; index: bigint; data: Uint8Array }
  | { kind: 2; text: string }
  | { kind: 3; frames: Uint8Array[] };

/** Reads a frame's plaintext (the receiving side); null for an unknown kind. */
export function readFrame(bytes: Uint8Array): Frame | null {
  if (bytes.length < 1) return null;
  const kind = (bytes[0] << 24) >> 24;
  const body = bytes.subarray(1);
  switch (kind) {
    case FrameKind.newFile:
      return { kind, info: JSON.parse(decoder.decode(body)) as FileInfo };
    case FrameKind.fileData:
      if (bytes.length < 9) return null;
      return {
        kind,
        index: new DataView(bytes.buffer, bytes.byteOffset + 1, 8).getBigUint64(0, false),
        data: bytes.subarray(9),
      };
    case FrameKind.fileList:
      return { kind, text: decoder.decode(body) };
    case FrameKind.bundle: {
      const frames: Uint8Array[] = [];
      const view = new DataView(body.buffer, body.byteOffset, body.length);
      for (let at = 0; at < body.length; ) {
        if (at + 4 > body.length) return null;
        const length = view.getUint32(at, false);
        if (at + 4 + length > body.length) return null;
        frames.push(body.subarray(at + 4, (at += 4 + length)));
      }
      return { kind, frames };
    }
    default:
      return null;
  }
}

export type ControlMessage =
  // `recipient`: the recipient's own token, the same over every connection it makes,
  // so that a share with several recipients knows one that comes back.
  // `batch`: the recipient can ask for and report on many files in one message.
  | { type: 'list'; recipient?: string; batch?: true }
  // From the sender, before its list, to a recipient that said `batch`: it takes
  // "downloads" and "done" below.
  | { type: 'batch' }
  // From the sender of a share with several recipients: the recipient waits in line
  // behind `ahead` others; the list follows once it is its turn.
  | { type: 'wait'; ahead: number }
  // `from`: the first piece (of CHUNK_SIZE bytes) wanted, when resuming a file.
  | { type: 'download'; index: number; from?: number }
  | { type: 'progress'; now: number; max: number; done: boolean }
  // Whole files, served in this order; and the next `files` files not yet done are
  // done. Only to a sender that said "batch": each costs a message of its own otherwise.
  | { type: 'downloads'; indices: number[] }
  | { type: 'done'; files: number }
  // From the recipient: it gives up. From the sender: it gives up, or, with `index`,
  // only that file failed and the share goes on. With `ended`, the share reached its limit.
  | { type: 'error'; message: string; index?: number; ended?: ShareEnd }
  // From the recipient of a request for files, to a sender that came back after
  // the last file's "done" was lost: every file is in.
  | { type: 'received' };

/** A peer's control message, or null for anything the endpoint does not handle. */
export function readControl(bytes: Uint8Array): ControlMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(decoder.decode(bytes));
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const message = value as Record<string, unknown>;
  switch (message.type) {
    case 'list':
      return isRecipientToken(message.recipient) ? { type: 'list', recipient: message.recipient } : { type: 'list' };
    case 'batch':
      return { type: 'batch' };
    case 'wait':
      return Number.isSafeInteger(message.ahead) && (message.ahead as number) >= 0
        ? { type: 'wait', ahead: message.ahead as number }
        : null;
    case 'download':
      if (typeof message.index !== 'number') return null;
      return Number.isSafeInteger(message.from) && (message.from as number) > 0
        ? { type: 'download', index: message.index, from: message.from as number }
        : { type: 'download', index: message.index };
    case 'progress':
      return { type: 'progress', now: Number(message.now), max: Number(message.max), done: message.done === true };
    case 'received':
      return { type: 'received' };
    case 'error': {
      if (Number.isInteger(message.index))
        return { type: 'error', message: String(message.message ?? ''), index: message.index as number };
      const ended = typeof message.ended === 'string' ? parseEndReason(message.ended) : null;
      return ended ? { type: 'error', message: String(message.message ?? ''), ended } : { type: 'error', message: String(message.message ?? '') };
    }
    default:
      return null;
  }
}

/** 16 lowercase hexadecimal digits, made at random by the recipient's page. */
export const isRecipientToken = (value: unknown): value is string => typeof value === 'string' && /^[0-9a-f]{16}$/.test(value);

// An end travels as its reason string, as a refusal carries it.
export const controlMessage = (message: ControlMessage) =>
  encoder.encode(
    JSON.stringify(message.type === 'error' && message.ended ? { ...message, ended: endReason(message.ended) } : message),
  );
