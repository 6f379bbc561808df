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

export function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
