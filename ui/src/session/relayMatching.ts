// Whether a relayed peer signal is ours to act on: it must name the running
// session's request (or the viewer's waiting request) and come from that
// session's peer. Anything else, even a well-formed signal from a trusted
// device, is ignored.

import { sameFingerprint, type PendingAccessRequest, type RemoteSession, type SessionRole } from "./remoteSession";
import type { RelayedMessage } from "../signaling/signalRouting";

/**
 * Whether a relayed message belongs to `session`: same request, sent by the
 * session's peer (letter case aside) and, when given, a session of `role`.
 * Anything else, even a well-formed signal from a trusted device, is not
 * ours to act on.
 */
export function matchesSession(
  session: RemoteSession | null,
  fromFingerprint: string,
  message: RelayedMessage,
  role?: SessionRole,
): session is RemoteSession {
  return (
    session !== null &&
    session.requestId === message.requestId &&
    sameFingerprint(session.fingerprint, fromFingerprint) &&
    (role === undefined || session.role === role)
  );
}

/**
 * Whether a relayed message answers the viewer's waiting access request:
 * same request, sent by the device it was sent to (kept lower-cased).
 */
export function matchesPendingRequest(
  request: PendingAccessRequest | null,
  fromFingerprint: string,
  message: RelayedMessage,
): boolean {
  return request !== null && request.requestId === message.requestId && request.fingerprint === fromFingerprint.toLowerCase();
}
