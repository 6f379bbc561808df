import { beforeEach, describe, expect, it } from "vitest";
import { fakeBridge, flush } from "../../test/fakeBridge";
import { concat, patterned, sameBytes } from "../../test/bytes";
import { RID, RID2, VIEWER } from "../../test/fixtures";
import { CHUNK_BYTES, CORE_CHUNK_BYTES, fromBase64 } from "./clipboardProtocol";
import { ClipboardReceiver } from "./clipboardReceiver";

let errors: string[];
let receiving: boolean;
let receiver: ClipboardReceiver;

beforeEach(() => {
  fakeBridge.reset();
  errors = [];
  receiving = true;
  receiver = new ClipboardReceiver({
    invoke: fakeBridge.module.invoke,
    requestId: RID,
    fingerprint: VIEWER,
    mayReceive: () => receiving,
    peerName: () => "Büro-PC",
    showErrorNotice: (text) => errors.push(text),
  });
});

const announce = (itemId: string, kind: "text" | "image", byteLength: number, requestId = RID) =>
  receiver.onFrame(JSON.stringify({ requestId, type: "clipboard-item", itemId, kind, byteLength }));
/** The chunk as the channel hands it over (binaryType "arraybuffer"). */
const chunk = (bytes: Uint8Array) => receiver.onFrame(bytes.slice().buffer);
const writes = () => fakeBridge.callsOf("write_clipboard_chunk");
const written = (itemId: string) =>
  concat(writes().filter((call) => call.args.itemId === itemId).map((call) => fromBase64(call.args.data as string)));

/** Sends `bytes` in CHUNK_BYTES frames. */
function chunks(bytes: Uint8Array): void {
  for (let at = 0; at < bytes.length; at += CHUNK_BYTES) chunk(bytes.subarray(at, at + CHUNK_BYTES));
}

describe("an announced item", () => {
  it("goes to the core as it arrives: the first chunk at once, what arrives meanwhile in the next call", async () => {
    const bytes = patterned(40_000);
    announce("item-1", "text", bytes.length);
    chunk(bytes.subarray(0, CHUNK_BYTES));
    expect(writes()).toHaveLength(1);
    const first = writes()[0]!;
    expect({ ...first.args, data: undefined }).toEqual({
      requestId: RID,
      fingerprint: VIEWER,
      itemId: "item-1",
      kind: "text",
      totalBytes: 40_000,
      offset: 0,
      data: undefined,
    });
    expect(sameBytes(fromBase64(first.args.data as string), bytes.subarray(0, CHUNK_BYTES))).toBe(true);

    chunk(bytes.subarray(CHUNK_BYTES, 2 * CHUNK_BYTES));
    chunk(bytes.subarray(2 * CHUNK_BYTES));
    expect(writes()).toHaveLength(1); // one call at a time
    await first.resolve({ complete: false });
    expect(writes()).toHaveLength(2);
    expect(writes()[1]!.args).toMatchObject({ itemId: "item-1", offset: CHUNK_BYTES, totalBytes: 40_000 });
    await writes()[1]!.resolve({ complete: true });
    expect(sameBytes(written("item-1"), bytes)).toBe(true);
    expect(errors).toEqual([]);
  });

  it("of 1 MiB of text reaches the core whole, in pieces of at most 256 KiB", async () => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    const bytes = patterned(1024 * 1024, 3);
    announce("text", "text", bytes.length);
    chunks(bytes);
    for (let n = 0; n < 20; n++) await flush();
    const sizes = writes().map((call) => fromBase64(call.args.data as string).length);
    expect(Math.max(...sizes)).toBe(CORE_CHUNK_BYTES);
    // Each call goes on where the one before ended.
    expect(writes().map((call) => call.args.offset)).toEqual(sizes.map((_, n) => sizes.slice(0, n).reduce((a, b) => a + b, 0)));
    expect(sameBytes(written("text"), bytes)).toBe(true);
    expect(errors).toEqual([]);
  });

  it.each([
    ["text", 1024 * 1024],
    ["image", 16 * 1024 * 1024],
  ] as const)("of %s exactly at the limit is taken", (kind, limit) => {
    announce("item", kind, limit);
    chunk(patterned(CHUNK_BYTES));
    expect(writes().map((call) => call.args.totalBytes)).toEqual([limit]);
    expect(errors).toEqual([]);
  });

  it("is dropped for a newer one: nothing more of it reaches the core", async () => {
    announce("older", "text", 3 * CHUNK_BYTES);
    chunk(patterned(CHUNK_BYTES));
    chunk(patterned(CHUNK_BYTES, 1)); // waits behind the first call
    announce("newer", "image", 100);
    chunk(patterned(100, 2));
    await writes()[0]!.resolve({ complete: false });
    await flush();
    expect(writes().map((call) => [call.args.itemId, call.args.offset])).toEqual([
      ["older", 0],
      ["newer", 0],
    ]);
  });

  it("from a peer that keeps announcing new ones keeps one core call running and only the latest item", async () => {
    for (let n = 0; n < 50; n++) {
      announce(`item-${n}`, "image", 2 * CHUNK_BYTES);
      chunk(patterned(CHUNK_BYTES, n));
    }
    expect(writes()).toHaveLength(1);
    await writes()[0]!.resolve({ complete: false });
    expect(writes().map((call) => call.args.itemId)).toEqual(["item-0", "item-49"]);
  });

  it("is dropped when its sender aborts it", async () => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    announce("item", "text", 3 * CHUNK_BYTES);
    chunk(patterned(CHUNK_BYTES));
    await flush();
    receiver.onFrame(JSON.stringify({ requestId: RID, type: "clipboard-abort", itemId: "item" }));
    chunk(patterned(CHUNK_BYTES));
    await flush();
    expect(writes()).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it("that the core refuses is reported with the core's words, and its remaining bytes are dropped", async () => {
    announce("item", "text", 2 * CHUNK_BYTES);
    chunk(patterned(CHUNK_BYTES));
    await writes()[0]!.reject("The clipboard text is not valid UTF-8.");
    chunk(patterned(CHUNK_BYTES));
    await flush();
    expect(writes()).toHaveLength(1);
    expect(errors).toEqual(["The clipboard text from Büro-PC was not accepted: The clipboard text is not valid UTF-8."]);
  });
});

