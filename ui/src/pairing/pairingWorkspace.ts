// The state behind ConnectionWorkspace: this computer's identity, its
// one-time code (kept by OwnCode, ownCode.ts), and the join request typed in
// from another computer's code.
//
// Pairing messages arrive as core events and may overtake the answer of the
// command that caused them (the core stores a request before sending it), so
// codes and errors for identifiers not yet known are held until the answer
// names them. Each mount gets its own Run; every continuation checks that its
// Run is current and that the connection was not lost while it waited.

import { isolate } from "../shared/bidi";
import { errorText, isRecord } from "../shared/errorText";
import { clearedText, withText } from "../shared/noticeText";
import { SnapshotStore } from "../shared/snapshotStore";
import { errorCodeOf, makeFailure, type PairingAction } from "./pairingFailures";
import { readVerification, readVerificationFailure } from "./verificationCode";
import { CODE_PATTERN, OwnCode } from "./ownCode";
import {
  initialState,
  NO_FAILURES,
  readIdentity,
  readRequestId,
  type Run,
  type State,
  type WorkspaceCore,
} from "./workspaceModel";
import { unlistenAll } from "../bridge/subscriptions";
import {
  codeShown,
  newCodeNeeded,
  retryWaiting,
  TEXT,
  type NoticeKind,
  type WorkspaceDeps,
  type WorkspaceSnapshot,
} from "./workspaceState";

const MAX_EARLY_ERRORS = 8;
const CLOCK_TICK_MS = 1_000;

// --- the controller ------------------------------------------------------

export class PairingWorkspace implements WorkspaceCore {
  readonly state: State = initialState();
  private readonly store = new SnapshotStore<WorkspaceSnapshot>(this.makeSnapshot());
  private run: Run | null = null;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private readonly ownCode = new OwnCode(this);

  constructor(readonly deps: WorkspaceDeps) {}

  readonly subscribe = this.store.subscribe;
  readonly getSnapshot = this.store.getSnapshot;

  // --- lifecycle ----------------------------------------------------------

  start(): void {
    const run: Run = { alive: true, subscriptions: [] };
    this.run = run;
    const s = this.state;
    // Calls of an earlier mount no longer count; this mount makes its own.
    s.identityLoading = s.createInFlight = s.joinInFlight = false;

    void this.loadIdentity();
    if (!this.deps.native) return;

    const messages = this.deps.listen("signaling-message", (payload: unknown) => {
      if (this.isCurrent(run)) this.onMessage(run, payload);
    });
    messages.then(
      () => {
        if (!this.isCurrent(run)) return;
        s.messagesReady = true;
        this.changed();
      },
      () => {
        // The panel reports a failed subscription; pairing just stays unavailable.
      },
    );
    const statuses = this.deps.listen("signaling-status", (payload: unknown) => {
      if (this.isCurrent(run)) this.onStatus(payload);
    });
    statuses.catch(() => {});
    run.subscriptions.push(messages, statuses);

    const statusEventsAtCall = s.statusEvents;
    this.deps.invoke("get_signaling_connection").then(
      (info) => {
        // A status event since the call is newer than this answer.
        if (!this.isCurrent(run) || s.statusEvents !== statusEventsAtCall) return;
        s.connected = isRecord(info);
        this.changed();
      },
      (error: unknown) => {
        if (!this.isCurrent(run)) return;
        this.setText("errorText", `Could not check the secure connection: ${errorText(error)}`);
      },
    );
  }

  stop(): void {
    const run = this.run;
    if (!run) return;
    run.alive = false;
    this.run = null;
    unlistenAll(run.subscriptions);
    if (this.clockTimer !== null) clearInterval(this.clockTimer);
    this.clockTimer = null;
    this.ownCode.stop();
    this.state.messagesReady = false;
  }

  // --- user actions -------------------------------------------------------

  loadIdentity = async (): Promise<void> => {
    const run = this.run;
    const s = this.state;
    if (!run || s.identityLoading) return;
    if (!this.deps.native) {
      this.setText("errorText", TEXT.identityOutsideShell);
      return;
    }
    s.errorText = withText(s.errorText, "");
    s.identityFailed = false;
    s.identityLoading = true;
    this.changed();
    try {
      const identity = readIdentity(await this.deps.invoke("get_device_identity"));
      if (this.isCurrent(run)) s.identity = identity;
    } catch (error) {
      if (this.isCurrent(run)) {
        s.errorText = withText(s.errorText, errorText(error));
        s.identityFailed = true;
      }
    } finally {
      if (this.isCurrent(run)) {
        s.identityLoading = false;
        this.changed();
      }
    }
  };

