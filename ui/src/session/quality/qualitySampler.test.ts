import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePeerConnection, FakeRtpSender, hostReport, stats, statsReport } from "../../test/fakeWebRtc";
import { createRemoteSession, type RemoteSession } from "../remoteSession";
import type { ConnectionStats } from "./connectionStats";
import { QualitySampler } from "./qualitySampler";
import { RID } from "../../test/fixtures";


interface Shown {
  stats: ConnectionStats | null;
  error: string;
  adaptation: string;
}

let session: RemoteSession | null;
let peer: FakePeerConnection;
let sender: FakeRtpSender;
let shown: Shown;
let sampler: QualitySampler;
let clock: number;

function hostSession(): RemoteSession {
  const record = createRemoteSession({
    requestId: RID,
    fingerprint: "ab".repeat(32),
    displayName: "Studio PC",
    role: "host",
    iceServers: [],
  });
  record.peer = peer as unknown as RTCPeerConnection;
  record.videoSender = sender as unknown as RTCRtpSender;
  return record;
}

let started = false;

/** Runs the next sample to its end: the first at start, then one per interval. */
async function sample(): Promise<void> {
  if (!started) {
    started = true;
    sampler.start();
    await vi.advanceTimersByTimeAsync(0);
  } else {
    await vi.advanceTimersByTimeAsync(2_000);
  }
}

/** Lets every sample that is waiting finish. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  peer = new FakePeerConnection({});
  peer.connectionState = "connected";
  sender = new FakeRtpSender(null);
  session = hostSession();
  shown = { stats: null, error: "", adaptation: "" };
  clock = 0;
  started = false;
  sampler = new QualitySampler({
    currentSession: () => session,
    now: () => clock,
    showStats: (value) => (shown.stats = value),
    showStatsError: (text) => (shown.error = text),
    showAdaptationText: (text) => (shown.adaptation = text),
  });
});
afterEach(() => {
  sampler.stop();
  vi.useRealTimers();
});

describe("sampling", () => {
  it("samples at once and then every 2 s, and stops with stop()", async () => {
    const getStats = vi.spyOn(peer, "getStats");
    sampler.start();
    await settle();
    expect(getStats).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(getStats).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(getStats).toHaveBeenCalledTimes(2);
    expect(shown.stats?.direction).toBe("send");

    sampler.stop();
    expect(shown).toEqual({ stats: null, error: "", adaptation: "" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(getStats).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["no session", () => (session = null)],
    ["no peer connection yet", () => (session!.peer = null)],
    ["a closed connection", () => (peer.connectionState = "closed")],
  ])("skips with %s", async (_name, arrange) => {
    arrange();
    const getStats = vi.spyOn(peer, "getStats");
    sampler.start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(getStats).not.toHaveBeenCalled();
    expect(shown.stats).toBeNull();
  });

  it("skips a tick while the previous read still runs, instead of queueing it", async () => {
    let answer: (report: Map<string, unknown>) => void = () => {};
    const getStats = vi.spyOn(peer, "getStats").mockImplementation(
      () => new Promise((resolve) => (answer = resolve)),
    );
    sampler.start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(getStats).toHaveBeenCalledTimes(1);
    answer(statsReport());
    await settle();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(getStats).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["the session ended", () => (session = null)],
    ["the session changed", () => (session = hostSession())],
    ["the connection was replaced", () => (session!.peer = new FakePeerConnection({}) as unknown as RTCPeerConnection)],
    ["sampling stopped", () => sampler.stop()],
  ])("drops a report when %s while it was read", async (_name, change) => {
    let answer: (report: Map<string, unknown>) => void = () => {};
    vi.spyOn(peer, "getStats").mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    sampler.start();
    await settle();
    change();
    answer(hostReport(20, 900));
    await settle();
    expect(shown.stats).toBeNull();
    expect(sender.written).toHaveLength(0);
  });

  it("shows a failed read and keeps the last snapshot; the next sample tries again", async () => {
    sampler.start();
    await settle();
    const last = shown.stats;
    expect(last).not.toBeNull();
    peer.failures.getStats = new Error("peer connection is closing");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(shown.error).toBe("Connection stats unavailable: peer connection is closing");
    expect(shown.stats).toBe(last);
    delete peer.failures.getStats;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(shown.error).toBe("");
  });

  it("computes rates from consecutive samples of the clock it is given", async () => {
    let bytes = 0;
    peer.stats = async () => statsReport(stats.outboundVideo({ bytesSent: bytes, framesSent: bytes / 1000 }));
    sampler.start();
    await settle();
    expect(shown.stats?.bitrateKbps).toBeNull();
    bytes = 500_000;
    clock = 2_000;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(shown.stats?.bitrateKbps).toBe(2000);
    expect(shown.stats?.frameRate).toBe(250);
  });
});

describe("adaptation through samples", () => {
  it("steps down on congestion, updates the shown caps, and comes back after three healthy samples", async () => {
    peer.stats = async () => hostReport(8, 50);
    await sample();
    expect(session!.videoBitrateTier).toBe(1);
    expect(sender.encoding()).toEqual({ maxBitrate: 1_800_000, maxFramerate: 30, scaleResolutionDownBy: 1 });
    expect(shown.stats?.bitrateCapKbps).toBe(1800);

    peer.stats = async () => hostReport(0.5, 40);
    await sample();
    await sample();
    expect(session!.videoBitrateTier).toBe(1);
    await sample();
    expect(session!.videoBitrateTier).toBe(0);
    expect(shown.stats?.bitrateCapKbps).toBe(2500);
    expect(sender.written).toHaveLength(2);
  });

  it("stops adapting for the session after a failed write, and says so", async () => {
    sender.setParametersFailure = new Error("InvalidModificationError");
    peer.stats = async () => hostReport(10, 50);
    await sample();
    expect(session!.bitrateAdaptationUnavailable).toBe(true);
    expect(session!.videoBitrateTier).toBe(0);
    expect(shown.adaptation).toBe("Automatic bitrate adjustment stopped: InvalidModificationError");

    sender.setParametersFailure = undefined;
    await sample();
    await sample();
    expect(sender.written).toHaveLength(0);
    expect(shown.stats?.packetLossPercent).toBeCloseTo(10);
  });

  it.each([
    ["the viewer", (s: RemoteSession) => Object.assign(s, { role: "viewer" })],
    ["a host before its sender exists", (s: RemoteSession) => (s.videoSender = null)],
    ["a host whose adaptation is off", (s: RemoteSession) => (s.bitrateAdaptationUnavailable = true)],
  ])("does not adapt for %s", async (_name, arrange) => {
    arrange(session!);
    peer.stats = async () => hostReport(50, 900);
    await sample();
    expect(sender.written).toHaveLength(0);
    expect(session!.videoBitrateTier).toBe(0);
  });
});
