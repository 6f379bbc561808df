import { describe, expect, it } from "vitest";
import { errorCodeOf, failureText, makeFailure } from "./pairingFailures";

describe("errorCodeOf", () => {
  it.each([
    ["signaling connection failed: rate-limited", "rate-limited"],
    // Both codes occur; the table's order decides.
    ["invalid-code after invalid-or-expired-code", "invalid-or-expired-code"],
    ["peer-unavailable, then pairing-unavailable", "pairing-unavailable"],
    ["signaling connection failed: not connected", "signaling connection failed: not connected"],
  ])("%s -> %s", (text, code) => {
    expect(errorCodeOf(text)).toBe(code);
  });
});

describe("failures", () => {
  it.each([
    ["pairing-unavailable", "create", true, false, "The service could not issue a pairing code."],
    ["pairing-unavailable", "join", true, false, "The pairing service could not accept this request."],
    ["rate-limited", "join", true, false, "Please wait 60 seconds before trying again."],
    ["temporarily-unavailable", "create", true, false, "The pairing service is temporarily busy."],
    ["invalid-or-expired-code", "join", false, true, "This pairing code is invalid or expired."],
    ["invalid-code", "join", false, true, "Enter the current 8-digit pairing code"],
    ["peer-unavailable", "join", false, false, "The computer that owns this code is not connected."],
    ["duplicate-request", "join", false, false, "A pairing request is already active"],
    ["pairing-expired", "join", false, false, "This pairing request expired before it was approved."],
    ["pairing-not-pending", "join", false, false, "This pairing request is no longer active."],
    ["gremlins", "create", false, false,
      "Pairing could not be completed (gremlins). Check the other computer's connection and try again."],
  ] as const)("%s (%s): wait %s, new code %s", (code, action, waits, newCode, text) => {
    const failure = makeFailure(code, action, 1_000);
    expect(failure).toEqual({
      code,
      action,
      retryAt: waits ? 61_000 : null,
      requiresNewCode: newCode,
    });
    expect(failureText(code, action)).toContain(text);
  });
});
