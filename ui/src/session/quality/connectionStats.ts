// Turns one WebRTC statistics report into what the quality block shows and
// what the host's adaptation decides on. Which entries a report holds
// differs between browsers and over the life of a connection, so every
// value may be missing; a missing value is shown as such, never guessed.

import { isRecord } from "../../shared/errorText";
import type { VideoQualityStep } from "./videoQuality";

export type StatsDirection = "send" | "receive";

export interface ConnectionStats {
  /** Video kilobits per second since the previous sample. */
  bitrateKbps: number | null;
  /** Host only: the current step's caps. */
  bitrateCapKbps: number | null;
  frameRateCap: number | null;
  resolutionScale: number | null;
  /** Frames per second since the previous sample (sent on the host, decoded on the viewer). */
  frameRate: number | null;
  packetLossPercent: number | null;
  roundTripMs: number | null;
  /** "Direct (UDP)", "TURN relay (TLS)" and the like, once a pair is selected. */
  mediaPath: string | null;
  direction: StatsDirection;
  connectionState: RTCPeerConnectionState;
  iceGatheringState: RTCIceGatheringState;
  localCandidateSummary: string;
  remoteCandidateSummary: string;
  candidatePairSummary: string;
  iceRequestsSent: number | null;
  iceResponsesReceived: number | null;
}

/** The counters of the last sample, from which the next one computes rates. */
export interface StatsSample {
  peer: RTCPeerConnection;
  requestId: string;
  bytes: number;
  frames: number;
  /** Monotonic milliseconds. */
  time: number;
}

export interface StatsInput {
  report: { values(): Iterable<unknown> };
  direction: StatsDirection;
  peer: RTCPeerConnection;
  requestId: string;
  connectionState: RTCPeerConnectionState;
  iceGatheringState: RTCIceGatheringState;
  previous: StatsSample | null;
  now: number;
  /** Host: the sender's current step; viewer: null. */
  step: VideoQualityStep | null;
}

export interface StatsResult {
  stats: ConnectionStats;
  /** The sample to keep for the next rates, or null to keep the previous one. */
  sample: StatsSample | null;
}

type Entry = Record<string, unknown>;

function numberOf(entry: Entry | undefined, key: string): number | null {
  const value = entry?.[key];
  return typeof value === "number" ? value : null;
}

function textOf(entry: Entry | undefined, key: string): string | null {
  const value = entry?.[key];
  return typeof value === "string" && value !== "" ? value : null;
}

function isVideo(entry: Entry): boolean {
  return (entry.kind ?? entry.mediaType) === "video";
}

function candidateSummary(candidates: Iterable<Entry>): string {
  const counts = new Map<string, number>();
  for (const candidate of candidates) {
    const type = textOf(candidate, "candidateType") ?? "unknown";
    counts.set(type, (counts.get(type) ?? 0) + 1);
  }
  if (counts.size === 0) return "none received";
  return [...counts].map(([type, count]) => `${type}: ${count}`).join(", ");
}

function mediaPathOf(local: Entry | undefined, remote: Entry | undefined): string {
  const relayed = local?.candidateType === "relay" || remote?.candidateType === "relay";
  const protocol = relayed ? textOf(local, "relayProtocol") : textOf(local, "protocol");
  const suffix = protocol ? ` (${protocol.toUpperCase()})` : "";
  return (relayed ? "TURN relay" : "Direct") + suffix;
}

