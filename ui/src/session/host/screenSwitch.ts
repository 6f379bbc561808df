// The host shares another screen without starting over: the screen picker
// runs again (choosing in it is the host user's consent), the new capture
// replaces the track on the existing video sender, and the connection, the
// control channel, the quality ladder's step and the session stay as they
// are. The old capture stops at once; a cancelled picker keeps it.
//
// Remote input follows the picture: the core moves a grant to the new
// screen when it is one whole monitor its size names, or else suspends it
// until such a monitor is shared again (move_remote_input). Input that
// arrives while the user chooses is dropped: it was aimed at a picture that
// is about to go.

import { errorText } from "../../shared/errorText";
import { displaysMessage, inputStateMessage } from "../controlChannel";
import { readDisplayList, shownDisplay, type HostDisplays } from "../displays";
import type { RemoteSession } from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";
import { previewOf, stopTracks } from "../webrtc";
import { capturedMonitorSize } from "./remoteInput";

export const SHARE_ANOTHER_SCREEN_LABEL = "Share another screen";
export const SWITCH_CANCELLED_TEXT = "Screen selection was cancelled. The current screen is still shared.";
export const SWITCH_ONE_TRACK_TEXT = "The selected source did not provide exactly one video track.";
export const INPUT_MOVED_TEXT = "Remote mouse and keyboard now act on the newly shared monitor.";

export function switchFailedText(error: unknown): string {
  return `Could not share another screen: ${errorText(error)}`;
}

/** Why input waits, with the core's own explanation of the refused match. */
export function inputSuspendedText(reason: string): string {
  return `Remote input is paused: ${reason} It resumes when you share one whole monitor again.`;
}

/** How long the new capture may take to show its real size (it arrives with the first frame). */
export const FIRST_FRAME_WAIT_MS = 3000;

export interface ScreenSwitchDeps {
  /** Opens the screen picker; rejects when the user cancels it. */
  captureDisplay(): Promise<MediaStream>;
  /** Resolves once `stream` delivered a frame, or after `timeoutMs` at the latest. */
  firstFrame(stream: MediaStream, timeoutMs: number): Promise<void>;
}

/** Waits for the first frame of `stream` by playing it in an element nobody sees. */
export function browserFirstFrame(stream: MediaStream, timeoutMs: number): Promise<void> {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    video.muted = true;
    const done = () => {
      clearTimeout(timer);
      video.srcObject = null;
      resolve();
    };
    const timer = setTimeout(done, timeoutMs);
    video.addEventListener("loadeddata", done, { once: true });
    video.srcObject = stream;
    // A page that cannot play it (no media support) waits no longer.
    Promise.resolve()
      .then(() => video.play())
      .catch(done);
  });
}

function cancelled(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  return name === "AbortError" || name === "NotAllowedError";
}

/**
 * A capture that ends outside the page (its source went away, or the
 * system's own "stop sharing") ends the session, unless it was already
 * replaced by another screen.
 */
export function endSessionWhenCaptureEnds(runtime: SessionRuntime, session: RemoteSession, stream: MediaStream): void {
  for (const track of stream.getVideoTracks()) {
    track.addEventListener(
      "ended",
      () => {
        if (runtime.isCurrent(session) && session.stream === stream) void runtime.stopSession(true);
      },
      { once: true },
    );
  }
}

/**
 * Tells the viewer the host's monitors and which one it sees; asks the core
 * for the list first. Which one is shown is known once the capture had a
 * frame: before, its settings may still give the size asked for.
 */
export async function announceDisplays(runtime: SessionRuntime, deps: ScreenSwitchDeps, session: RemoteSession): Promise<void> {
  const stream = session.stream;
  if (!stream) return;
  await deps.firstFrame(stream, FIRST_FRAME_WAIT_MS);
  if (!runtime.isCurrent(session) || session.stream !== stream) return;
  let displays;
  try {
    displays = readDisplayList(await runtime.invoke("list_displays", {}));
  } catch {
    // Without the list the viewer simply offers no choice.
    return;
  }
  if (!displays || !runtime.isCurrent(session) || !session.stream) return;
  session.displays = displays;
  const shown: HostDisplays = { displays, shown: shownDisplay(displays, capturedMonitorSize(session.stream)) };
  runtime.sendControlMessage(session, displaysMessage(session.requestId, shown));
}

