// What the two pages of a session say to each other about the clipboard,
// and what the core says to the page about it.
//
// Items travel on their own data channel (CLIPBOARD_CHANNEL_LABEL, ordered
// and reliable, created by the viewer beside the control channel): a JSON
// text frame announces an item, binary chunks of CHUNK_BYTES follow in
// order, and a newer item aborts one still being sent. Which directions are
// allowed travels on the control channel ("clipboard-state" from the host,
// "clipboard-stop" from either side). The items themselves come from and go
// to each computer's core in CORE_CHUNK_BYTES pieces; the page never uses
// the browser's clipboard.

import { isRecord } from "../../shared/errorText";
import { characterCount } from "../text";

export const CLIPBOARD_CHANNEL_LABEL = "corvane-clipboard";

export type ClipboardKind = "text" | "image";

/** The largest item of each kind either core takes; larger copies are refused. */
export const CLIPBOARD_LIMITS: Readonly<Record<ClipboardKind, number>> = {
  text: 1024 * 1024,
  image: 16 * 1024 * 1024,
};

/** One binary frame on the clipboard channel. */
export const CHUNK_BYTES = 16 * 1024;
/** What one read_clipboard_chunk answers at most, and what one write_clipboard_chunk carries at most. */
export const CORE_CHUNK_BYTES = 256 * 1024;
/** The sender waits while this much is queued on the channel… */
export const MAX_BUFFERED_BYTES = 1024 * 1024;
/** …until the queue has drained to this. */
export const BUFFERED_LOW_BYTES = 256 * 1024;
/** The core's limit for an item identifier. */
export const MAX_ITEM_ID_LENGTH = 64;
/** Announcements and aborts are short; a longer text frame is not one of ours. */
export const MAX_CLIPBOARD_TEXT_FRAME_LENGTH = 2048;

/** Which way items may go; the host decides, the viewer follows. */
export interface ClipboardDirections {
  hostToViewer: boolean;
  viewerToHost: boolean;
}

export const SHARING_OFF: ClipboardDirections = { hostToViewer: false, viewerToHost: false };

export function anyDirectionOn(directions: ClipboardDirections): boolean {
  return directions.hostToViewer || directions.viewerToHost;
}

/** This computer's own two switches for the core: what it sends and what it takes. */
export function coreSharing(role: "host" | "viewer", directions: ClipboardDirections): { send: boolean; receive: boolean } {
  return role === "host"
    ? { send: directions.hostToViewer, receive: directions.viewerToHost }
    : { send: directions.viewerToHost, receive: directions.hostToViewer };
}

// --- control channel messages ----------------------------------------------

export type ClipboardControlMessage =
  | { requestId: string; type: "clipboard-state"; hostToViewer: boolean; viewerToHost: boolean }
  | { requestId: string; type: "clipboard-stop" };

export function clipboardStateMessage(requestId: string, directions: ClipboardDirections): ClipboardControlMessage {
  return {
    requestId,
    type: "clipboard-state",
    hostToViewer: directions.hostToViewer,
    viewerToHost: directions.viewerToHost,
  };
}

export function clipboardStopMessage(requestId: string): ClipboardControlMessage {
  return { requestId, type: "clipboard-stop" };
}

/** A control message already read for this session (see readControlMessage), as one of ours, or null. */
export function readClipboardControl(message: Record<string, unknown> & { type: string }): ClipboardControlMessage | null {
  const { requestId } = message;
  if (typeof requestId !== "string") return null;
  if (message.type === "clipboard-stop") return clipboardStopMessage(requestId);
  if (
    message.type === "clipboard-state" &&
    typeof message.hostToViewer === "boolean" &&
    typeof message.viewerToHost === "boolean"
  ) {
    return clipboardStateMessage(requestId, { hostToViewer: message.hostToViewer, viewerToHost: message.viewerToHost });
  }
  return null;
}

// --- clipboard channel text frames -----------------------------------------

export interface ItemHeader {
  requestId: string;
  type: "clipboard-item";
  itemId: string;
  kind: ClipboardKind;
  byteLength: number;
}

export interface ItemAbort {
  requestId: string;
  type: "clipboard-abort";
  itemId: string;
}

export function itemHeader(requestId: string, itemId: string, kind: ClipboardKind, byteLength: number): ItemHeader {
  return { requestId, type: "clipboard-item", itemId, kind, byteLength };
}

export function itemAbort(requestId: string, itemId: string): ItemAbort {
  return { requestId, type: "clipboard-abort", itemId };
}

export function isKind(value: unknown): value is ClipboardKind {
  return value === "text" || value === "image";
}

