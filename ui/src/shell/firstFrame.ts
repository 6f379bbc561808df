// Waits until a captured stream has produced a picture. Right after capture
// starts, the track may still report the size that was asked for; its real
// size is known once the first frame has arrived.

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (callback: () => void) => number;
};

/** Resolves true at the first frame, false when none came within `timeoutMs`. */
export function waitForFirstFrame(
  stream: MediaStream,
  timeoutMs: number,
  doc: Document = document,
): Promise<boolean> {
  return new Promise((resolve) => {
    const video = doc.createElement("video") as FrameCallbackVideo;
    video.muted = true;
    video.playsInline = true;
    // Kept rendered (not display:none) so frame callbacks fire, but invisible.
    video.setAttribute("aria-hidden", "true");
    video.style.cssText =
      "position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;pointer-events:none";

    let done = false;
    const finish = (framed: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      video.removeEventListener("loadeddata", onLoadedData);
      video.pause();
      video.srcObject = null;
      video.remove();
      resolve(framed);
    };
    const onLoadedData = () => finish(true);
    const timer = setTimeout(() => finish(false), timeoutMs);

    video.addEventListener("loadeddata", onLoadedData);
    video.requestVideoFrameCallback?.(() => finish(true));
    doc.body.append(video);
    video.srcObject = stream;
    // A muted video may play without a user gesture; if it does not, the
    // data still loads and the timeout covers the rest.
    try {
      video.play().catch(() => {});
    } catch {
      // Same as a refused playback.
    }
  });
}
