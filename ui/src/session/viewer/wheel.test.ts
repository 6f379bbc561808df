import { describe, expect, it } from "vitest";
import { DOM_DELTA_LINE, DOM_DELTA_PAGE, DOM_DELTA_PIXEL, wheelDistance } from "./wheel";

describe("wheel distance", () => {
  it.each([
    ["a notch of 3 lines downwards", 3, DOM_DELTA_LINE, -360],
    ["3 lines upwards", -3, DOM_DELTA_LINE, 360],
    ["one page downwards", 1, DOM_DELTA_PAGE, -1200],
    ["100 pixels downwards", 100, DOM_DELTA_PIXEL, -120],
    ["a fraction that rounds to one unit", 0.5, DOM_DELTA_PIXEL, -1],
    ["20 lines, limited to one page", 20, DOM_DELTA_LINE, -1200],
    ["2 pages upwards, limited", -2, DOM_DELTA_PAGE, 1200],
  ])("converts %s", (_name, deltaY, mode, expected) => {
    expect(wheelDistance(deltaY, mode)).toBe(expected);
  });

  it.each([
    ["no vertical movement", 0, DOM_DELTA_LINE],
    ["0.3 pixels, which round to 0", 0.3, DOM_DELTA_PIXEL],
    ["0.4 pixels upwards, which round to 0", -0.4, DOM_DELTA_PIXEL],
    ["a movement that is not a number", Number.NaN, DOM_DELTA_PIXEL],
  ])("sends nothing for %s", (_name, deltaY, mode) => {
    expect(wheelDistance(deltaY, mode)).toBeNull();
  });
});