  setCodeInput = (raw: string): void => {
    this.state.codeInput = raw.replace(/\D/g, "").slice(0, 8);
    this.changed();
  };

  /** Asks for a code; `automatic` when the user did not ask (see quietCreate). */
  createCode = (automatic = false): Promise<void> => this.ownCode.create(automatic);

  submitJoin = async (): Promise<void> => {
    const run = this.run;
    const s = this.state;
    if (!run) return;
    if (!s.connected) {
      this.setText("statusText", TEXT.connectBeforeJoin);
      return;
    }
    if (this.retryWaitRunning("join") || newCodeNeeded(s)) return;
    // One join at a time, and only a whole code (the core would refuse anything else).
    if (s.joinInFlight || s.joining || !CODE_PATTERN.test(s.codeInput)) return;

    s.errorText = withText(s.errorText, "");
    s.statusText = withText(s.statusText, "");
    s.failures = { ...s.failures, join: null };
    s.lastSubmittedCode = s.codeInput;
    s.joinInFlight = true;
    this.changed();
    const lossesAtCall = s.losses;
    const stillCurrent = () => this.isCurrent(run) && s.losses === lossesAtCall;

    try {
      const requestId = readRequestId(
        await this.deps.invoke("request_device_pairing", { code: s.lastSubmittedCode }),
      );
      if (!stillCurrent()) return;
      s.codeInput = "";
      s.approvals.sent(requestId);
      const earlyError = s.earlyErrors.get(requestId);
      if (earlyError !== undefined) {
        s.earlyErrors.delete(requestId);
        s.approvals.end(requestId);
        s.codeInput = s.lastSubmittedCode;
        this.recordFailure(earlyError, "join");
      } else {
        // Even if approved already: it waits for the user's confirmation.
        s.joinRequest = requestId;
        s.joining = true;
        s.statusText = withText(s.statusText, TEXT.joinSent);
      }
      this.completeEarlyApprovals(run);
    } catch (error) {
      if (!stillCurrent()) return;
      s.codeInput = s.lastSubmittedCode;
      this.recordFailure(errorCodeOf(errorText(error)), "join");
      // The core withdrew the join it could not send: what came is the code owner's.
      this.completeEarlyApprovals(run);
    } finally {
      if (this.isCurrent(run)) {
        s.joinInFlight = false;
        this.changed();
      }
    }
  };

  /**
   * Stops waiting for the code owner. The service lets the request lapse by
   * itself; an approval that still comes is ignored here, so this computer
   * trusts no one it stopped waiting for.
   */
  cancelJoin = (): void => {
    const s = this.state;
    if (!s.joining || s.joinRequest === "") return;
    if (s.cancelledJoins.size >= MAX_EARLY_ERRORS) s.cancelledJoins.clear();
    s.cancelledJoins.add(s.joinRequest);
    s.approvals.end(s.joinRequest);
    s.joinRequest = "";
    s.joining = false;
    if (s.lastSubmittedCode !== "") s.codeInput = s.lastSubmittedCode;
    s.statusText = withText(s.statusText, TEXT.joinCancelled);
    this.changed();
  };

  /**
   * The user saw the same number on the other computer. A held approval
   * completes now; otherwise the approval completes when it comes.
   */
  confirmJoin = (): void => {
    const run = this.run;
    const s = this.state;
    const requestId = s.joinRequest;
    if (!run || !s.joining || requestId === "" || !s.verifications.has(requestId)) return;
    if (s.approvals.isConfirmed(requestId)) return;
    const displayName = s.approvals.confirm(requestId);
    if (displayName !== null) this.startCompletion(run, requestId, displayName);
    this.changed();
  };

  copyCode = (): Promise<void> => this.ownCode.copy();

  /** The on-dismiss of a notice raised by the text assignment `serial`. */
  clearText = (kind: NoticeKind, serial: number): void => {
    const next = clearedText(this.state[kind], serial);
    if (next === this.state[kind]) return;
    this.state[kind] = next;
    this.changed();
  };

  // --- events -------------------------------------------------------------

