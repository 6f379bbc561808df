// The host's first two steps of a view request: answering a viewer's
// "access-request" with a challenge the core signs, and passing the
// viewer's signature back to the core. The core alone decides whether the
// request is authentic; when it is, it raises "incoming-screen-request"
// and ScreenRequestDialog takes over.

import { isolate } from "../../shared/bidi";
import { deviceName } from "../../shared/deviceNames";
import { UNEXPECTED_ANSWER_TEXT, isRecord } from "../../shared/errorText";
import type { SessionRuntime } from "../sessionRuntime";
import type { RelayedMessage } from "../signalRouting";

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
  await runtime.sendPeerSignal(fromFingerprint, {
    type: "challenge",
    requestId: message.requestId as string,
    challenge: offer.signedMessage,
  });
  runtime.showStatusNotice(challengeSentText(fromFingerprint));
}

/** Relayed "authentication": the core verifies the viewer's signature. */
export async function authenticateRequest(
  runtime: SessionRuntime,
  fromFingerprint: string,
  message: RelayedMessage,
): Promise<void> {
  await runtime.invoke("authenticate_screen_request", {
    fingerprint: fromFingerprint,
    requestId: message.requestId,
    signature: message.signature,
  });
  runtime.showStatusNotice(AWAITING_APPROVAL_TEXT);
}
