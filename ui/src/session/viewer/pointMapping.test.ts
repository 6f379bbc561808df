import { describe, expect, it } from "vitest";
import { mapToPicture, type DisplayedVideo } from "./pointMapping";

// A 1600 × 900 picture shown in a 1000 × 1000 box at (100, 50): scale 0.625,
// picture 1000 × 562.5, bars of 218.75 above and below.
const LETTERBOXED: DisplayedVideo = {
  videoWidth: 1600,
  videoHeight: 900,
  box: { left: 100, top: 50, width: 1000, height: 1000 },
};
const PICTURE_TOP = 50 + 218.75;

// A 1000 × 1000 picture in an 800 × 400 box at (0, 0): picture 400 × 400,
// bars of 200 left and right.
const PILLARBOXED: DisplayedVideo = {
  videoWidth: 1000,
  videoHeight: 1000,
  box: { left: 0, top: 0, width: 800, height: 400 },
};

describe("mapping a point to the remote picture", () => {
  it.each([
    ["the picture's top-left corner", LETTERBOXED, 100, PICTURE_TOP, { x: 0, y: 0 }],
    ["the picture's centre", LETTERBOXED, 600, 550, { x: 0.5, y: 0.5 }],
    ["the right edge of the picture", LETTERBOXED, 1100, 550, { x: 1, y: 0.5 }],
    ["the bottom edge of the picture", LETTERBOXED, 600, PICTURE_TOP + 562.5, { x: 0.5, y: 1 }],
    ["a quarter across a pillarboxed picture", PILLARBOXED, 300, 100, { x: 0.25, y: 0.25 }],
  ])("maps %s", (_name, video, clientX, clientY, expected) => {
    expect(mapToPicture(video, clientX, clientY)).toEqual(expected);
  });

  it.each([
    ["the bar above the picture", LETTERBOXED, 600, PICTURE_TOP - 1],
    ["the bar below the picture", LETTERBOXED, 600, PICTURE_TOP + 563],
    ["the bar left of the picture", PILLARBOXED, 199, 200],
    ["the bar right of the picture", PILLARBOXED, 601, 200],
    ["a point outside the box", LETTERBOXED, 1101, 550],
  ])("drops a point on %s", (_name, video, clientX, clientY) => {
    expect(mapToPicture(video, clientX, clientY)).toBeNull();
  });

  it.each([
    ["before the first frame (no picture size)", { ...LETTERBOXED, videoWidth: 0 }],
    ["with a picture of no height", { ...LETTERBOXED, videoHeight: 0 }],
    ["when the element is not laid out", { ...LETTERBOXED, box: { left: 0, top: 0, width: 0, height: 0 } }],
  ])("maps nothing %s", (_name, video) => {
    expect(mapToPicture(video, 600, 550)).toBeNull();
  });

  it("includes the zoom: at zoom 2 the stage's centre is the picture's centre, and the edges move", () => {
    // A 1280 × 720 stage at (40, 60) showing a 1920 × 1080 picture; zoom 2
    // scales the video around the stage's centre, so its box as displayed
    // doubles in size and starts half a stage up and left.
    const stage = { left: 40, top: 60, width: 1280, height: 720 };
    const zoomed: DisplayedVideo = {
      videoWidth: 1920,
      videoHeight: 1080,
      box: { left: 40 - 640, top: 60 - 360, width: 2560, height: 1440 },
    };
    const centre = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 2 };
    expect(mapToPicture(zoomed, centre.x, centre.y)).toEqual({ x: 0.5, y: 0.5 });
    // The stage's own top-left corner now shows a quarter of the way in.
    expect(mapToPicture(zoomed, stage.left, stage.top)).toEqual({ x: 0.25, y: 0.25 });
  });
});