  private onStatus(payload: unknown): void {
    if (!isRecord(payload)) return;
    const s = this.state;
    const status = payload.status;
    s.statusEvents++;
    s.connected = status === "connected";
    if (status === "disconnected" || status === "error") {
      // The service forgets this connection's requests; so do we.
      s.losses++;
      s.createRequest = s.joinRequest = "";
      s.creating = s.joining = false;
      s.autoCreateStarted = false;
      s.failures = NO_FAILURES;
      s.lastSubmittedCode = "";
      s.earlyCodes.clear();
      s.earlyErrors.clear();
      s.verifications.clear();
      s.approvals.clear();
      s.localCode = null;
      // Said where the code was, not as a notice: the connection's own
      // notice tells what happens now (reconnecting), and this would push it aside.
      s.discardedText = status === "error" ? TEXT.lostError : TEXT.lostDisconnected;
    }
    this.changed();
  }

  private onMessage(run: Run, payload: unknown): void {
    if (!isRecord(payload) || typeof payload.requestId !== "string" || payload.requestId === "") {
      return;
    }
    const requestId = payload.requestId;
    switch (payload.type) {
      case "pairing-code":
        this.ownCode.onPairingCode(requestId, payload);
        break;
      case "pairing-error":
        this.onPairingError(requestId, payload);
        break;
      case "pairing-result":
        this.onPairingResult(run, requestId, payload);
        break;
      case "pairing-verification": {
        // Kept even before the join's own answer names it: the number can
        // overtake the command's result.
        const told = readVerification(payload);
        if (!told) return;
        if (this.state.verifications.size >= MAX_EARLY_ERRORS) this.state.verifications.clear();
        this.state.verifications.set(told.requestId, told.code);
        break;
      }
      case "pairing-verification-failed":
        this.onVerificationFailed(requestId, payload);
        break;
      default:
        return;
    }
    this.changed();
  }

  private onPairingError(requestId: string, payload: Record<string, unknown>): void {
    const s = this.state;
    const code =
      typeof payload.code === "string" && payload.code !== "" ? payload.code : "temporarily-unavailable";
    if (s.cancelledJoins.delete(requestId)) return;
    if (requestId === s.createRequest) {
      s.createRequest = "";
      s.creating = false;
      this.recordFailure(code, "create");
    } else if (requestId === s.joinRequest) {
      s.approvals.end(requestId);
      s.joinRequest = "";
      s.joining = false;
      if (s.lastSubmittedCode !== "") s.codeInput = s.lastSubmittedCode;
      this.recordFailure(code, "join");
    } else {
      if (s.earlyErrors.size >= MAX_EARLY_ERRORS) s.earlyErrors.clear();
      s.earlyErrors.set(requestId, code);
    }
  }

  private onPairingResult(run: Run, requestId: string, payload: Record<string, unknown>): void {
    const s = this.state;
    const { status, peer } = payload;
    if (s.cancelledJoins.has(requestId)) {
      // The user stopped waiting for this one; whatever the owner did, it ends here.
      s.cancelledJoins.delete(requestId);
      return;
    }
    if (requestId !== s.joinRequest && status !== "approved") return;

    if (status === "approved") {
      // Both sides complete: the code owner who approved it, and the joiner
      // once its user confirmed the number.
      if (!isRecord(peer) || typeof peer.displayName !== "string" || s.completed.has(requestId)) {
        return;
      }
      const displayName = peer.displayName;
      if (s.approvals.isOwn(requestId)) {
        if (requestId === s.joinRequest && s.approvals.approved(requestId, displayName)) {
          this.startCompletion(run, requestId, displayName);
        }
      } else if (s.joinInFlight) {
        s.approvals.holdEarly(requestId, displayName);
      } else {
        this.startCompletion(run, requestId, displayName);
      }
      return;
    }

    s.approvals.end(requestId);
    s.joinRequest = "";
    s.joining = false;
    if (status === "expired" && s.lastSubmittedCode !== "") s.codeInput = s.lastSubmittedCode;
    s.statusText = withText(s.statusText, status === "rejected" ? TEXT.rejected : TEXT.expired);
  }

  /** The core ended our join itself: the service named someone other than the verified owner. */
  private onVerificationFailed(requestId: string, payload: Record<string, unknown>): void {
    const s = this.state;
    const failed = readVerificationFailure(payload);
    if (!failed || requestId !== s.joinRequest) return;
    s.approvals.end(requestId);
    s.joinRequest = "";
    s.joining = false;
    if (s.lastSubmittedCode !== "") s.codeInput = s.lastSubmittedCode;
    s.errorText = withText(s.errorText, failed.message);
  }

