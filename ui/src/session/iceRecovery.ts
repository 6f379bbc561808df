// What a session does when its media route breaks: the one home of ICE
// recovery for both roles.
//
// The viewer made the offer, so it is the side that restarts ICE: a fresh
// offer with new ICE credentials, answered by the host like the first one.
// After ICE reports "disconnected" or "failed" the viewer waits a moment
// (DEFAULT_RECOVERY_DELAY_MS) and restarts; a lasting outage costs at most
// three restarts, 30 s apart; the fourth call ends the session and tells the
// host. The host keeps its side open for the viewer's whole recovery
// (HOST_RECOVERY_WAIT_MS, derived from the same constants) and then gives up
// itself, so the viewer, not the host, decides when to give up.
//
// The session code reports ICE states (scheduleIceRecovery, iceRecovered);
// this module keeps the timers, makes the restarts and the check after the
// first offer.
//
// The state lives in the session record (the four fields of
// IceRecoveryState), so the session code reads the same values: incoming
// candidates are queued while `iceRestartPending` is set. Every timer and
// every continuation checks that its session is still the current one
// before it changes anything.

import { errorText } from "../shared/errorText";
import { iceIsConnected, type RemoteSession } from "./remoteSession";

/** The wait after ICE reports "disconnected" or "failed" before the viewer restarts it. */
export const DEFAULT_RECOVERY_DELAY_MS = 5_000;
export const MAX_ICE_RESTARTS = 3;
/** After the first offer: time for ICE to get going before we step in. */
export const NEGOTIATION_CHECK_MS = 10_000;
/** Between restarts that did not bring the connection back. */
export const RESTART_RETRY_MS = 30_000;
/**
 * How long the host waits for the viewer to restore the route: the viewer's
 * whole recovery (the first restart after the delay, then each restart's
 * retry wait), after which the viewer has given up and said so.
 */
export const HOST_RECOVERY_WAIT_MS = DEFAULT_RECOVERY_DELAY_MS + MAX_ICE_RESTARTS * RESTART_RETRY_MS;

export const HOST_INTERRUPTED_TEXT = "Media connection interrupted; waiting for the viewer to restart ICE…";
export const HOST_RECOVERY_TIMED_OUT_TEXT = "Media recovery timed out; ending the session.";

export const NOT_READY_FOR_RESTART_TEXT = "The peer connection is not ready for an ICE restart.";
export const NO_RESTART_OFFER_TEXT = "WebRTC did not produce an ICE restart offer.";
export const RECOVERY_FAILED_TEXT =
  "Media recovery failed after 3 ICE restart attempts; ending the session.";
export const NEGOTIATION_NOT_STARTED_TEXT = "ICE negotiation did not start; retrying the media connection…";
export const CHECKS_TOO_SLOW_TEXT = "Direct media checks are taking too long; retrying the connection…";

export function recoveringText(attempt: number): string {
  return `Recovering media connection (attempt ${attempt}/${MAX_ICE_RESTARTS})…`;
}

/** Whether ICE has a working route ("connected" or "completed"). */
export const isMediaConnected = iceIsConnected;

/** The recovery fields of a session record. */
export interface IceRecoveryState {
  iceRestartPending: boolean;
  iceRestartAttempts: number;
  /** The pending recovery timer's handle; null or undefined when none. */
  iceRecoveryTimer: unknown;
  iceRestartInFlight: boolean;
}

/** The part of an RTCPeerConnection a restart drives. */
export interface RestartablePeer {
  readonly iceConnectionState: RTCIceConnectionState;
  readonly signalingState: RTCSignalingState;
  createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit>;
  setLocalDescription(description?: RTCLocalSessionDescriptionInit): Promise<void>;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const windowTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ViewerIceRecoveryDeps {
  timers: Timers;
  /** Whether the session this recovery belongs to is still the panel's current one. */
  isCurrent(): boolean;
  /** The session's peer connection, or null before it exists. */
  peer(): RestartablePeer | null;
  /** Sends the peer signal "offer" with the session's requestId and this SDP. */
  sendOffer(sdp: string): Promise<void>;
  setStatusLine(text: string): void;
  showErrorNotice(text: string): void;
  /** Ends the session and tells the host (stopSession with notifyPeer). */
  stopSession(): void | Promise<void>;
}

export class ViewerIceRecovery {
  constructor(
    private readonly state: IceRecoveryState,
    private readonly deps: ViewerIceRecoveryDeps,
  ) {}

