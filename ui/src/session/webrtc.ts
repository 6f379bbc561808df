// The few places where the session code meets the browser's WebRTC and
// screen capture objects. Tests replace these with fakes (see
// src/test/fakeWebRtc.ts and src/test/fakeDisplayMedia.ts).

export interface WebRtcApi {
  createPeerConnection(configuration: RTCConfiguration): RTCPeerConnection;
  /** A stream for a remote track that arrived without one. */
  createMediaStream(tracks: MediaStreamTrack[]): MediaStream;
  /** Monotonic milliseconds, for the rates between two statistics samples. */
  now(): number;
}

export const browserWebRtc: WebRtcApi = {
  createPeerConnection: (configuration) => new RTCPeerConnection(configuration),
  createMediaStream: (tracks) => new MediaStream(tracks),
  now: () => performance.now(),
};

/** What the host asks the screen picker for: video only, at most 30 frames a second. */
export const DISPLAY_CAPTURE_OPTIONS: DisplayMediaStreamOptions = {
  video: { frameRate: { ideal: 30, max: 30 } },
  audio: false,
};

export function hasDisplayCapture(): boolean {
  return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getDisplayMedia === "function";
}

/** Opens the system's screen picker; rejects when the user cancels it. */
export function captureDisplay(): Promise<MediaStream> {
  return navigator.mediaDevices.getDisplayMedia(DISPLAY_CAPTURE_OPTIONS);
}

/**
 * How often the host's own panel redraws the screen it shares. The panel is
 * on that screen: at the capture's full rate every captured frame changes
 * the screen again, and the encoder spends the link on this mirror instead
 * of the picture (measured on loopback: 25 ms more from a change on the
 * host's screen to the viewer seeing it).
 */
export const HOST_PREVIEW_FRAME_RATE = 2;
/**
 * The preview is a small picture: its copy is scaled down to this width by
 * the browser, so that showing a frame does not mean converting a whole
 * screen (about 100 ms a frame in software compositing for 1920 × 1080).
 */
export const HOST_PREVIEW_MAX_WIDTH = 640;

/**
 * The host's view of what it shares: copies of the captured tracks, limited
 * to HOST_PREVIEW_FRAME_RATE and HOST_PREVIEW_MAX_WIDTH. A copy keeps the capture running, so it must
 * be stopped with the session.
 */
export function previewOf(webrtc: WebRtcApi, stream: MediaStream): MediaStream {
  const tracks = stream.getVideoTracks().map((track) => {
    const copy = track.clone();
    const limits = { frameRate: { max: HOST_PREVIEW_FRAME_RATE }, width: { max: HOST_PREVIEW_MAX_WIDTH } };
    copy.applyConstraints(limits).catch(() => {
      // The preview then runs at the capture's own rate; it still shows the truth.
    });
    return copy;
  });
  return webrtc.createMediaStream(tracks);
}

export function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
