// The controller's own state behind the snapshot: the calls in flight, the
// requests it waits for, and what it holds until an answer names it.

import { isRecord, UNEXPECTED_ANSWER_TEXT } from "../shared/errorText";
import { EMPTY_NOTICE_TEXT } from "../shared/noticeText";
import { JoinApprovals } from "./joinApproval";
import type { PairingAction } from "./pairingFailures";
import type { DeviceIdentity, LocalCode, NoticeKind, WorkspaceDeps, WorkspaceSnapshot } from "./workspaceState";

export const NO_FAILURES: WorkspaceSnapshot["failures"] = { create: null, join: null };

export interface Run {
  alive: boolean;
  subscriptions: Promise<() => void>[];
}

export interface State
  extends Omit<WorkspaceSnapshot, "loading" | "verificationCode" | "joinConfirmed" | "joinApproved"> {
  identityLoading: boolean;
  createInFlight: boolean;
  joinInFlight: boolean;
  createRequest: string;
  joinRequest: string;
  autoCreateStarted: boolean;
  /**
   * The code being created was not asked for by the user (at start, after a
   * reconnect or an expiry, after a pairing used it): the code area shows it
   * arriving, and a notice would only push aside one that matters more.
   */
  quietCreate: boolean;
  /** Join requests the user cancelled: a late answer to them is not ours to act on. */
  cancelledJoins: Set<string>;
  earlyCodes: Map<string, LocalCode>;
  earlyErrors: Map<string, string>;
  /**
   * The numbers the core told, by request: the join's is shown while it
   * waits (and may overtake the join command's answer); the others are this
   * computer's own as code owner, for the dialog. A few are kept.
   */
  verifications: Map<string, string>;
  /** Identifiers complete_device_pairing was called for (and did not fail). */
  completed: Set<string>;
  /** Our joins, and their approvals held until the user confirmed the number. */
  approvals: JoinApprovals;
  statusEvents: number;
  /** "disconnected"/"error" events seen: answers from before one belong to a dead connection. */
  losses: number;
}

/**
 * What the parts of the workspace share: the state, the mount's Run and the
 * one way to report a change. PairingWorkspace implements it.
 */
export interface WorkspaceCore {
  readonly state: State;
  readonly deps: WorkspaceDeps;
  /** The current mount's Run, or null while unmounted. */
  currentRun(): Run | null;
  isCurrent(run: Run): boolean;
  retryWaitRunning(action: PairingAction): boolean;
  recordFailure(code: string, action: PairingAction): void;
  setText(kind: NoticeKind, text: string): void;
  /** After every change: timers follow the state, automatic create may start, the view is told. */
  changed(): void;
}

export function readIdentity(value: unknown): DeviceIdentity {
  if (!isRecord(value) || typeof value.displayName !== "string" || typeof value.fingerprint !== "string") {
    throw new Error(UNEXPECTED_ANSWER_TEXT);
  }
  return { displayName: value.displayName, fingerprint: value.fingerprint };
}

export function readRequestId(value: unknown): string {
  if (typeof value !== "string" || value === "") throw new Error(UNEXPECTED_ANSWER_TEXT);
  return value;
}

export function initialState(): State {
  return {
    identity: null,
    localCode: null,
    clock: Date.now(),
    codeInput: "",
    lastSubmittedCode: "",
    failures: NO_FAILURES,
    discardedText: "",
    statusText: EMPTY_NOTICE_TEXT,
    copyText: EMPTY_NOTICE_TEXT,
    errorText: EMPTY_NOTICE_TEXT,
    identityFailed: false,
    creating: false,
    joining: false,
    messagesReady: false,
    connected: false,
    identityLoading: false,
    createInFlight: false,
    joinInFlight: false,
    createRequest: "",
    joinRequest: "",
    autoCreateStarted: false,
    quietCreate: false,
    cancelledJoins: new Set(),
    earlyCodes: new Map(),
    earlyErrors: new Map(),
    verifications: new Map(),
    completed: new Set(),
    approvals: new JoinApprovals(),
    statusEvents: 0,
    losses: 0,
  };
}
