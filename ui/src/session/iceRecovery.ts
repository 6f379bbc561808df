// What a session does when its media route breaks. The viewer drives the
// recovery (it makes the offers, so it restarts ICE); the host keeps its
// side open long enough for the viewer's three restarts and then gives up.

import { iceIsConnected, type RemoteSession } from "./remoteSession";

/** The wait after ICE reports "disconnected" or "failed" before the viewer restarts it. */
export const DEFAULT_RECOVERY_DELAY_MS = 5_000;
/**
 * How long the host waits for the viewer to restore the route: longer than
 * the viewer's whole recovery (a first restart after 5 s, then up to three
 * restarts 30 s apart), so the viewer, not the host, decides when to give up.
 */
export const HOST_RECOVERY_WAIT_MS = 95_000;

export const HOST_INTERRUPTED_TEXT = "Media connection interrupted; waiting for the viewer to restart ICE…";
export const HOST_RECOVERY_TIMED_OUT_TEXT = "Media recovery timed out; ending the session.";

export interface IceRecoveryContext {
  isCurrent(session: RemoteSession): boolean;
  setStatusLine(text: string): void;
  stopSession(notifyPeer: boolean): Promise<void>;
  /** Viewer: the timer fired. */
  restartIce(session: RemoteSession): void;
}

export function scheduleIceRecovery(
  ctx: IceRecoveryContext,
  session: RemoteSession,
  delayMs = DEFAULT_RECOVERY_DELAY_MS,
): void {
  if (session.iceRecoveryTimer !== null || !ctx.isCurrent(session)) return;
  if (session.role === "host") {
    ctx.setStatusLine(HOST_INTERRUPTED_TEXT);
    session.iceRecoveryTimer = setTimeout(() => {
      session.iceRecoveryTimer = null;
      if (!ctx.isCurrent(session)) return;
      const state = session.peer?.iceConnectionState ?? "closed";
      if (iceIsConnected(state)) return;
      ctx.setStatusLine(HOST_RECOVERY_TIMED_OUT_TEXT);
      void ctx.stopSession(true);
    }, HOST_RECOVERY_WAIT_MS);
    return;
  }
  // Candidates that arrive from now on belong to the restart: keep them for its answer.
  session.iceRestartPending = true;
  session.iceRecoveryTimer = setTimeout(() => {
    session.iceRecoveryTimer = null;
    ctx.restartIce(session);
  }, delayMs);
}
