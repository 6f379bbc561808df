import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { waitForFirstFrame } from "./firstFrame";

const stream = {} as MediaStream;

function shownVideo(): HTMLVideoElement {
  const video = document.querySelector("video");
  if (!video) throw new Error("no video element on the page");
  return video;
}

beforeEach(() => {
  vi.useFakeTimers();
  // jsdom has no media playback.
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
  delete (HTMLVideoElement.prototype as { requestVideoFrameCallback?: unknown })
    .requestVideoFrameCallback;
});

describe("waitForFirstFrame", () => {
  it.each([
    ["the first data is loaded", () => shownVideo().dispatchEvent(new Event("loadeddata"))],
    [
      "a frame callback fires",
      (frameCallbacks: (() => void)[]) => frameCallbacks.forEach((callback) => callback()),
    ],
  ])("resolves true when %s and removes its video element", async (_name, deliverFrame) => {
    const frameCallbacks: (() => void)[] = [];
    Object.assign(HTMLVideoElement.prototype, {
      requestVideoFrameCallback: (callback: () => void) => frameCallbacks.push(callback),
    });

    const framed = waitForFirstFrame(stream, 10_000);
    const video = shownVideo();
    expect(video.srcObject).toBe(stream);
    expect(video.muted).toBe(true);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();

    deliverFrame(frameCallbacks);
    await expect(framed).resolves.toBe(true);
    expect(document.querySelector("video")).toBeNull();
    expect(video.srcObject).toBeNull();
  });

  it("resolves false when no frame comes in time and removes its video element", async () => {
    const framed = waitForFirstFrame(stream, 10_000);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(document.querySelector("video")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await expect(framed).resolves.toBe(false);
    expect(document.querySelector("video")).toBeNull();
  });

  it("still waits for data when playback is refused", async () => {
    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValue(
      new DOMException("blocked", "NotAllowedError"),
    );
    const framed = waitForFirstFrame(stream, 10_000);
    await vi.advanceTimersByTimeAsync(0);
    shownVideo().dispatchEvent(new Event("loadeddata"));
    await expect(framed).resolves.toBe(true);
  });
});
