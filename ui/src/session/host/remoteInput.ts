// The host's grant of remote mouse and keyboard, and the viewer's input
// events reaching the core. The grant is bound to one whole monitor: the
// core matches the captured video's size to a connected display, so a
// captured window (whose size means nothing on the desktop) cannot be
// controlled at all.

import { errorText } from "../../shared/errorText";
import { inputStateMessage } from "../controlChannel";
import type { RemoteSession } from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";

export const INPUT_NEEDS_MONITOR_TEXT =
  "Input is unavailable for this capture. Stop sharing, select one full monitor (not a window), then start a new session.";
export const INPUT_GRANTED_TEXT = "Remote mouse and keyboard permission granted. Revoke it at any time.";
export const INPUT_REVOKED_TEXT = "Remote input permission revoked. Screen viewing continues.";

const CORE_REJECTION_PREFIX = "remote input was rejected: ";

/**
 * What the host reads when the core refuses an event. The core's own text
 * already begins with the same words in lower case; saying them twice only
 * pushes the reason out of sight.
 */
export function rejectedInputText(coreText: string): string {
  const reason = coreText.toLowerCase().startsWith(CORE_REJECTION_PREFIX)
    ? coreText.slice(CORE_REJECTION_PREFIX.length)
    : coreText;
  return `Remote input was rejected: ${reason}`;
}

/** The captured monitor's size in pixels, or null when the capture is not a whole monitor. */
export function capturedMonitorSize(stream: MediaStream): { width: number; height: number } | null {
  const [track] = stream.getVideoTracks();
  if (!track) return null;
  const settings = track.getSettings() as MediaTrackSettings & { displaySurface?: string };
  const { displaySurface, width, height } = settings;
  if (displaySurface !== "monitor" || !width || !height) return null;
  return { width, height };
}

export async function grantRemoteInput(runtime: SessionRuntime, session: RemoteSession): Promise<void> {
  const stream = session.stream;
  const size = stream ? capturedMonitorSize(stream) : null;
  if (!size) {
    runtime.updateView({ remoteInputError: INPUT_NEEDS_MONITOR_TEXT });
    return;
  }
  try {
    await runtime.invoke("grant_remote_input", {
      requestId: session.requestId,
      fingerprint: session.fingerprint,
      displayWidth: size.width,
      displayHeight: size.height,
    });
  } catch (error) {
    if (runtime.isCurrent(session)) {
      runtime.updateView({ remoteInputError: `Could not enable remote input: ${errorText(error)}` });
    }
    return;
  }
  // A session that ended meanwhile took the grant with it (revoking the capture ends it).
  if (!runtime.isCurrent(session)) return;
  session.controlEnabled = true;
  session.inputSuspended = false;
  runtime.updateView({ remoteInputEnabled: true, remoteInputStatus: INPUT_GRANTED_TEXT });
  runtime.sendControlMessage(session, inputStateMessage(session.requestId, true));
}

/** Also run when the control channel closes: no input may arrive by any other way. */
export async function revokeRemoteInput(runtime: SessionRuntime, session: RemoteSession): Promise<void> {
  if (session.role !== "host" || !session.controlEnabled) return;
  try {
    await runtime.invoke("revoke_remote_input", {
      requestId: session.requestId,
      fingerprint: session.fingerprint,
    });
  } catch (error) {
    // The core still holds the grant, so the page must go on saying so.
    if (runtime.isCurrent(session)) {
      runtime.updateView({
        remoteInputError: `Could not revoke remote input permission: ${errorText(error)}`,
      });
    }
    return;
  }
  session.controlEnabled = false;
  session.inputSuspended = false;
  if (!runtime.isCurrent(session)) return;
  runtime.updateView({ remoteInputEnabled: false, remoteInputStatus: INPUT_REVOKED_TEXT });
  runtime.sendControlMessage(session, inputStateMessage(session.requestId, false));
}

/** One input event from the viewer, passed to the core unchanged (calls are not serialised). */
export function applyRemoteInput(runtime: SessionRuntime, session: RemoteSession, input: unknown): void {
  runtime
    .invoke("apply_remote_input", {
      requestId: session.requestId,
      fingerprint: session.fingerprint,
      input,
    })
    .catch((error: unknown) => {
      if (runtime.isCurrent(session)) {
        runtime.updateView({ remoteInputError: rejectedInputText(errorText(error)) });
      }
    });
}
