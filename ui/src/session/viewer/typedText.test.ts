import { describe, expect, it } from "vitest";
import { MAX_TEXT_SCALARS, textEvents } from "./typedText";

const texts = (text: string) => textEvents(text).map((event) => (event as { text: string }).text);

describe("textEvents", () => {
  it.each([
    ["a committed composition", "日本語", ["日本語"]],
    ["tab and line feed", "a\tb\nc", ["a\tb\nc"]],
    ["other control characters, dropped", "a\r\u0000b\u0007\u001b\u007f\u0085c", ["abc"]],
    ["half of a surrogate pair, dropped", "x\ud83dy\ude00z", ["xyz"]],
    ["nothing typeable", "\r\u0008", []],
    ["nothing", "", []],
    ["64 code points, in one", "é".repeat(MAX_TEXT_SCALARS), ["é".repeat(MAX_TEXT_SCALARS)]],
    ["65 code points, in two", "é".repeat(MAX_TEXT_SCALARS + 1), ["é".repeat(MAX_TEXT_SCALARS), "é"]],
  ])("types %s", (_name, text, expected) => {
    expect(texts(text)).toEqual(expected);
  });

  it("cuts 100 emoji into events of at most 64 code points, each pair whole", () => {
    // U+1F600 onwards: each one a surrogate pair in UTF-16.
    const emoji = Array.from({ length: 100 }, (_, n) => String.fromCodePoint(0x1f600 + (n % 64)));
    const sent = texts(emoji.join(""));
    expect(sent.map((text) => [...text].length)).toEqual([64, 36]);
    for (const text of sent) {
      // No half pair at either end: every code point is a whole emoji.
      expect([...text].every((character) => character.codePointAt(0)! >= 0x1f600)).toBe(true);
      expect(text).toHaveLength(2 * [...text].length);
    }
    expect(sent.join("")).toBe(emoji.join(""));
  });
});