  private startCompletion(run: Run, requestId: string, displayName: string): void {
    this.state.completed.add(requestId);
    void this.completePairing(run, requestId, displayName);
  }

  /** Approvals that waited for the join command's answer and were not for that join. */
  private completeEarlyApprovals(run: Run): void {
    for (const [requestId, displayName] of this.state.approvals.takeEarly()) {
      if (!this.state.completed.has(requestId)) this.startCompletion(run, requestId, displayName);
    }
  }

  private async completePairing(run: Run, requestId: string, displayName: string): Promise<void> {
    const s = this.state;
    try {
      await this.deps.invoke("complete_device_pairing", { requestId });
      if (!this.isCurrent(run)) return;
      s.failures = { ...s.failures, join: null };
      if (requestId === s.joinRequest) {
        s.joinRequest = "";
        s.joining = false;
      } else if (s.localCode !== null) {
        // We own the code that was used: it is spent, so show a fresh one
        // instead of a code and countdown that no longer work.
        s.localCode = null;
        s.autoCreateStarted = false;
      }
      s.statusText = withText(
        s.statusText,
        `Paired with ${isolate(displayName)}. Both devices now trust one another.`,
      );
    } catch (error) {
      if (!this.isCurrent(run)) return;
      // A repeated result may try again.
      s.completed.delete(requestId);
      s.joining = false;
      s.errorText = withText(
        s.errorText,
        `Pairing was approved, but local trust could not be saved: ${errorText(error)}`,
      );
    }
    this.changed();
  }

  // --- internals ----------------------------------------------------------

  currentRun(): Run | null {
    return this.run;
  }

  isCurrent(run: Run): boolean {
    return run.alive && this.run === run;
  }

  retryWaitRunning(action: PairingAction): boolean {
    return retryWaiting({ failures: this.state.failures, clock: Date.now() }, action);
  }

  recordFailure(code: string, action: PairingAction): void {
    const s = this.state;
    s.failures = { ...s.failures, [action]: makeFailure(code, action, Date.now()) };
    s.statusText = withText(s.statusText, "");
    // The failure's own panel says what went wrong for as long as it stands;
    // an error notice of the same words would outlive it (and came back as a
    // stray toast once the failure was cleared).
    s.errorText = withText(s.errorText, "");
  }

  setText(kind: NoticeKind, text: string): void {
    this.state[kind] = withText(this.state[kind], text);
    this.changed();
  }

  /** After every change: timers follow the state, automatic create may start, the view is told. */
  changed(): void {
    const s = this.state;
    s.clock = Date.now();
    this.ownCode.syncExpiryTimer();
    this.syncClock();
    this.ownCode.maybeCreateAutomatically();
    this.store.set(this.makeSnapshot());
  }

  private syncClock(): void {
    const s = this.state;
    const needed =
      this.run !== null && (codeShown(s) || retryWaiting(s, "create") || retryWaiting(s, "join"));
    if (needed && this.clockTimer === null) {
      this.clockTimer = setInterval(() => this.changed(), CLOCK_TICK_MS);
    } else if (!needed && this.clockTimer !== null) {
      clearInterval(this.clockTimer);
      this.clockTimer = null;
    }
  }

  private makeSnapshot(): WorkspaceSnapshot {
    const s = this.state;
    return {
      identity: s.identity,
      localCode: s.localCode,
      clock: s.clock,
      codeInput: s.codeInput,
      lastSubmittedCode: s.lastSubmittedCode,
      failures: s.failures,
      discardedText: s.discardedText,
      statusText: s.statusText,
      copyText: s.copyText,
      errorText: s.errorText,
      loading: s.identityLoading || s.createInFlight || s.joinInFlight,
      identityFailed: s.identityFailed,
      creating: s.creating,
      joining: s.joining,
      verificationCode: (s.joining && s.verifications.get(s.joinRequest)) || "",
      joinConfirmed: s.joining && s.approvals.isConfirmed(s.joinRequest),
      joinApproved: s.joining && s.approvals.isHeld(s.joinRequest),
      messagesReady: s.messagesReady,
      connected: s.connected,
    };
  }
}
