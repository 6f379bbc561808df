// Takes items from the other computer off the clipboard channel and hands
// them to the core as they arrive (write_clipboard_chunk), which checks and
// places them. It holds at most one item, and of that only what the core has
// not taken yet: a new announcement drops the item before it. Whatever does
// not follow the rules (an announcement over the limit, more bytes than
// announced, bytes without an announcement) is dropped and the user is told
// once; frames that are not ours for this session are dropped silently.

import { errorText } from "../../shared/errorText";
import type { Invoke } from "../../signaling/peerSignals";
import {
  CLIPBOARD_LIMITS,
  CORE_CHUNK_BYTES,
  readClipboardFrame,
  toBase64,
  type ItemHeader,
} from "./clipboardProtocol";
import { notAcceptedText, overrunItemText, oversizedItemText, unannouncedDataText } from "./clipboardNotices";

export interface ClipboardReceiverDeps {
  invoke: Invoke;
  requestId: string;
  fingerprint: string;
  /** Whether items from the other computer may be written now (session current, direction on). */
  mayReceive(): boolean;
  /** The other computer's name, for the notices. */
  peerName(): string;
  showErrorNotice(text: string): void;
}

interface Incoming {
  readonly header: ItemHeader;
  /** Bytes that arrived, bytes the core took. */
  received: number;
  written: number;
  /** Arrived, not yet written: at most the item's announced size. */
  queue: Uint8Array[];
}

function binaryData(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

/** Up to CORE_CHUNK_BYTES taken off the front of `queue`, as one piece. */
function takePiece(queue: Uint8Array[]): Uint8Array {
  let size = 0;
  let count = 0;
  while (count < queue.length && size + queue[count]!.length <= CORE_CHUNK_BYTES) size += queue[count++]!.length;
  if (count === 0) {
    // One frame larger than a core piece: written in two.
    const first = queue[0]!;
    queue[0] = first.subarray(CORE_CHUNK_BYTES);
    return first.subarray(0, CORE_CHUNK_BYTES);
  }
  if (count === 1) return queue.shift()!;
  const piece = new Uint8Array(size);
  let at = 0;
  for (const chunk of queue.splice(0, count)) {
    piece.set(chunk, at);
    at += chunk.length;
  }
  return piece;
}

export class ClipboardReceiver {
  private item: Incoming | null = null;
  /** After a refusal (or a dropped item) its remaining bytes are swallowed until the next announcement. */
  private swallowing = false;
  /** A write_clipboard_chunk call is running. */
  private writing = false;

  constructor(private readonly deps: ClipboardReceiverDeps) {}

  /** One frame from the clipboard channel. */
  onFrame(data: unknown): void {
    if (typeof data === "string") this.onText(data);
    else this.onBytes(data);
  }

  /** Forgets the item in progress (sharing went off, the session ended); its later bytes are swallowed. */
  drop(): void {
    this.item = null;
    this.swallowing = true;
  }

  private refuse(text: string): void {
    this.drop();
    this.deps.showErrorNotice(text);
  }

  private onText(text: string): void {
    const frame = readClipboardFrame(text, this.deps.requestId);
    if (frame.kind === "malformed") {
      this.drop();
      return;
    }
    if (frame.kind === "abort") {
      if (this.item?.header.itemId === frame.itemId) this.drop();
      return;
    }
    const { header } = frame;
    if (!this.deps.mayReceive()) {
      this.drop();
      return;
    }
    const limit = CLIPBOARD_LIMITS[header.kind];
    if (header.byteLength > limit) {
      this.refuse(oversizedItemText(header.kind, this.deps.peerName(), limit));
      return;
    }
    this.item = { header, received: 0, written: 0, queue: [] };
    this.swallowing = false;
  }

  private onBytes(data: unknown): void {
    const bytes = binaryData(data);
    const item = this.item;
    if (!item) {
      if (!this.swallowing) this.refuse(unannouncedDataText(this.deps.peerName()));
      return;
    }
    if (bytes === null || !this.deps.mayReceive()) {
      this.drop();
      return;
    }
    if (item.received + bytes.length > item.header.byteLength) {
      this.refuse(overrunItemText(item.header.kind, this.deps.peerName()));
      return;
    }
    item.received += bytes.length;
    item.queue.push(bytes);
    void this.write();
  }

  /**
   * Writes what has arrived of the current item, one call at a time (also
   * across items: a peer that keeps announcing new items cannot pile up
   * calls), each with all that waits, up to a core piece.
   */
  private async write(): Promise<void> {
    const item = this.item;
    if (this.writing || !item || item.queue.length === 0) return;
    this.writing = true;
    const { requestId, fingerprint } = this.deps;
    const { itemId, kind, byteLength } = item.header;
    const piece = takePiece(item.queue);
    try {
      await this.deps.invoke("write_clipboard_chunk", {
        requestId,
        fingerprint,
        itemId,
        kind,
        totalBytes: byteLength,
        offset: item.written,
        data: toBase64(piece),
      });
      // Once the last byte is in, the core checks the item and places it;
      // its "clipboard-received" event brings the notice.
      item.written += piece.length;
    } catch (error) {
      if (this.item === item) this.refuse(notAcceptedText(kind, this.deps.peerName(), errorText(error)));
    } finally {
      this.writing = false;
    }
    void this.write();
  }
}
