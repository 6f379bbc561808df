// How a "signaling-message" payload reaches its handler: service errors go
// through the error table below, relayed peer signals by their type, and
// everything else (pairing messages, unknown types) is left to others.
// Whether a relayed signal belongs to the running session or the waiting
// request is the session's question (../session/relayMatching.ts).

import { isRecord } from "../shared/errorText";

/** A relayed peer signal as it arrived: only `type` has been looked at. */
export type RelayedMessage = Record<string, unknown> & { type: string };

export type SignalingMessage =
  | { kind: "error"; code: string }
  | { kind: "relay"; fromFingerprint: string; message: RelayedMessage }
  | { kind: "unverified"; fromFingerprint: string; requestId: string };

/**
 * The core's own word that an offer or answer came whose signature is not
 * the other computer's: the description was dropped, and the attempt it
 * belongs to cannot go on.
 */
export const UNVERIFIED_DESCRIPTION_TYPE = "session-description-unverified";

export const UNVERIFIED_DESCRIPTION_TEXT =
  "The other computer's connection details could not be verified, so the connection was ended. No picture or input was exchanged over them.";

/** The service error, relayed signal or dropped description in a payload, or null for anything else. */
export function readSignalingMessage(payload: unknown): SignalingMessage | null {
  if (!isRecord(payload)) return null;
  if (payload.type === "error") {
    return typeof payload.code === "string" ? { kind: "error", code: payload.code } : null;
  }
  if (payload.type === UNVERIFIED_DESCRIPTION_TYPE) {
    const { fromFingerprint, requestId } = payload;
    if (typeof fromFingerprint !== "string" || typeof requestId !== "string") return null;
    return { kind: "unverified", fromFingerprint, requestId };
  }
  if (payload.type !== "relay") return null;
  const { fromFingerprint, message } = payload;
  if (typeof fromFingerprint !== "string" || fromFingerprint === "") return null;
  if (!isRecord(message) || typeof message.type !== "string") return null;
  return { kind: "relay", fromFingerprint, message: message as RelayedMessage };
}

export interface SignalingErrorOutcome {
  /** The waiting access request (if any) is cancelled. */
  cancelRequest: boolean;
  variant: "status" | "error";
  text: string;
}

/**
 * What the page says about a service error. A waiting access request is
 * what the error most likely answers, so it is cancelled and the text says
 * what to do about that request; without one the error concerns a message
 * of a session or of nothing we track. A session is never ended here.
 */
export function signalingErrorOutcome(code: string, requestWaiting: boolean): SignalingErrorOutcome {
  const status = (text: string): SignalingErrorOutcome => ({
    cancelRequest: requestWaiting,
    variant: "status",
    text,
  });
  switch (code) {
    case "peer-unavailable":
      return requestWaiting
        ? status(
            "The request did not reach the other computer because it is not connected to the secure service. Reconnect that computer, then try again.",
          )
        : {
            cancelRequest: false,
            variant: "error",
            text: "The signaling service could not reach the other computer. Check that both apps are connected.",
          };
    case "rate-limited":
      return status("Too many signaling requests were sent. Wait a moment, then try again.");
    case "temporarily-unavailable":
      return status(
        "The signaling service could not deliver the request right now. Check both connections and try again.",
      );
    default:
      return requestWaiting
        ? status(
            `The signaling service rejected the request (${code}). Check both app connections and try again.`,
          )
        : {
            cancelRequest: false,
            variant: "error",
            text: `The signaling service rejected a message: ${code}.`,
          };
  }
}