export function isItemId(value: unknown): value is string {
  return typeof value === "string" && value.length > 0 && value.length <= MAX_ITEM_ID_LENGTH;
}

/**
 * A text frame of the clipboard channel. "malformed" covers anything that is
 * not one of our two frames for this session (another request's, too long,
 * not JSON, missing fields); an announcement's size is checked by the
 * receiver, which must say what it refused.
 */
export type ClipboardFrame =
  | { kind: "item"; header: ItemHeader }
  | { kind: "abort"; itemId: string }
  | { kind: "malformed" };

export function readClipboardFrame(text: string, requestId: string): ClipboardFrame {
  const malformed = { kind: "malformed" } as const;
  if (text.length > MAX_CLIPBOARD_TEXT_FRAME_LENGTH && characterCount(text) > MAX_CLIPBOARD_TEXT_FRAME_LENGTH) {
    return malformed;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return malformed;
  }
  if (!isRecord(parsed) || parsed.requestId !== requestId || !isItemId(parsed.itemId)) return malformed;
  if (parsed.type === "clipboard-abort") return { kind: "abort", itemId: parsed.itemId };
  const { byteLength } = parsed;
  if (
    parsed.type !== "clipboard-item" ||
    !isKind(parsed.kind) ||
    typeof byteLength !== "number" ||
    !Number.isSafeInteger(byteLength) ||
    byteLength < 1
  ) {
    return malformed;
  }
  return { kind: "item", header: itemHeader(requestId, parsed.itemId, parsed.kind, byteLength) };
}

// --- core events -------------------------------------------------------------

/** "clipboard-copied": the user copied something while this computer's sending is on. */
export type CopiedEvent =
  | { requestId: string; itemId: string; kind: ClipboardKind; byteLength: number; tooLarge: false }
  | { requestId: string; kind: ClipboardKind; tooLarge: true; limit: number };

export function readCopiedEvent(payload: unknown): CopiedEvent | null {
  if (!isRecord(payload) || typeof payload.requestId !== "string" || !isKind(payload.kind)) return null;
  const { requestId, kind } = payload;
  if (payload.tooLarge === true) {
    const limit = typeof payload.limit === "number" && payload.limit > 0 ? payload.limit : CLIPBOARD_LIMITS[kind];
    return { requestId, kind, tooLarge: true, limit };
  }
  const { itemId, byteLength } = payload;
  if (!isItemId(itemId) || typeof byteLength !== "number" || !Number.isSafeInteger(byteLength) || byteLength < 1) {
    return null;
  }
  return { requestId, itemId, kind, byteLength, tooLarge: false };
}

/** "clipboard-received": the core put an item from the other computer on this computer's clipboard. */
export interface ReceivedEvent {
  requestId: string;
  kind: ClipboardKind;
}

export function readReceivedEvent(payload: unknown): ReceivedEvent | null {
  if (!isRecord(payload) || typeof payload.requestId !== "string" || !isKind(payload.kind)) return null;
  return { requestId: payload.requestId, kind: payload.kind };
}

// --- base64, as the core's chunk commands carry bytes ------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) VALUE[ALPHABET.charCodeAt(i)] = i;

const CODE = Uint8Array.from(ALPHABET, (letter) => letter.charCodeAt(0));
const ascii = new TextDecoder();

/** Standard base64 with padding. */
export function toBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let at = 0;
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[at++] = CODE[n >> 18]!;
    out[at++] = CODE[(n >> 12) & 63]!;
    out[at++] = CODE[(n >> 6) & 63]!;
    out[at++] = CODE[n & 63]!;
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    const n = (bytes[i]! << 16) | (rest === 2 ? bytes[i + 1]! << 8 : 0);
    out[at++] = CODE[n >> 18]!;
    out[at++] = CODE[(n >> 12) & 63]!;
    out[at++] = rest === 2 ? CODE[(n >> 6) & 63]! : 61; // "="
    out[at] = 61;
  }
  return ascii.decode(out);
}

/** Standard base64 with padding; throws on anything else. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  if (text.length % 4 !== 0) throw new Error("not base64");
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  let at = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const code = text.charCodeAt(i + j);
      const last = i + 4 === text.length;
      if (code === 61 /* = */ && last && j >= 4 - padding) {
        n <<= 6;
        continue;
      }
      const value = code < 128 ? VALUE[code]! : -1;
      if (value < 0) throw new Error("not base64");
      n = (n << 6) | value;
    }
    bytes[at++] = n >> 16;
    if (at < bytes.length) bytes[at++] = (n >> 8) & 0xff;
    if (at < bytes.length) bytes[at++] = n & 0xff;
  }
  return bytes;
}
