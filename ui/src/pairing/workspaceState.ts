// What ConnectionWorkspace shows: the workspace's snapshot, its fixed texts
// and the values derived from it (countdowns, retry waits). The controller
// that keeps the snapshot is in pairingWorkspace.ts (this computer's own code in
// ownCode.ts).

import type { NoticeText } from "../shared/noticeText";
import type { PairingAction, PairingFailure } from "./pairingFailures";

export interface DeviceIdentity {
  displayName: string;
  fingerprint: string;
}

export interface LocalCode {
  requestId: string;
  code: string;
  /** Unix seconds. */
  expiresAt: number;
}

export interface WorkspaceSnapshot {
  identity: DeviceIdentity | null;
  localCode: LocalCode | null;
  /** Current time (ms); refreshed every second while a countdown runs. */
  clock: number;
  codeInput: string;
  lastSubmittedCode: string;
  /** The last failure of each action; each has its own retry wait. */
  failures: Failures;
  /** Said in the code area after the connection dropped and took the code with it. */
  discardedText: string;
  statusText: NoticeText;
  copyText: NoticeText;
  errorText: NoticeText;
  /** The identity, a create call or a join call is in progress. */
  loading: boolean;
  /** The last attempt to load the identity failed (keeps "Retry device details" offered). */
  identityFailed: boolean;
  /** A code was asked for and has not arrived. */
  creating: boolean;
  /** This computer's join request waits for the code owner's approval. */
  joining: boolean;
  /** The six digits to compare with the code owner's, while joining; "" until known. */
  verificationCode: string;
  /** The user confirmed that the other computer shows the same number. */
  joinConfirmed: boolean;
  /** The code owner approved; the pairing waits for the user's confirmation. */
  joinApproved: boolean;
  messagesReady: boolean;
  connected: boolean;
}

export interface Failures {
  create: PairingFailure | null;
  join: PairingFailure | null;
}


export type NoticeKind = "statusText" | "copyText" | "errorText";

export interface WorkspaceDeps {
  native: boolean;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  writeClipboard(text: string): Promise<void>;
}

export const CODE_LIFETIME_SECONDS = 300;
export const NEAR_EXPIRY_SECONDS = 60;

export const TEXT = {
  identityOutsideShell: "Device identity is available only in the Corvane app.",
  pairingOutsideShell: "Secure device pairing is available only in the Corvane app.",
  connectBeforeCreate: "Connect to the secure service before creating a pairing code.",
  connectBeforeJoin: "Connect to the secure service before requesting pairing.",
  creating: "Creating a one-time code…",
  shareCode: "Share this one-time code with the other computer.",
  invalidCode: "The signaling service returned an invalid pairing code response.",
  codeExpired: "Your pairing code expired. A new code is being requested.",
  joinSent: "Pairing request sent. Waiting for the code owner to approve.",
  copied: "Pairing code copied. Share it only with the intended person.",
  rejected: "The other computer rejected pairing. No device was trusted.",
  expired: "Pairing request expired. No device was trusted. Ask the other computer for a fresh code.",
  lostError: "The secure service reported an error; any unused code was discarded.",
  lostDisconnected: "Disconnected from signaling; any unused code was discarded.",
  joinCancelled: "Pairing request cancelled. This computer trusts no new device.",
} as const;

// --- derived values, shared with the component --------------------------

export function unixSecond(ms: number): number {
  return Math.floor(ms / 1000);
}

export function codeShown(s: Pick<WorkspaceSnapshot, "localCode" | "clock">): boolean {
  return s.localCode !== null && s.localCode.expiresAt > unixSecond(s.clock);
}

export function codeSecondsLeft(expiresAt: number, clock: number): number {
  return Math.max(0, Math.ceil((expiresAt * 1000 - clock) / 1000));
}

/**
 * Whether the failed `action` still makes the user wait. The two waits are
 * independent: a busy service refusing a join says nothing about this
 * computer's own code, and the other way round.
 */
export function retryWaiting(s: Pick<WorkspaceSnapshot, "failures" | "clock">, action: PairingAction): boolean {
  const retryAt = s.failures[action]?.retryAt;
  return retryAt != null && retryAt > s.clock;
}

export function retrySecondsLeft(s: Pick<WorkspaceSnapshot, "failures" | "clock">, action: PairingAction): number {
  const retryAt = s.failures[action]?.retryAt;
  return retryAt == null ? 0 : Math.max(0, Math.ceil((retryAt - s.clock) / 1000));
}

export function newCodeNeeded(
  s: Pick<WorkspaceSnapshot, "failures" | "codeInput" | "lastSubmittedCode">,
): boolean {
  return s.failures.join?.requiresNewCode === true && s.codeInput === s.lastSubmittedCode;
}

/** mm:ss */
export function formatCountdown(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}
