import { beforeEach, describe, expect, it } from "vitest";
import { fakeBridge, flush } from "../../test/fakeBridge";
import { FakeDataChannel } from "../../test/fakeWebRtc";
import { concat, patterned, sameBytes } from "../../test/bytes";
import { RID, VIEWER } from "../../test/fixtures";
import { CHUNK_BYTES, CORE_CHUNK_BYTES, MAX_BUFFERED_BYTES, toBase64 } from "./clipboardProtocol";
import { ClipboardSender, ITEM_MISMATCH_TEXT, type OutgoingItem } from "./clipboardSender";

let channel: FakeDataChannel;
let errors: string[];
let sender: ClipboardSender;
/** The core's latest copies by item id, read as read_clipboard_chunk answers them. */
let items: Map<string, Uint8Array>;

beforeEach(() => {
  fakeBridge.reset();
  items = new Map();
  fakeBridge.respond("read_clipboard_chunk", (args: Record<string, unknown>) => {
    const item = items.get(args.itemId as string);
    if (!item) throw "The clipboard item was replaced by a newer copy.";
    const offset = args.offset as number;
    const piece = item.subarray(offset, offset + CORE_CHUNK_BYTES);
    return { data: toBase64(piece), done: offset + piece.length === item.length };
  });
  channel = new FakeDataChannel("corvane-clipboard");
  channel.open();
  errors = [];
  sender = new ClipboardSender({
    invoke: fakeBridge.module.invoke,
    requestId: RID,
    fingerprint: VIEWER,
    channel: () => channel as unknown as RTCDataChannel,
    showErrorNotice: (text) => errors.push(text),
  });
});

function copied(itemId: string, bytes: Uint8Array, kind: OutgoingItem["kind"] = "image"): OutgoingItem {
  items.set(itemId, bytes);
  return { itemId, kind, byteLength: bytes.length };
}

const textFrames = () => channel.frames.filter((frame) => typeof frame === "string").map((frame) => JSON.parse(frame));

describe("sending an item", () => {
  it("announces it, then sends it in order in 16 KiB frames, reading the core a piece at a time", async () => {
    const bytes = patterned(3 * 1024 * 1024 + 1000);
    await sender.send(copied("item-1", bytes));

    expect(channel.frames[0]).toBe(
      JSON.stringify({ requestId: RID, type: "clipboard-item", itemId: "item-1", kind: "image", byteLength: bytes.length }),
    );
    const chunks = channel.binaryFrames();
    expect(chunks.slice(0, -1).every((chunk) => chunk.length === CHUNK_BYTES)).toBe(true);
    expect(chunks.at(-1)!.length).toBe(1000);
    expect(sameBytes(concat(chunks), bytes)).toBe(true);
    expect(fakeBridge.callsOf("read_clipboard_chunk").map((call) => call.args)).toEqual(
      Array.from({ length: 13 }, (_, n) => ({ requestId: RID, fingerprint: VIEWER, itemId: "item-1", offset: n * CORE_CHUNK_BYTES })),
    );
    expect(textFrames()).toHaveLength(1); // no abort
    expect(errors).toEqual([]);
  });

  it("waits while a megabyte is queued on the channel and goes on when it drains", async () => {
    channel.holdsBinary = true;
    let highest = 0;
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      send(data);
      highest = Math.max(highest, channel.bufferedAmount);
    };
    const bytes = patterned(4 * 1024 * 1024, 7);
    let done = false;
    void sender.send(copied("big", bytes)).then(() => (done = true));

    await flush();
    expect(channel.bufferedAmountLowThreshold).toBe(256 * 1024);
    expect(channel.bufferedAmount).toBe(MAX_BUFFERED_BYTES);
    const sentBeforeDrain = channel.binaryFrames().length;
    await flush();
    expect(channel.binaryFrames()).toHaveLength(sentBeforeDrain); // still waiting

    // Draining only down to just above the threshold wakes nothing.
    channel.drain(MAX_BUFFERED_BYTES - 256 * 1024 - 1);
    await flush();
    expect(channel.binaryFrames()).toHaveLength(sentBeforeDrain);

    while (!done) {
      channel.drain();
      await flush();
    }
    expect(highest).toBeLessThanOrEqual(MAX_BUFFERED_BYTES);
    expect(sameBytes(concat(channel.binaryFrames()), bytes)).toBe(true);
  });

  it("aborts the item on its way when a newer one comes, and sends the newer one whole", async () => {
    channel.holdsBinary = true;
    const older = patterned(2 * 1024 * 1024, 1);
    const newer = patterned(40_000, 2);
    void sender.send(copied("older", older));
    await flush();
    const olderChunks = channel.binaryFrames().length;
    expect(olderChunks).toBeGreaterThan(0);

    items.delete("older"); // the core keeps only the latest copy
    const sent = sender.send(copied("newer", newer, "text"));
    channel.drain();
    await sent;

    expect(textFrames()).toEqual([
      { requestId: RID, type: "clipboard-item", itemId: "older", kind: "image", byteLength: older.length },
      { requestId: RID, type: "clipboard-abort", itemId: "older" },
      { requestId: RID, type: "clipboard-item", itemId: "newer", kind: "text", byteLength: newer.length },
    ]);
    // Nothing of the older item after its abort; the newer one follows its announcement whole.
    const afterNewer = channel.frames.slice(channel.frames.indexOf(channel.sent[2]!) + 1) as Uint8Array[];
    expect(channel.binaryFrames()).toHaveLength(olderChunks + afterNewer.length);
    expect(sameBytes(concat(afterNewer), newer)).toBe(true);
    expect(errors).toEqual([]);
  });

  it("reads nothing without an open channel", async () => {
    channel.readyState = "connecting";
    await sender.send(copied("item", patterned(10)));
    expect(fakeBridge.commands()).toEqual([]);
    expect(channel.frames).toEqual([]);
  });
});

describe("a failed read", () => {
  it.each([
    ["the core's refusal", () => {
      throw "Clipboard sharing to the other computer is off.";
    }, "Could not send the copied picture: Clipboard sharing to the other computer is off."],
    ["more bytes than announced", () => ({ data: toBase64(patterned(20)), done: true }), `Could not send the copied picture: ${ITEM_MISMATCH_TEXT}`],
    ["fewer bytes than announced", () => ({ data: toBase64(patterned(5)), done: true }), `Could not send the copied picture: ${ITEM_MISMATCH_TEXT}`],
    ["an empty piece that is not the end", () => ({ data: "", done: false }), `Could not send the copied picture: ${ITEM_MISMATCH_TEXT}`],
    ["an answer that is not base64", () => ({ data: "***", done: true }), "Could not send the copied picture: The Corvane core returned an unexpected answer."],
  ])("(%s) is reported without content and aborts the item", async (_name, answer, text) => {
    fakeBridge.respond("read_clipboard_chunk", answer);
    await sender.send({ itemId: "item", kind: "image", byteLength: 10 });
    expect(errors).toEqual([text]);
    expect(textFrames().at(-1)).toEqual({ requestId: RID, type: "clipboard-abort", itemId: "item" });
  });

  it("of an item a newer copy replaced says nothing: the newer copy is on its way", async () => {
    await sender.send({ itemId: "gone", kind: "text", byteLength: 10 });
    expect(errors).toEqual([]);
    expect(textFrames().at(-1)).toEqual({ requestId: RID, type: "clipboard-abort", itemId: "gone" });
  });
});
