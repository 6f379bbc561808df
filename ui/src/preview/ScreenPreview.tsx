// The local screen preview: lets the user try screen capture on this
// computer alone. Nothing here reaches the core or the network.
//
// Every start, stop and removal of the card counts up a generation. A
// capture that completes after its generation has passed (the user stopped,
// or the card went away while the picker was open) is stopped at once, so
// no capture keeps running that the card does not show.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../shared/errorText";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";

export const UNSUPPORTED_TEXT = "Screen capture is not supported in this app environment.";
export const STOPPED_TEXT = "Screen preview stopped.";

const CAPTURE_OPTIONS: DisplayMediaStreamOptions = {
  video: { frameRate: { ideal: 30, max: 30 } },
  audio: false,
};

const NAMED_FAILURES: Record<string, string> = {
  NotAllowedError: "Screen sharing was cancelled or permission was denied.",
  NotFoundError: "No screen or window is available to share.",
  NotReadableError:
    "This computer could not start capturing this screen. Close other capture apps and try again.",
};

export function captureFailureText(error: unknown): string {
  if (error instanceof DOMException && Object.hasOwn(NAMED_FAILURES, error.name)) {
    return NAMED_FAILURES[error.name]!;
  }
  if (error instanceof Error || error instanceof DOMException) {
    return `Screen sharing could not start: ${errorText(error)}`;
  }
  return "Screen sharing could not start. Please try again.";
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

function ScreenIcon() {
  return (
    <svg className="preview-icon" viewBox="0 0 24 24" width="40" height="40" aria-hidden="true">
      <rect x="3" y="4" width="18" height="12" rx="2" fill="none" stroke="currentColor" strokeWidth="1.6" />
      <path d="M9 20h6M12 16v4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
    </svg>
  );
}

export function ScreenPreview() {
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [waiting, setWaiting] = useState(false);
  const errorNotice = useNoticeText();
  const setErrorText = errorNotice.set;
  const video = useRef<HTMLVideoElement>(null);
  const shown = useRef<MediaStream | null>(null);
  const generation = useRef(0);
  const starting = useRef(false);

  const stop = useCallback(
    (endedByItself: boolean) => {
      generation.current++;
      starting.current = false;
      if (video.current) video.current.srcObject = null;
      if (shown.current) stopTracks(shown.current);
      shown.current = null;
      setStream(null);
      setWaiting(false);
      if (endedByItself) setErrorText(STOPPED_TEXT);
    },
    [setErrorText],
  );

  const start = async () => {
    if (starting.current) return;
    starting.current = true;
    const mine = ++generation.current;
    setErrorText("");
    setWaiting(true);
    const mediaDevices = navigator.mediaDevices as MediaDevices | undefined;
    if (typeof mediaDevices?.getDisplayMedia !== "function") {
      setErrorText(UNSUPPORTED_TEXT);
      starting.current = false;
      setWaiting(false);
      return;
    }
    try {
      const captured = await mediaDevices.getDisplayMedia(CAPTURE_OPTIONS);
      if (generation.current !== mine) {
        stopTracks(captured);
      } else {
        shown.current = captured;
        setStream(captured);
      }
    } catch (error) {
      if (generation.current === mine) setErrorText(captureFailureText(error));
    }
    if (generation.current === mine) {
      starting.current = false;
      setWaiting(false);
    }
  };

  useEffect(() => {
    const element = video.current;
    if (!stream || !element) return;
    element.srcObject = stream;
    // The source went away or the capture was stopped outside the card.
    const onEnded = () => stop(true);
    const tracks = stream.getTracks();
    for (const track of tracks) track.addEventListener("ended", onEnded);
    return () => {
      for (const track of tracks) track.removeEventListener("ended", onEnded);
      stopTracks(stream);
      if (element.srcObject === stream) element.srcObject = null;
    };
  }, [stream, stop]);

  useEffect(
    () => () => {
      // A picker still open belongs to a card that is gone.
      generation.current++;
      starting.current = false;
    },
    [],
  );

  return (
    <article className="card screen-preview" aria-labelledby="screen-preview-title">
      <TextNotice source={errorNotice} variant="error" />
      <div className="section-heading-row">
        <div>
          <p className="eyebrow">VIEW-ONLY PROOF OF CONCEPT</p>
          <h2 id="screen-preview-title" className="card-title">
            Screen preview
          </h2>
          <p className="card-text">Choose a screen or window to preview it locally on this computer.</p>
        </div>
        <span className={stream ? "state-badge active" : "state-badge"} aria-live="polite">
          {stream ? "Preview active" : "Not sharing"}
        </span>
      </div>
      <div className="preview-frame">
        <video
          ref={video}
          className="preview-video"
          hidden={!stream}
          aria-label="Local screen preview"
          muted
          autoPlay
          playsInline
        />
        {!stream && (
          <div className="preview-placeholder">
            <ScreenIcon />
            <p className="preview-placeholder-title">Your preview will appear here</p>
            <p className="muted">Nothing is captured until you choose a screen.</p>
          </div>
        )}
      </div>
      <p className="card-note">
        <span aria-hidden="true">ⓘ</span> This preview stays on this computer. It is not sent to
        another device.
      </p>
      <div className="button-row">
        {stream ? (
          <button type="button" className="button stop" onClick={() => stop(false)}>
            Stop preview
          </button>
        ) : (
          <button type="button" className="button primary" disabled={waiting} onClick={() => void start()}>
            {waiting ? (
              "Waiting for screen selection…"
            ) : (
              <>
                Choose a screen <span aria-hidden="true">→</span>
              </>
            )}
          </button>
        )}
      </div>
    </article>
  );
}