  /**
   * After the first offer went out: if ICE has not connected within 10 s,
   * restart it. Does nothing when connected or a recovery timer runs.
   */
  armNegotiationCheck(): void {
    const peer = this.deps.peer();
    if (!peer || isMediaConnected(peer.iceConnectionState) || this.hasTimer()) return;
    this.setTimer(NEGOTIATION_CHECK_MS, () => {
      if (!this.deps.isCurrent()) return;
      const state = this.deps.peer()?.iceConnectionState;
      if (state === "new" || state === "checking") {
        this.deps.setStatusLine(state === "new" ? NEGOTIATION_NOT_STARTED_TEXT : CHECKS_TOO_SLOW_TEXT);
        void this.restart();
      } else if (state === "disconnected" || state === "failed") {
        // While this check was pending, the recovery that such a state asks
        // for could not be scheduled (one timer at a time); without this,
        // a connection that failed early would never be retried.
        void this.restart();
      }
    });
  }

  /** One ICE restart, or the end of the session once the attempts are used up. */
  async restart(): Promise<void> {
    const { state, deps } = this;
    const peer = deps.peer();
    if (!deps.isCurrent() || !peer || state.iceRestartInFlight) return;
    if (isMediaConnected(peer.iceConnectionState)) return;

    if (state.iceRestartAttempts >= MAX_ICE_RESTARTS) {
      deps.setStatusLine(RECOVERY_FAILED_TEXT);
      void deps.stopSession();
      return;
    }
    state.iceRestartInFlight = true;
    state.iceRestartPending = true;
    state.iceRestartAttempts += 1;
    deps.setStatusLine(recoveringText(state.iceRestartAttempts));

    try {
      if (peer.signalingState === "have-local-offer") {
        // An earlier offer is still unanswered; the restart offer replaces it.
        await peer.setLocalDescription({ type: "rollback" });
      } else if (peer.signalingState !== "stable") {
        throw new Error(NOT_READY_FOR_RESTART_TEXT);
      }
      const offer = await peer.createOffer({ iceRestart: true });
      if (!deps.isCurrent()) return;
      await peer.setLocalDescription(offer);
      if (!offer.sdp) throw new Error(NO_RESTART_OFFER_TEXT);
      await deps.sendOffer(offer.sdp);
    } catch (error) {
      // The next attempt is left to the timer below; one failed attempt
      // does not end the session.
      if (deps.isCurrent()) deps.showErrorNotice(`Could not restart the media connection: ${errorText(error)}`);
    }

    state.iceRestartInFlight = false;
    if (!deps.isCurrent() || isMediaConnected(peer.iceConnectionState)) return;
    // A "disconnected" during the attempt may have set a shorter timer;
    // keep a single one, so the attempts stay 30 s apart and a stop can cancel it.
    this.cancelTimer();
    this.setTimer(RESTART_RETRY_MS, () => void this.restart());
  }

  private hasTimer(): boolean {
    return this.state.iceRecoveryTimer != null;
  }

  private setTimer(ms: number, fire: () => void): void {
    const handle = this.deps.timers.set(() => {
      // Forgotten first, so that what it runs may set the next one.
      if (this.state.iceRecoveryTimer === handle) this.state.iceRecoveryTimer = null;
      fire();
    }, ms);
    this.state.iceRecoveryTimer = handle;
  }

  private cancelTimer(): void {
    if (this.state.iceRecoveryTimer == null) return;
    this.deps.timers.clear(this.state.iceRecoveryTimer);
    this.state.iceRecoveryTimer = null;
  }
}

// --- what the session code reports ------------------------------------------

export interface IceRecoveryContext {
  isCurrent(session: RemoteSession): boolean;
  setStatusLine(text: string): void;
  stopSession(notifyPeer: boolean): Promise<void>;
  /** Viewer: the timer fired. */
  restartIce(session: RemoteSession): void;
}

/**
 * ICE of `session` reported "disconnected" or "failed" (or did not connect
 * after the host's answer). Host: waits for the viewer's recovery, then
 * ends the session; viewer: restarts ICE after `delayMs`. One recovery timer
 * at a time.
 */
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
      if (isMediaConnected(session.peer?.iceConnectionState)) return;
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

/** ICE of `session` is connected (again): no recovery runs, the next outage starts afresh. */
export function iceRecovered(session: IceRecoveryState): void {
  if (session.iceRecoveryTimer != null) clearTimeout(session.iceRecoveryTimer as ReturnType<typeof setTimeout>);
  session.iceRecoveryTimer = null;
  session.iceRestartPending = false;
  session.iceRestartAttempts = 0;
  session.iceRestartInFlight = false;
}
