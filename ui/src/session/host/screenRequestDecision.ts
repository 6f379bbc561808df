// The host user's decision on an authenticated view request, from the
// button to the viewer being told. Whatever fails on the way, the core is
// left without an approved running capture and the viewer hears "not
// approved", as far as either can still be reached; the texts say which
// clean-up step could not be done.

import { errorText } from "../../shared/errorText";
import type { Invoke, PeerSignal } from "../../signaling/peerSignals";
import type { HostShareStarted } from "./shareHandover";

export interface ShownScreenRequest {
  requestId: string;
  fingerprint: string;
  displayName: string;
}

export interface DecisionDeps {
  invoke: Invoke;
  hasDisplayCapture(): boolean;
  /** Opens the screen picker. */
  captureDisplay(): Promise<MediaStream>;
  sendPeerSignal(targetFingerprint: string, message: PeerSignal): Promise<void>;
  /** Hands the approved capture to the session panel (which then owns the stream). */
  handOver(detail: HostShareStarted): void;
}

/** What the dialog shows afterwards: one of the two is set. */
export interface DecisionOutcome {
  statusText: string;
  errorText: string;
}

export const CAPTURE_UNAVAILABLE_TEXT = "Screen capture is unavailable in this app environment.";
export const ONE_VIDEO_TRACK_TEXT = "The selected source did not provide exactly one video track.";
export const APPROVED_TEXT =
  "Request approved. The selected screen is now available for this view-only session.";
export const REJECTED_TEXT = "Request rejected locally. No screen capture was started.";
export const SELECTION_CANCELLED_TEXT =
  "Screen selection was cancelled. The request was declined and no screen was shared.";

export function peerNotNotifiedText(error: unknown): string {
  return `The peer was not notified, so screen capture was stopped: ${errorText(error)}`;
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

/** The user closed the picker or the system refused the capture. */
function isCancelledSelection(error: unknown): boolean {
  return (
    error instanceof DOMException && (error.name === "AbortError" || error.name === "NotAllowedError")
  );
}

export async function decideScreenRequest(
  deps: DecisionDeps,
  request: ShownScreenRequest,
  approve: boolean,
): Promise<DecisionOutcome> {
  const { requestId, fingerprint } = request;
  let stream: MediaStream | null = null;
  let responded = false;
  let captureStarted = false;
  let revokedAfterNotifyFailure = false;

  try {
    if (approve) {
      if (!deps.hasDisplayCapture()) throw new Error(CAPTURE_UNAVAILABLE_TEXT);
      stream = await deps.captureDisplay();
      // Checked before the core hears anything: one picture, or nothing.
      if (stream.getVideoTracks().length !== 1) throw new Error(ONE_VIDEO_TRACK_TEXT);
    }

    const status = await deps.invoke("respond_to_screen_request", { requestId, approve });
    responded = approve;
    if (approve) {
      await deps.invoke("start_authorized_capture", { requestId, fingerprint });
      captureStarted = true;
    }

    let suffix = "";
    try {
      await deps.sendPeerSignal(fingerprint, { type: "decision", requestId, approved: approve });
    } catch (error) {
      if (!approve) {
        suffix = ` Peer notification failed: ${errorText(error)}`;
      } else {
        // A viewer that never learns of the approval would never connect:
        // sharing must not go on with nobody told.
        try {
          await deps.invoke("revoke_authorized_capture", { requestId });
          captureStarted = false;
          revokedAfterNotifyFailure = true;
        } catch {
          // Left to the clean-up below, which tries again and reports it.
        }
        stopTracks(stream);
        stream = null;
        throw new Error(peerNotNotifiedText(error), { cause: error });
      }
    }

    if (approve && stream) {
      const handed = stream;
      stream = null;
      deps.handOver({ requestId, fingerprint, displayName: request.displayName, stream: handed });
    }
    const text = status === "approved-awaiting-capture" ? APPROVED_TEXT : REJECTED_TEXT;
    return { statusText: text + suffix, errorText: "" };
  } catch (failure) {
    stopTracks(stream);
    let suffix = "";
    if (!responded) {
      try {
        await deps.invoke("respond_to_screen_request", { requestId, approve: false });
      } catch (error) {
        suffix = ` Request cleanup failed: ${errorText(error)}`;
      }
    }
    if (captureStarted) {
      try {
        await deps.invoke("revoke_authorized_capture", { requestId });
      } catch (error) {
        suffix = ` Native authorization revocation failed: ${errorText(error)}`;
      }
    } else if (responded && !revokedAfterNotifyFailure) {
      try {
        await deps.invoke("fail_authorized_capture", { requestId });
      } catch (error) {
        suffix = ` Native authorization cleanup failed: ${errorText(error)}`;
      }
    }
    try {
      await deps.sendPeerSignal(fingerprint, { type: "decision", requestId, approved: false });
    } catch (error) {
      suffix += ` Peer notification failed: ${errorText(error)}`;
    }
    if (isCancelledSelection(failure)) {
      return { statusText: SELECTION_CANCELLED_TEXT + suffix, errorText: "" };
    }
    return { statusText: "", errorText: errorText(failure) + suffix };
  }
}