export function computeConnectionStats(input: StatsInput): StatsResult {
  const rtp: Entry[] = [];
  const pairs = new Map<string, Entry>();
  const transports: Entry[] = [];
  const localCandidates = new Map<string, Entry>();
  const remoteCandidates = new Map<string, Entry>();
  for (const value of input.report.values()) {
    if (!isRecord(value)) continue;
    const id = typeof value.id === "string" ? value.id : "";
    switch (value.type) {
      case "inbound-rtp":
      case "outbound-rtp":
      case "remote-inbound-rtp":
        rtp.push(value);
        break;
      case "candidate-pair":
        pairs.set(id, value);
        break;
      case "transport":
        transports.push(value);
        break;
      case "local-candidate":
        localCandidates.set(id, value);
        break;
      case "remote-candidate":
        remoteCandidates.set(id, value);
        break;
    }
  }

  const sending = input.direction === "send";
  const main = rtp.find(
    (entry) =>
      entry.type === (sending ? "outbound-rtp" : "inbound-rtp") && isVideo(entry) && entry.isRemote !== true,
  );
  const remoteReport = rtp.find((entry) => entry.type === "remote-inbound-rtp" && isVideo(entry));

  const selectingTransport = transports.find((transport) => textOf(transport, "selectedCandidatePairId"));
  const selectedPair = selectingTransport
    ? pairs.get(selectingTransport.selectedCandidatePairId as string)
    : [...pairs.values()].find(
        (pair) => pair.selected === true || (pair.nominated === true && pair.state === "succeeded"),
      );

  const pairRoundTrip = numberOf(selectedPair, "currentRoundTripTime");
  const reportRoundTrip = numberOf(remoteReport, "roundTripTime");
  const roundTripMs =
    pairRoundTrip !== null ? pairRoundTrip * 1000 : reportRoundTrip !== null ? reportRoundTrip * 1000 : null;

  const checkPair =
    selectedPair ??
    [...pairs.values()].find((pair) => pair.state === "in-progress" || pair.state === "checking");
  const requestsSent = numberOf(checkPair, "requestsSent");
  const responsesReceived = numberOf(checkPair, "responsesReceived");
  const candidatePairSummary = checkPair
    ? `${textOf(checkPair, "state") ?? "unknown"}; checks sent ${requestsSent ?? "—"}, responses ${responsesReceived ?? "—"}`
    : "no candidate pair yet";

  const mediaPath = selectedPair
    ? mediaPathOf(
        localCandidates.get(selectedPair.localCandidateId as string),
        remoteCandidates.get(selectedPair.remoteCandidateId as string),
      )
    : null;

  const bytes = numberOf(main, sending ? "bytesSent" : "bytesReceived");
  const frames = numberOf(main, sending ? "framesSent" : "framesDecoded");
  const { previous, now } = input;
  let bitrateKbps: number | null = null;
  let frameRate: number | null = null;
  let sample: StatsSample | null = null;
  if (main && bytes !== null && frames !== null) {
    // Rates only between two samples of the same connection and request, and
    // only while the counters grow: a restarted sender starts again from 0.
    if (
      previous &&
      previous.peer === input.peer &&
      previous.requestId === input.requestId &&
      now > previous.time &&
      bytes >= previous.bytes &&
      frames >= previous.frames
    ) {
      const seconds = (now - previous.time) / 1000;
      bitrateKbps = ((bytes - previous.bytes) * 8) / seconds / 1000;
      frameRate = (frames - previous.frames) / seconds;
    }
    sample = { peer: input.peer, requestId: input.requestId, bytes, frames, time: now };
  }

  let packetLossPercent: number | null = null;
  if (sending) {
    const fractionLost = numberOf(remoteReport, "fractionLost");
    if (fractionLost !== null) packetLossPercent = Math.max(0, fractionLost * 100);
  } else {
    const lostCount = numberOf(main, "packetsLost");
    const received = numberOf(main, "packetsReceived");
    if (lostCount !== null && received !== null) {
      // Over the whole session: the receiver's counters are cumulative.
      const lost = Math.max(0, lostCount);
      const total = lost + received;
      packetLossPercent = total === 0 ? 0 : (lost / total) * 100;
    }
  }

  const { step } = input;
  return {
    stats: {
      bitrateKbps,
      bitrateCapKbps: step ? step.bitrateBps / 1000 : null,
      frameRateCap: step ? step.frameRate : null,
      resolutionScale: step ? step.resolutionScale : null,
      frameRate,
      packetLossPercent,
      roundTripMs,
      mediaPath,
      direction: input.direction,
      connectionState: input.connectionState,
      iceGatheringState: input.iceGatheringState,
      localCandidateSummary: candidateSummary(localCandidates.values()),
      remoteCandidateSummary: candidateSummary(remoteCandidates.values()),
      candidatePairSummary,
      iceRequestsSent: requestsSent,
      iceResponsesReceived: responsesReceived,
    },
    sample,
  };
}
