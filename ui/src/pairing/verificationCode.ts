// The six-digit number both computers show during a pairing. Each core works
// it out from both keys and both one-time nonces and hands it to its page in
// a "pairing-verification" message; a key the service swapped in on either
// side makes the two numbers differ, which only the people can see.

import { isRecord } from "../shared/errorText";

const DIGITS = /^[0-9]{6}$/;

/** "482913" → "482 913": two groups, easier to read aloud and compare. */
export function groupedVerificationCode(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

/** The request and its six digits from a "pairing-verification" message. */
export function readVerification(payload: unknown): { requestId: string; code: string } | null {
  if (!isRecord(payload) || payload.type !== "pairing-verification") return null;
  const { requestId, verificationCode } = payload;
  if (typeof requestId !== "string" || requestId === "") return null;
  if (typeof verificationCode !== "string" || !DIGITS.test(verificationCode)) return null;
  return { requestId, code: verificationCode };
}

/** Why the core ended a request itself, from a "pairing-verification-failed" message. */
export function readVerificationFailure(payload: unknown): { requestId: string; message: string } | null {
  if (!isRecord(payload) || payload.type !== "pairing-verification-failed") return null;
  const { requestId, message } = payload;
  if (typeof requestId !== "string" || requestId === "" || typeof message !== "string") return null;
  return { requestId, message };
}
