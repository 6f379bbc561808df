// What the session tests share around a RemoteSessionController: a panel
// context that records the notices and busy changes it was asked for, and
// the peer signals the code sent through the (fake) bridge.

import type { RemoteAccessContext } from "../session/remoteAccessContext";
import { fakeBridge } from "./fakeBridge";
import { SIGNAL_ENDPOINT, STUN, TURN } from "./fixtures";

export interface RecordingContext {
  context: RemoteAccessContext;
  notices: { status: string[]; error: string[] };
  busy: boolean[];
}

/**
 * A connected panel's context for the device `fingerprint` (the service
 * hands out TURN; new connections get TURN and STUN), recording what it is
 * asked to show.
 */
export function recordingContext(
  fingerprint: string,
  overrides: Partial<RemoteAccessContext> = {},
): RecordingContext {
  const notices = { status: [] as string[], error: [] as string[] };
  const busy: boolean[] = [];
  const context: RemoteAccessContext = {
    connectionInfo: { endpoint: SIGNAL_ENDPOINT, fingerprint, iceServers: [TURN] },
    iceServers: [TURN, STUN],
    busy: false,
    setBusy: (value) => busy.push(value),
    isStayingConnected: () => true,
    showStatusNotice: (text) => notices.status.push(text),
    showErrorNotice: (text) => notices.error.push(text),
    ...overrides,
  };
  return { context, notices, busy };
}

/** The peer signals sent so far, each with its target as `to`. */
export const sentSignals = (): Record<string, unknown>[] =>
  fakeBridge.callsOf("send_signaling_signal").map((call) => ({
    to: call.args.targetFingerprint,
    ...(call.args.message as Record<string, unknown>),
  }));

export const sentSignalsOf = (type: string) => sentSignals().filter((signal) => signal.type === type);
