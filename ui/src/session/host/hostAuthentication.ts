// The host's first two steps of a view request: answering a viewer's
// "access-request" with a challenge the core signs, and passing the
// viewer's signature back to the core. The core alone decides whether the
// request is authentic; when it is, it raises "incoming-screen-request"
// and ScreenRequestDialog takes over.

import { isolate } from "../../shared/bidi";
import { deviceName } from "../../shared/deviceNames";
import { UNEXPECTED_ANSWER_TEXT, isRecord } from "../../shared/errorText";
import { sameFingerprint } from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";
import type { RelayedMessage } from "../../signaling/signalRouting";

export const CHALLENGE_MISMATCH_TEXT = "Host challenge did not match the incoming request.";
export const AWAITING_APPROVAL_TEXT = "Authenticated request is waiting for host approval.";

/** Names the requester as the user knows it, when it is a trusted computer on the list. */
export function challengeSentText(fingerprint: string): string {
  const name = deviceName(fingerprint);
  return `Verified challenge sent to ${name === null ? fingerprint : isolate(name)}.`;
}

/** Relayed "access-request": a one-time challenge for this viewer and request, relayed back. */
export async function answerAccessRequest(
  runtime: SessionRuntime,
  fromFingerprint: string,
  message: RelayedMessage,
): Promise<void> {
  const offer = await runtime.invoke("begin_screen_request_authentication", {
    fingerprint: fromFingerprint,
    requestId: message.requestId,
  });
  if (!isRecord(offer) || typeof offer.signedMessage !== "string") throw new Error(UNEXPECTED_ANSWER_TEXT);
  if (offer.requestId !== message.requestId) throw new Error(CHALLENGE_MISMATCH_TEXT);
  runtime.challengedViewer = { fingerprint: fromFingerprint, requestId: message.requestId as string };
  await runtime.sendPeerSignal(fromFingerprint, {
    type: "challenge",
    requestId: message.requestId as string,
    challenge: offer.signedMessage,
  });
  runtime.showStatusNotice(challengeSentText(fromFingerprint));
}

/**
 * Relayed "authentication": the core verifies the viewer's signature. Only
 * the challenged viewer's answer for the challenged request is passed on;
 * anyone else's is dropped here, so no device can use up the challenge of
 * a request that is not its own.
 */
export async function authenticateRequest(
  runtime: SessionRuntime,
  fromFingerprint: string,
  message: RelayedMessage,
): Promise<void> {
  const challenged = runtime.challengedViewer;
  if (
    challenged === null ||
    challenged.requestId !== message.requestId ||
    !sameFingerprint(challenged.fingerprint, fromFingerprint)
  ) {
    return;
  }
  runtime.challengedViewer = null;
  await runtime.invoke("authenticate_screen_request", {
    fingerprint: fromFingerprint,
    requestId: message.requestId,
    signature: message.signature,
  });
  runtime.showStatusNotice(AWAITING_APPROVAL_TEXT);
}

/** The identifier form the relay accepts: 32 hexadecimal digits. */
const REQUEST_ID_PATTERN = /^[0-9a-fA-F]{32}$/;

/** At most this many refusals go out per window, however many requests arrive. */
export const MAX_REFUSALS_PER_WINDOW = 5;
export const REFUSAL_WINDOW_MS = 10_000;
/** Requests already refused, remembered so a repeated one is not answered twice. */
const REMEMBERED_REFUSALS = 64;

/**
 * Tells a viewer that this computer cannot take its request (busy with
 * another one, the viewer not trusted, its proof refused), so its page
 * does not wait for an answer that never comes. Only the viewer's own
 * request identifier is answered, each at most once, and the number of
 * refusals per window is bounded: a device that floods us with requests
 * gets a few answers, not a flood of them. Sending is best effort; the
 * core refuses to relay to a device it does not trust, and that is fine.
 */
export class RequestRefusals {
  private readonly refused: string[] = [];
  private windowStart = Number.NEGATIVE_INFINITY;
  private sentInWindow = 0;

  constructor(private readonly now: () => number) {}

  refuse(runtime: Pick<SessionRuntime, "sendPeerSignal">, fromFingerprint: string, message: RelayedMessage): void {
    const { requestId } = message;
    if (typeof requestId !== "string" || !REQUEST_ID_PATTERN.test(requestId)) return;
    const key = `${fromFingerprint.toLowerCase()} ${requestId}`;
    if (this.refused.includes(key)) return;
    const now = this.now();
    if (now - this.windowStart >= REFUSAL_WINDOW_MS) {
      this.windowStart = now;
      this.sentInWindow = 0;
    }
    if (this.sentInWindow >= MAX_REFUSALS_PER_WINDOW) return;
    this.sentInWindow += 1;
    this.refused.push(key);
    if (this.refused.length > REMEMBERED_REFUSALS) this.refused.shift();
    runtime.sendPeerSignal(fromFingerprint, { type: "decision", requestId, approved: false }).catch(() => {});
  }
}