describe("refused", () => {
  it.each([
    ["a text announced over 1 MiB", () => announce("big", "text", 1024 * 1024 + 1), "The text from Büro-PC is larger than the 1 MiB limit and was refused."],
    ["a picture announced over 16 MiB", () => announce("big", "image", 16 * 1024 * 1024 + 1), "The picture from Büro-PC is larger than the 16 MiB limit and was refused."],
    ["bytes without an announcement", () => undefined, "Clipboard data from Büro-PC was refused: it arrived without an announcement."],
    [
      "more bytes than announced",
      () => {
        announce("item", "image", CHUNK_BYTES - 1);
      },
      "The clipboard picture from Büro-PC was refused: more data arrived than was announced.",
    ],
  ])("%s, said once, with nothing written", async (_name, start, text) => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    start();
    for (let n = 0; n < 5; n++) chunk(patterned(CHUNK_BYTES));
    await flush();
    expect(writes()).toEqual([]);
    expect(errors).toEqual([text]);
  });

  it("are the bytes beyond a completed item's announcement", async () => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    announce("item", "text", 10);
    chunk(patterned(10));
    await flush();
    chunk(patterned(1));
    await flush();
    expect(writes()).toHaveLength(1);
    expect(errors).toEqual(["The clipboard text from Büro-PC was refused: more data arrived than was announced."]);
  });

  it.each([
    ["another request's announcement", () => announce("item", "text", 100, RID2)],
    ["an announcement without an item id", () => receiver.onFrame(JSON.stringify({ requestId: RID, type: "clipboard-item", kind: "text", byteLength: 100 }))],
    ["an item id of 65 characters", () => announce("x".repeat(65), "text", 100)],
    ["an unknown kind", () => receiver.onFrame(JSON.stringify({ requestId: RID, type: "clipboard-item", itemId: "i", kind: "html", byteLength: 100 }))],
    ["a size that is no whole number", () => announce("item", "text", 1.5)],
    ["a text frame that is not JSON", () => receiver.onFrame("{clipboard")],
    ["a text frame of 2049 characters", () => receiver.onFrame(JSON.stringify({ requestId: RID, type: "clipboard-item", itemId: "i", kind: "text", byteLength: 100, pad: "x".repeat(2000) }))],
    ["an announcement while receiving is off", () => {
      receiving = false;
      announce("item", "text", 100);
    }],
  ])("silently: %s, and the bytes that follow it", async (_name, frame) => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    announce("earlier", "text", 1000);
    frame();
    chunk(patterned(100));
    await flush();
    expect(writes()).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("is what arrives after receiving went off", async () => {
    fakeBridge.respond("write_clipboard_chunk", { complete: false });
    announce("item", "text", 3 * CHUNK_BYTES);
    chunk(patterned(CHUNK_BYTES));
    receiver.drop();
    chunk(patterned(CHUNK_BYTES));
    await flush();
    expect(writes()).toHaveLength(1);
    expect(errors).toEqual([]);
  });
});
