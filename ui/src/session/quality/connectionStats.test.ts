import { describe, expect, it } from "vitest";
import { stats, statsReport, type StatsEntry } from "../../test/fakeWebRtc";
import { computeConnectionStats, type StatsInput, type StatsSample } from "./connectionStats";
import { VIDEO_QUALITY_LADDER } from "./videoQuality";
import { RID } from "../../test/fixtures";

const PEER = {} as RTCPeerConnection;
const OTHER_PEER = {} as RTCPeerConnection;

function compute(entries: StatsEntry[], overrides: Partial<StatsInput> = {}) {
  return computeConnectionStats({
    report: statsReport(...entries),
    direction: "send",
    peer: PEER,
    requestId: RID,
    connectionState: "connected",
    iceGatheringState: "complete",
    previous: null,
    now: 10_000,
    step: VIDEO_QUALITY_LADDER[0]!,
    ...overrides,
  });
}

const previous = (fields: Partial<StatsSample> = {}): StatsSample => ({
  peer: PEER,
  requestId: RID,
  bytes: 1_000_000,
  frames: 300,
  time: 8_000,
  ...fields,
});

describe("rates", () => {
  const sending = [stats.outboundVideo({ bytesSent: 1_250_000, framesSent: 360 })];

  it("are the differences since the previous sample of the same connection", () => {
    const { stats: result, sample } = compute(sending, { previous: previous() });
    expect(result.bitrateKbps).toBe(1000); // 250 000 bytes in 2 s
    expect(result.frameRate).toBe(30);
    expect(sample).toEqual({ peer: PEER, requestId: RID, bytes: 1_250_000, frames: 360, time: 10_000 });
  });

  it("use the receiver's bytes and decoded frames on the viewer", () => {
    const { stats: result } = compute(
      [stats.inboundVideo({ bytesReceived: 1_500_000, framesDecoded: 330, framesReceived: 999 })],
      { direction: "receive", step: null, previous: previous() },
    );
    expect(result.bitrateKbps).toBe(2000);
    expect(result.frameRate).toBe(15);
  });

  it.each([
    ["no previous sample", null],
    ["another connection", previous({ peer: OTHER_PEER })],
    ["another request", previous({ requestId: RID.toUpperCase() })],
    ["no time passed", previous({ time: 10_000 })],
    ["bytes went down", previous({ bytes: 2_000_000 })],
    ["frames went down", previous({ frames: 400 })],
  ])("are none after %s, and this sample becomes the previous one", (_name, last) => {
    const { stats: result, sample } = compute(sending, { previous: last });
    expect(result.bitrateKbps).toBeNull();
    expect(result.frameRate).toBeNull();
    expect(sample?.bytes).toBe(1_250_000);
  });

  it("come back on the sample after a counter went down", () => {
    const restarted = compute([stats.outboundVideo({ bytesSent: 50_000, framesSent: 6 })], {
      previous: previous(),
    });
    const next = compute([stats.outboundVideo({ bytesSent: 300_000, framesSent: 66 })], {
      previous: restarted.sample,
      now: 12_000,
    });
    expect(next.stats.bitrateKbps).toBe(1000);
    expect(next.stats.frameRate).toBe(30);
  });

  it.each([
    ["an audio entry only", [stats.outboundVideo({ kind: "audio", bytesSent: 9, framesSent: 9 })]],
    ["a remote entry only", [stats.outboundVideo({ isRemote: true, bytesSent: 9, framesSent: 9 })]],
    ["no frame count", [stats.outboundVideo({ bytesSent: 9 })]],
    ["the receiving entry on the host", [stats.inboundVideo({ bytesReceived: 9, framesDecoded: 9 })]],
  ])("are not computed, nor the sample kept, with %s", (_name, entries) => {
    const { stats: result, sample } = compute(entries, { previous: previous() });
    expect(result.bitrateKbps).toBeNull();
    expect(sample).toBeNull();
  });

  it("take the video entry by mediaType when kind is missing", () => {
    const entry = stats.outboundVideo({ bytesSent: 1_250_000, framesSent: 360 });
    delete entry.kind;
    entry.mediaType = "video";
    expect(compute([entry], { previous: previous() }).stats.bitrateKbps).toBe(1000);
  });
});

