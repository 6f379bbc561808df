// ICE candidates in both directions. Ours go out as the JSON text of the
// candidate's standard form; the peer's are added to the connection, or
// queued while the connection cannot take them yet (no remote description,
// or an ICE restart waiting for its answer).

import { isRecord } from "../shared/errorText";
import type { RemoteSession } from "./remoteSession";
import { characterCount } from "./text";

/** A peer that floods us before the offer is applied is refused beyond this. */
export const MAX_PENDING_CANDIDATES = 256;
/** The relay refuses longer candidates; anything longer is not a real one. */
export const MAX_CANDIDATE_LENGTH = 2048;

export const INVALID_CANDIDATE_TEXT = "Received an invalid ICE candidate.";
export const TOO_MANY_CANDIDATES_TEXT = "Too many ICE candidates are pending for this session.";

/** The text sent in an "ice-candidate" signal for a local candidate. */
export function candidateSignalText(candidate: RTCIceCandidate): string {
  return JSON.stringify(candidate.toJSON());
}

/**
 * Reads the `candidate` text of a relayed "ice-candidate". Throws the JSON
 * parser's error for text that is not JSON, and INVALID_CANDIDATE_TEXT when
 * the record's own `candidate` is not a text of acceptable length.
 */
export function parseRemoteCandidate(text: unknown): RTCIceCandidateInit {
  if (typeof text !== "string") throw new Error(INVALID_CANDIDATE_TEXT);
  const parsed: unknown = JSON.parse(text);
  if (
    !isRecord(parsed) ||
    typeof parsed.candidate !== "string" ||
    characterCount(parsed.candidate) > MAX_CANDIDATE_LENGTH
  ) {
    throw new Error(INVALID_CANDIDATE_TEXT);
  }
  return parsed as RTCIceCandidateInit;
}

/** Adds the peer's candidate now if the connection can take it, else queues it. */
export async function acceptRemoteCandidate(
  session: RemoteSession,
  candidate: RTCIceCandidateInit,
): Promise<void> {
  const { peer } = session;
  if (peer && peer.remoteDescription && !session.iceRestartPending) {
    await peer.addIceCandidate(candidate);
    return;
  }
  if (session.pendingCandidates.length >= MAX_PENDING_CANDIDATES) {
    throw new Error(TOO_MANY_CANDIDATES_TEXT);
  }
  session.pendingCandidates.push(candidate);
}

/**
 * Adds the queued candidates in arrival order, once a remote description is
 * in place. The queue is emptied first, so candidates that arrive while
 * these are being added go straight to the connection.
 */
export async function flushPendingCandidates(session: RemoteSession): Promise<void> {
  const { peer } = session;
  if (!peer || !peer.remoteDescription) return;
  const queued = session.pendingCandidates;
  session.pendingCandidates = [];
  for (const candidate of queued) {
    await peer.addIceCandidate(candidate);
  }
}
