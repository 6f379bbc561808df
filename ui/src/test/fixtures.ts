// Values the page's tests share: request identifiers, device fingerprints,
// ICE servers and candidates, the pairing peer, the service's address.

export const RID = "0123456789abcdef0123456789abcdef";
export const RID2 = "fedcba9876543210fedcba9876543210";
/** The host's and the viewer's fingerprints in session tests. */
export const HOST = "ab".repeat(32);
export const VIEWER = "cd".repeat(32);

export const SIGNAL_ENDPOINT = "wss://signal.example.test/signal";
export const TURN = { urls: ["turn:relay.example.test:3478"], username: "1700000000:device", credential: "secret" };
export const STUN = { urls: ["stun:stun.example.test:3478"] };
export const CANDIDATE = {
  candidate: "candidate:1 1 udp 2122260223 192.0.2.10 54400 typ host",
  sdpMid: "0",
  sdpMLineIndex: 0,
};

/** The other computer in pairing tests. */
export const PAIRING_PEER = { displayName: "Office PC", publicKey: "ef".repeat(32), fingerprint: "12".repeat(32) };