/** "Share another screen". */
export async function shareAnotherScreen(
  runtime: SessionRuntime,
  deps: ScreenSwitchDeps,
  session: RemoteSession,
): Promise<void> {
  if (session.role !== "host" || !session.stream || session.switchingScreen) return;
  session.switchingScreen = true;
  runtime.updateView({ screenSwitching: true });
  try {
    await switchScreen(runtime, deps, session);
  } finally {
    session.switchingScreen = false;
    if (runtime.isCurrent(session)) runtime.updateView({ screenSwitching: false });
  }
}

async function switchScreen(runtime: SessionRuntime, deps: ScreenSwitchDeps, session: RemoteSession): Promise<void> {
  let stream: MediaStream;
  try {
    stream = await deps.captureDisplay();
  } catch (error) {
    if (!runtime.isCurrent(session)) return;
    if (cancelled(error)) runtime.showStatusNotice(SWITCH_CANCELLED_TEXT);
    else runtime.showErrorNotice(switchFailedText(error));
    return;
  }
  const [track, ...others] = stream.getVideoTracks();
  if (!runtime.isCurrent(session) || !track || others.length > 0) {
    stopTracks(stream);
    if (runtime.isCurrent(session)) runtime.showErrorNotice(SWITCH_ONE_TRACK_TEXT);
    return;
  }
  // Before an offer there is no sender yet: answering it takes the new stream.
  if (session.videoSender) {
    try {
      await session.videoSender.replaceTrack(track);
    } catch (error) {
      stopTracks(stream);
      if (runtime.isCurrent(session)) runtime.showErrorNotice(switchFailedText(error));
      return;
    }
  }
  if (!runtime.isCurrent(session)) {
    stopTracks(stream);
    return;
  }
  const oldStream = session.stream;
  const oldPreview = session.preview;
  session.stream = stream;
  session.preview = previewOf(runtime.webrtc, stream);
  stopTracks(oldStream);
  stopTracks(oldPreview);
  endSessionWhenCaptureEnds(runtime, session, stream);
  runtime.updateView({ localStream: session.preview, displayRequest: "" });

  // The real size comes with the first frame; until then the settings may
  // still say what was asked for.
  await deps.firstFrame(stream, FIRST_FRAME_WAIT_MS);
  if (!runtime.isCurrent(session) || session.stream !== stream) return;
  await moveRemoteInput(runtime, session, stream);
  await announceDisplays(runtime, deps, session);
}

async function moveRemoteInput(runtime: SessionRuntime, session: RemoteSession, stream: MediaStream): Promise<void> {
  if (!session.controlEnabled) return;
  const size = capturedMonitorSize(stream);
  const settings = stream.getVideoTracks()[0]?.getSettings() ?? {};
  let answer: unknown;
  try {
    answer = await runtime.invoke("move_remote_input", {
      requestId: session.requestId,
      fingerprint: session.fingerprint,
      wholeMonitor: size !== null,
      displayWidth: size?.width ?? settings.width ?? 0,
      displayHeight: size?.height ?? settings.height ?? 0,
    });
  } catch (error) {
    if (runtime.isCurrent(session)) runtime.updateView({ remoteInputError: `Could not move remote input: ${errorText(error)}` });
    return;
  }
  if (!runtime.isCurrent(session)) return;
  const { input, reason } = (answer ?? {}) as { input?: unknown; reason?: unknown };
  if (input === "on") {
    session.inputSuspended = false;
    runtime.updateView({ remoteInputEnabled: true, remoteInputError: "", remoteInputStatus: INPUT_MOVED_TEXT });
    runtime.sendControlMessage(session, inputStateMessage(session.requestId, true));
  } else if (input === "suspended") {
    session.inputSuspended = true;
    runtime.updateView({ remoteInputStatus: inputSuspendedText(typeof reason === "string" ? reason : "") });
    runtime.sendControlMessage(session, inputStateMessage(session.requestId, false));
  } else {
    // The core holds no grant (revoked meanwhile): the page must not say otherwise.
    session.controlEnabled = false;
    session.inputSuspended = false;
    runtime.updateView({ remoteInputEnabled: false, remoteInputStatus: "" });
    runtime.sendControlMessage(session, inputStateMessage(session.requestId, false));
  }
}
