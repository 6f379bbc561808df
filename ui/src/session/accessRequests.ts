// The viewer's access request while it waits: the one request on its way to
// the core (by target) or waiting for the host's decision, the time limit on
// that wait, and the requests this viewer gave up, so that a host's late
// approval of one can be declined. Kept by RemoteSessionController.

import type { PeerSignal } from "../signaling/peerSignals";
import type { PendingAccessRequest } from "./remoteSession";
import type { SessionView } from "./sessionView";
import { matchesPendingRequest } from "./relayMatching";
import type { RelayedMessage } from "../signaling/signalRouting";

export const REQUEST_TIMED_OUT_TEXT =
  "The other computer did not answer the access request within 60 seconds. Check that it is on and connected, then try again.";
export const REQUEST_CANCELLED_TEXT = "The access request was cancelled.";

/** How long the viewer waits for the host's decision before it gives the request up. */
export const ACCESS_REQUEST_TIMEOUT_MS = 60_000;
/** Given-up requests remembered, so that a late approval of one can be declined. */
const REMEMBERED_ABANDONED_REQUESTS = 8;

export interface AccessRequestHost {
  updateView(change: Partial<SessionView>): void;
  showStatusNotice(text: string): void;
  /** The waiting request is gone (decided, cancelled, timed out or lost). */
  requestEnded(): void;
  sendPeerSignal(targetFingerprint: string, message: PeerSignal): Promise<void>;
}

export class AccessRequests {
  private pending: PendingAccessRequest | null = null;
  private pendingTimer: ReturnType<typeof setTimeout> | null = null;
  /** Requests this viewer cancelled or gave up on, newest last. */
  private abandoned: PendingAccessRequest[] = [];
  private inFlight = "";

  constructor(private readonly host: AccessRequestHost) {}

  pendingRequest(): PendingAccessRequest | null {
    return this.pending;
  }

  setPendingRequest(request: PendingAccessRequest | null): void {
    if (this.pendingTimer !== null) clearTimeout(this.pendingTimer);
    this.pendingTimer = null;
    if (this.pending !== null && this.pending !== request) this.host.requestEnded();
    this.pending = request;
    // A host that never answers (it is gone, or too old to refuse) must not
    // leave the connect buttons disabled for good.
    if (request) {
      this.pendingTimer = setTimeout(() => {
        this.pendingTimer = null;
        if (this.pending !== request) return;
        this.abandon(request);
        this.host.showStatusNotice(REQUEST_TIMED_OUT_TEXT);
      }, ACCESS_REQUEST_TIMEOUT_MS);
    }
    this.host.updateView({ pendingRequest: request });
  }

  inFlightTarget(): string {
    return this.inFlight;
  }

  setInFlightTarget(target: string): void {
    this.inFlight = target;
    this.host.updateView({ inFlightTarget: target });
  }

  /** Whether a request is on its way or waiting for the decision. */
  waiting(): boolean {
    return this.pending !== null || this.inFlight !== "";
  }

  /** Forgets the request on its way and the waiting one (the connection is gone, or the service refused it). */
  cancelWaiting(): void {
    this.setPendingRequest(null);
    this.setInFlightTarget("");
  }

  /** "Cancel request": the viewer stops waiting for the host's decision. */
  cancelByUser(): void {
    const request = this.pending;
    if (!request) return;
    this.abandon(request);
    this.host.showStatusNotice(REQUEST_CANCELLED_TEXT);
  }

  /** Gives `request` up; an approval that still comes for it is declined (see declineLateApproval). */
  abandon(request: PendingAccessRequest): void {
    this.abandoned.push(request);
    if (this.abandoned.length > REMEMBERED_ABANDONED_REQUESTS) this.abandoned.shift();
    if (this.pending === request) this.setPendingRequest(null);
  }

  /**
   * The host approved a request this viewer had already given up: the host
   * now captures its screen for an offer that will never come. Telling it
   * the session is over lets it stop at once.
   */
  declineLateApproval(from: string, message: RelayedMessage): void {
    const index = this.abandoned.findIndex((request) => matchesPendingRequest(request, from, message));
    if (index < 0 || message.approved !== true) return;
    const [request] = this.abandoned.splice(index, 1);
    this.host.sendPeerSignal(from, { type: "session-stop", requestId: request!.requestId }).catch(() => {});
  }
}