describe("packet loss", () => {
  it.each([
    ["the host from the remote report", "send", [stats.remoteInboundVideo({ fractionLost: 0.05 })], 5],
    ["the host, never below 0", "send", [stats.remoteInboundVideo({ fractionLost: -0.01 })], 0],
    ["the host without a remote report", "send", [], null],
    ["the viewer over the whole session", "receive", [stats.inboundVideo({ packetsLost: 5, packetsReceived: 95 })], 5],
    ["the viewer, lost count below 0", "receive", [stats.inboundVideo({ packetsLost: -3, packetsReceived: 95 })], 0],
    ["the viewer before any packet", "receive", [stats.inboundVideo({ packetsLost: 0, packetsReceived: 0 })], 0],
    ["the viewer without a received count", "receive", [stats.inboundVideo({ packetsLost: 5 })], null],
  ] as const)("for %s", (_name, direction, entries, expected) => {
    const result = compute([...entries], { direction }).stats;
    expect(result.packetLossPercent === null ? null : Number(result.packetLossPercent.toFixed(6))).toBe(expected);
  });
});

describe("the selected pair", () => {
  const local = stats.local({ candidateType: "host", protocol: "udp" });
  const relay = stats.local({ candidateType: "relay", protocol: "udp", relayProtocol: "tls" });
  const remote = stats.remote({ candidateType: "srflx" });
  const pairWith = (localEntry: StatsEntry, fields: Record<string, unknown> = {}) =>
    stats.pair({ localCandidateId: localEntry.id, remoteCandidateId: remote.id, ...fields });

  it("is the one a transport names, before a pair marked selected", () => {
    const named = pairWith(relay, { state: "succeeded", currentRoundTripTime: 0.08 });
    const marked = pairWith(local, { selected: true, currentRoundTripTime: 0.02 });
    const result = compute([local, relay, remote, marked, named, stats.transport({ selectedCandidatePairId: named.id })]).stats;
    expect(result.mediaPath).toBe("TURN relay (TLS)");
    expect(result.roundTripMs).toBe(80);
  });

  it.each([
    ["marked selected", { selected: true }],
    ["nominated and succeeded", { nominated: true, state: "succeeded" }],
  ])("without a transport, is the first pair %s", (_name, fields) => {
    const result = compute([local, remote, pairWith(local, { state: "in-progress" }), pairWith(local, fields)]).stats;
    expect(result.mediaPath).toBe("Direct (UDP)");
  });

  it("gives no media path while only checks run", () => {
    const result = compute([local, remote, pairWith(local, { nominated: true, state: "in-progress" })]).stats;
    expect(result.mediaPath).toBeNull();
  });

  it("is a relay when the remote side is, with no protocol when the local candidate names none", () => {
    const bare = stats.local({});
    const relayedRemote = stats.remote({ candidateType: "relay" });
    const pair = stats.pair({ selected: true, localCandidateId: bare.id, remoteCandidateId: relayedRemote.id });
    expect(compute([bare, relayedRemote, pair]).stats.mediaPath).toBe("TURN relay");
  });

  it("gives the round trip from the remote report when the pair has none", () => {
    const result = compute([
      stats.remoteInboundVideo({ roundTripTime: 0.25 }),
      pairWith(local, { selected: true }),
    ]).stats;
    expect(result.roundTripMs).toBe(250);
  });
});

describe("ICE details", () => {
  it("count candidate types in order of first appearance", () => {
    const result = compute([
      stats.local({ candidateType: "host" }),
      stats.local({ candidateType: "srflx" }),
      stats.local({ candidateType: "host" }),
      stats.local({}),
    ]).stats;
    expect(result.localCandidateSummary).toBe("host: 2, srflx: 1, unknown: 1");
    expect(result.remoteCandidateSummary).toBe("none received");
  });

  it("describe the pair being checked, with dashes for missing counts", () => {
    const result = compute([
      stats.pair({ state: "waiting", requestsSent: 1 }),
      stats.pair({ state: "in-progress", requestsSent: 5 }),
    ]).stats;
    expect(result.candidatePairSummary).toBe("in-progress; checks sent 5, responses —");
    expect(result.iceRequestsSent).toBe(5);
    expect(result.iceResponsesReceived).toBeNull();
  });

  it("say when there is no pair yet", () => {
    const result = compute([stats.pair({ state: "waiting" })]).stats;
    expect(result.candidatePairSummary).toBe("no candidate pair yet");
    expect(result.iceRequestsSent).toBeNull();
  });
});

it("gives the host's caps of its current step and none to the viewer", () => {
  const host = compute([], { step: VIDEO_QUALITY_LADDER[5]! }).stats;
  expect([host.bitrateCapKbps, host.frameRateCap, host.resolutionScale, host.direction]).toEqual([500, 15, 2, "send"]);
  const viewer = compute([], { direction: "receive", step: null }).stats;
  expect([viewer.bitrateCapKbps, viewer.frameRateCap, viewer.resolutionScale, viewer.direction]).toEqual([
    null,
    null,
    null,
    "receive",
  ]);
});
