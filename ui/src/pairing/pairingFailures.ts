// What a failed pairing step tells the user, and how long it makes them wait.

export type PairingAction = "create" | "join";

export interface PairingFailure {
  /** The service's error code, or a failed command's whole error text. */
  code: string;
  action: PairingAction;
  /** Until when (ms) the buttons stay disabled; null when the user may retry at once. */
  retryAt: number | null;
  /** The entered code is wrong: retrying needs a different one. */
  requiresNewCode: boolean;
}

/** The service refused because it is busy or limiting us: retrying sooner only fails again. */
export const RETRY_WAIT_MS = 60_000;
const BUSY_CODES = new Set(["pairing-unavailable", "rate-limited", "temporarily-unavailable"]);
const WRONG_CODE_CODES = new Set(["invalid-or-expired-code", "invalid-code"]);

const TEXTS: Record<string, string> = {
  "rate-limited": "Too many pairing attempts were made recently. Please wait 60 seconds before trying again.",
  "temporarily-unavailable": "The pairing service is temporarily busy. Please wait one minute, then retry.",
  "invalid-or-expired-code":
    "This pairing code is invalid or expired. Ask the other computer to refresh its code, then enter the new 8-digit code.",
  "invalid-code": "Enter the current 8-digit pairing code shown on the other computer.",
  "peer-unavailable":
    "The computer that owns this code is not connected. Ask it to reconnect and create a fresh pairing code.",
  "duplicate-request":
    "A pairing request is already active for this computer. Wait for it to finish or expire before trying again.",
  "pairing-expired":
    "This pairing request expired before it was approved. Ask the other computer for a fresh code.",
  "pairing-not-pending":
    "This pairing request is no longer active. Ask the other computer for a fresh code.",
};

/**
 * The codes a failed command's error text is searched for, in this order:
 * "invalid-or-expired-code" must be tried before "invalid-code".
 */
const KNOWN_CODES = [
  "pairing-unavailable",
  "rate-limited",
  "temporarily-unavailable",
  "invalid-or-expired-code",
  "invalid-code",
  "peer-unavailable",
  "duplicate-request",
  "pairing-expired",
  "pairing-not-pending",
] as const;

export function failureText(code: string, action: PairingAction): string {
  if (code === "pairing-unavailable") {
    return action === "create"
      ? "The service could not issue a pairing code. A pairing request may already be pending or the service may be full. Wait one minute, then refresh the code."
      : "The pairing service could not accept this request. Check that the code owner is connected, wait one minute, then try again.";
  }
  return (
    TEXTS[code] ??
    `Pairing could not be completed (${code}). Check the other computer's connection and try again.`
  );
}

/** The error code inside a failed command's text, or the whole text. */
export function errorCodeOf(text: string): string {
  return KNOWN_CODES.find((code) => text.includes(code)) ?? text;
}

export function makeFailure(code: string, action: PairingAction, now: number): PairingFailure {
  return {
    code,
    action,
    retryAt: BUSY_CODES.has(code) ? now + RETRY_WAIT_MS : null,
    requiresNewCode: WRONG_CODE_CODES.has(code),
  };
}
