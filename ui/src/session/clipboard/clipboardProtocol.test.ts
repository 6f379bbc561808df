import { describe, expect, it } from "vitest";
import { patterned, sameBytes } from "../../test/bytes";
import { RID } from "../../test/fixtures";
import { limitText } from "./clipboardNotices";
import { fromBase64, readClipboardFrame, readCopiedEvent, toBase64 } from "./clipboardProtocol";

describe("base64 for the core's chunk commands", () => {
  it.each([
    ["", ""],
    ["f", "Zg=="],
    ["fo", "Zm8="],
    ["foo", "Zm9v"],
    ["foob", "Zm9vYg=="],
    ["Grüße", "R3LDvMOfZQ=="],
  ])("writes %j as %j and reads it back", (text, encoded) => {
    const bytes = new TextEncoder().encode(text);
    expect(toBase64(bytes)).toBe(encoded);
    expect(sameBytes(fromBase64(encoded), bytes)).toBe(true);
  });

  it("round-trips every byte value", () => {
    const bytes = patterned(256 * 3 + 2);
    expect(sameBytes(fromBase64(toBase64(bytes)), bytes)).toBe(true);
  });

  it.each(["Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm9vü==="])("refuses %j", (text) => {
    expect(() => fromBase64(text)).toThrow();
  });
});

describe("reading", () => {
  it("an announcement: the one of this session, of a known kind and a whole positive size", () => {
    const frame = (fields: Record<string, unknown>) =>
      readClipboardFrame(JSON.stringify({ requestId: RID, type: "clipboard-item", itemId: "a", kind: "text", byteLength: 3, ...fields }), RID);
    expect(frame({})).toEqual({ kind: "item", header: { requestId: RID, type: "clipboard-item", itemId: "a", kind: "text", byteLength: 3 } });
    // The size limit is the receiver's to check: it must say what it refused.
    expect(frame({ byteLength: 2 ** 40 })).toMatchObject({ kind: "item" });
    for (const wrong of [{ byteLength: 0 }, { byteLength: -1 }, { byteLength: "3" }, { kind: "png" }, { itemId: "" }, { type: "clipboard-items" }]) {
      expect(frame(wrong)).toEqual({ kind: "malformed" });
    }
  });

  it("a copy event: an item to send, or one too large with its limit", () => {
    expect(readCopiedEvent({ requestId: RID, itemId: "i", kind: "image", byteLength: 9 })).toEqual({
      requestId: RID,
      itemId: "i",
      kind: "image",
      byteLength: 9,
      tooLarge: false,
    });
    expect(readCopiedEvent({ requestId: RID, kind: "text", tooLarge: true, limit: 1048576 })).toMatchObject({ tooLarge: true, limit: 1048576 });
    // Without a limit, the kind's own.
    expect(readCopiedEvent({ requestId: RID, kind: "image", tooLarge: true })).toMatchObject({ limit: 16 * 1024 * 1024 });
    expect(readCopiedEvent({ requestId: RID, kind: "text", byteLength: 9 })).toBeNull();
  });
});

it.each([
  [1024 * 1024, "1 MiB"],
  [16 * 1024 * 1024, "16 MiB"],
  [1536 * 1024, "1.5 MiB"],
  [64 * 1024, "64 KiB"],
  [500, "500 bytes"],
])("a limit of %i bytes reads %j", (bytes, text) => {
  expect(limitText(bytes)).toBe(text);
});
