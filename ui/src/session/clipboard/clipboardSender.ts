// Sends this computer's latest copy to the other computer: reads it from the
// core in CORE_CHUNK_BYTES pieces and puts it on the clipboard channel as an
// announcement and CHUNK_BYTES binary frames, waiting whenever the channel
// holds MAX_BUFFERED_BYTES. Only one item is ever on its way: a newer copy,
// or sharing going off, aborts the one being sent, and the receiver is told.
// The page holds at most one core piece of an item at a time.

import { errorText, isRecord, UNEXPECTED_ANSWER_TEXT } from "../../shared/errorText";
import type { Invoke } from "../../signaling/peerSignals";
import {
  BUFFERED_LOW_BYTES,
  CHUNK_BYTES,
  CORE_CHUNK_BYTES,
  fromBase64,
  itemAbort,
  itemHeader,
  MAX_BUFFERED_BYTES,
  type ClipboardKind,
} from "./clipboardProtocol";
import { ITEM_REPLACED_TEXT, sendFailedText } from "./clipboardNotices";

/** The core's item did not read back as it was announced. */
export const ITEM_MISMATCH_TEXT = "The clipboard item did not match its announcement.";

export interface OutgoingItem {
  itemId: string;
  kind: ClipboardKind;
  byteLength: number;
}

export interface ClipboardSenderDeps {
  invoke: Invoke;
  /** The session: its request and the other computer, as the core knows them. */
  requestId: string;
  fingerprint: string;
  /** The session's clipboard channel, if it has one yet. */
  channel(): RTCDataChannel | null;
  showErrorNotice(text: string): void;
}

interface Transfer {
  readonly item: OutgoingItem;
  announced: boolean;
  finished: boolean;
  /** Ends a wait for room on the channel early (the transfer was aborted). */
  wake: (() => void) | null;
}

function readChunkAnswer(answer: unknown): { bytes: Uint8Array<ArrayBuffer>; done: boolean } {
  if (!isRecord(answer) || typeof answer.data !== "string" || typeof answer.done !== "boolean") {
    throw new Error(UNEXPECTED_ANSWER_TEXT);
  }
  let bytes: Uint8Array<ArrayBuffer>;
  try {
    bytes = fromBase64(answer.data);
  } catch {
    throw new Error(UNEXPECTED_ANSWER_TEXT);
  }
  if (bytes.length > CORE_CHUNK_BYTES) throw new Error(UNEXPECTED_ANSWER_TEXT);
  return { bytes, done: answer.done };
}

export class ClipboardSender {
  private transfer: Transfer | null = null;

  constructor(private readonly deps: ClipboardSenderDeps) {}

  /** Sends `item`, aborting any older one still on its way. Resolves when this item is done or given up. */
  send(item: OutgoingItem): Promise<void> {
    this.abort();
    const transfer: Transfer = { item, announced: false, finished: false, wake: null };
    this.transfer = transfer;
    return this.run(transfer);
  }

  /** Stops the item on its way, if any, and tells the receiver to drop what it has of it. */
  abort(): void {
    const transfer = this.transfer;
    if (!transfer) return;
    this.transfer = null;
    transfer.wake?.();
    if (!transfer.announced || transfer.finished) return;
    const channel = this.deps.channel();
    if (channel?.readyState !== "open") return;
    try {
      channel.send(JSON.stringify(itemAbort(this.deps.requestId, transfer.item.itemId)));
    } catch {
      // Closed meanwhile: the receiver drops the item with the channel.
    }
  }

  private live(transfer: Transfer, channel: RTCDataChannel): boolean {
    return this.transfer === transfer && channel.readyState === "open";
  }

  private async run(transfer: Transfer): Promise<void> {
    const { requestId, fingerprint } = this.deps;
    const { itemId, kind, byteLength } = transfer.item;
    const channel = this.deps.channel();
    // Without an open channel the copy cannot go; it is not kept for later.
    if (!channel || channel.readyState !== "open") return;
    channel.bufferedAmountLowThreshold = BUFFERED_LOW_BYTES;
    try {
      channel.send(JSON.stringify(itemHeader(requestId, itemId, kind, byteLength)));
      transfer.announced = true;
      let offset = 0;
      for (;;) {
        const answer = await this.deps.invoke("read_clipboard_chunk", { requestId, fingerprint, itemId, offset });
        if (!this.live(transfer, channel)) return;
        const { bytes, done } = readChunkAnswer(answer);
        if (offset + bytes.length > byteLength || (bytes.length === 0 && !done)) throw new Error(ITEM_MISMATCH_TEXT);
        for (let start = 0; start < bytes.length; start += CHUNK_BYTES) {
          const chunk = bytes.subarray(start, start + CHUNK_BYTES);
          if (!(await this.roomFor(transfer, channel, chunk.length))) return;
          channel.send(chunk);
        }
        offset += bytes.length;
        if (done) {
          if (offset !== byteLength) throw new Error(ITEM_MISMATCH_TEXT);
          transfer.finished = true;
          if (this.transfer === transfer) this.transfer = null;
          return;
        }
      }
    } catch (error) {
      if (!this.live(transfer, channel)) return;
      const text = errorText(error);
      // A newer copy is already announced to the page and follows this one out.
      if (text !== ITEM_REPLACED_TEXT) this.deps.showErrorNotice(sendFailedText(kind, text));
      this.abort();
    }
  }

  /** Waits until `bytes` more fit under MAX_BUFFERED_BYTES; false when the transfer ended meanwhile. */
  private async roomFor(transfer: Transfer, channel: RTCDataChannel, bytes: number): Promise<boolean> {
    while (this.live(transfer, channel) && channel.bufferedAmount + bytes > MAX_BUFFERED_BYTES) {
      const listeners = new AbortController();
      await new Promise<void>((resolve) => {
        transfer.wake = resolve;
        channel.addEventListener("bufferedamountlow", () => resolve(), { signal: listeners.signal });
        channel.addEventListener("close", () => resolve(), { signal: listeners.signal });
      });
      listeners.abort();
      transfer.wake = null;
    }
    return this.live(transfer, channel);
  }
}
