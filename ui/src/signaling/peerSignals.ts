// The signals the page sends to the other computer through the core's relay
// (send_signaling_signal). The core checks each one against its variant and
// refuses any extra member, so every message here carries exactly its own
// members, `type` first.

export type PeerSignal =
  | { type: "challenge"; requestId: string; challenge: string }
  | { type: "authentication"; requestId: string; signature: string }
  | { type: "decision"; requestId: string; approved: boolean }
  | { type: "offer"; requestId: string; sdp: string }
  | { type: "answer"; requestId: string; sdp: string }
  | { type: "ice-candidate"; requestId: string; candidate: string }
  | { type: "session-stop"; requestId: string };

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Relays `message` to `targetFingerprint`; rejects with the core's error text. */
export async function sendPeerSignal(
  invoke: Invoke,
  targetFingerprint: string,
  message: PeerSignal,
): Promise<void> {
  await invoke("send_signaling_signal", { targetFingerprint, message });
}
