import { describe, expect, it } from "vitest";
import { FakePeerConnection } from "../test/fakeWebRtc";
import { acceptRemoteCandidate, flushPendingCandidates } from "./iceCandidates";
import { createRemoteSession } from "./remoteSession";

const CANDIDATE = { candidate: "candidate:1 1 udp 2122260223 192.0.2.10 54400 typ host", sdpMid: "0" };

function session(peer: "none" | "no remote description" | "ready", restartPending = false) {
  const record = createRemoteSession({
    requestId: "0123456789abcdef0123456789abcdef",
    fingerprint: "ab".repeat(32),
    displayName: "remote host",
    role: "viewer",
    iceServers: [],
  });
  const fake = new FakePeerConnection({});
  if (peer !== "none") record.peer = fake as unknown as RTCPeerConnection;
  if (peer === "ready") fake.remoteDescription = { type: "answer", sdp: "v=0" };
  record.iceRestartPending = restartPending;
  return { record, fake };
}

describe("a remote candidate", () => {
  it.each([
    ["without a connection", "none", false, "queued"],
    ["before the remote description", "no remote description", false, "queued"],
    ["while an ICE restart waits for its answer", "ready", true, "queued"],
    ["once the connection can take it", "ready", false, "added"],
  ] as const)("%s is %s", async (_name, peer, restartPending, outcome) => {
    const { record, fake } = session(peer, restartPending);
    await acceptRemoteCandidate(record, CANDIDATE);
    expect(record.pendingCandidates).toEqual(outcome === "queued" ? [CANDIDATE] : []);
    expect(fake.addedCandidates).toEqual(outcome === "added" ? [CANDIDATE] : []);
  });
});

describe("flushing the queue", () => {
  it("keeps the queue while there is no remote description", async () => {
    const { record, fake } = session("no remote description");
    record.pendingCandidates.push(CANDIDATE);
    await flushPendingCandidates(record);
    expect(record.pendingCandidates).toHaveLength(1);
    expect(fake.addedCandidates).toEqual([]);
  });

  it("empties the queue first, so candidates arriving meanwhile are not added twice", async () => {
    const { record, fake } = session("ready");
    const queued = [1, 2, 3].map((i) => ({ ...CANDIDATE, sdpMLineIndex: i }));
    record.pendingCandidates.push(...queued);
    const flushing = flushPendingCandidates(record);
    expect(record.pendingCandidates).toEqual([]);
    await flushing;
    expect(fake.addedCandidates).toEqual(queued);
  });
});
