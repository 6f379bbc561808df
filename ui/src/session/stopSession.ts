// The one way a session ends. Whoever ends it (a button, the peer, a
// failure, a lost connection, a removed trust) comes through here with the
// flags of the table in useRemoteSession's notes, and the clean-up always
// completes: a core or a peer that cannot be told is reported, never a
// reason to leave a capture running or a connection open.

import { errorText } from "../shared/errorText";
import { sendControlMessage, sessionStopMessage } from "./controlChannel";
import type { Invoke, PeerSignal } from "../signaling/peerSignals";
import type { RemoteSession } from "./remoteSession";
import { stopTracks } from "./webrtc";

export const SESSION_STOPPED_TEXT = "View-only session stopped. Capture and peer connection were closed.";
export const PEER_ENDED_TEXT = "The other device ended the view-only session.";

export interface StopSessionContext {
  readonly invoke: Invoke;
  /** Makes the current session stop being current and returns it (null when there is none). */
  takeCurrent(): RemoteSession | null;
  current(): RemoteSession | null;
  sendPeerSignal(targetFingerprint: string, message: PeerSignal): Promise<void>;
  showErrorNotice(text: string): void;
  /** Clears what the panel shows of a session (no key releases are sent). */
  clearSessionDisplay(): void;
  setStatusLine(text: string): void;
}

export interface StopOptions {
  /** Tell the other computer (control channel and relay). */
  notifyPeer: boolean;
  /** Host: end the core's authorization of the capture. False only when trust was removed: the core already cleared it. */
  revokeCapture?: boolean;
}

/**
 * Ends the current session, if any. Resolves true when it also cleared the
 * panel's session display, false when there was no session or a newer one
 * became current while the core and the peer were being told (that one's
 * display is not ours to clear).
 *
 * Remote input is not revoked separately: revoking the capture ends the
 * grant in the core and releases whatever input it still holds down.
 */
export async function stopSession(ctx: StopSessionContext, options: StopOptions): Promise<boolean> {
  const { notifyPeer, revokeCapture = true } = options;
  // From here on every handler and timer of the session does nothing.
  const session = ctx.takeCurrent();
  if (!session) return false;

  if (session.iceRecoveryTimer !== null) {
    clearTimeout(session.iceRecoveryTimer);
    session.iceRecoveryTimer = null;
  }
  if (notifyPeer) sendControlMessage(session.controlChannel, sessionStopMessage(session.requestId));

  if (session.role === "host" && revokeCapture) {
    try {
      await ctx.invoke("revoke_authorized_capture", { requestId: session.requestId });
    } catch (error) {
      ctx.showErrorNotice(`Could not revoke native screen authorization: ${errorText(error)}`);
    }
  }
  if (notifyPeer) {
    try {
      await ctx.sendPeerSignal(session.fingerprint, { type: "session-stop", requestId: session.requestId });
    } catch (error) {
      ctx.showErrorNotice(`Session stopped locally, but peer notification failed: ${errorText(error)}`);
    }
  }

  session.peer?.close();
  stopTracks(session.stream);
  stopTracks(session.preview);

  if (ctx.current() !== null) return false;
  ctx.clearSessionDisplay();
  ctx.setStatusLine(SESSION_STOPPED_TEXT);
  return true;
}
