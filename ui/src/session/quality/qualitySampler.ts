// Samples the session's peer connection every 2 s while a session is shown:
// the statistics for the quality block and, on the host, the adaptation of
// the video sender. At most one sample runs at a time; a slow read or a
// parameter write makes the next tick skip, not queue. Whatever a sample
// learns is dropped if the sampling stopped, or the session or its peer
// connection changed, while it waited.

import { errorText } from "../../shared/errorText";
import type { RemoteSession } from "../remoteSession";
import { computeConnectionStats, type ConnectionStats, type StatsSample } from "./connectionStats";
import {
  SAMPLING_INTERVAL_MS,
  adaptationTarget,
  applyVideoQualityStep,
  qualityStep,
} from "./videoQuality";

export interface SamplerHost {
  currentSession(): RemoteSession | null;
  /** Monotonic milliseconds. */
  now(): number;
  showStats(stats: ConnectionStats | null): void;
  showStatsError(text: string): void;
  showAdaptationText(text: string): void;
}

export class QualitySampler {
  /** Increases with every start and stop, so a late sample knows it is stale. */
  private generation = 0;
  private active = false;
  private interval: ReturnType<typeof setInterval> | null = null;
  /** The generation whose sample is running, or null. */
  private running: number | null = null;
  private previous: StatsSample | null = null;
  private latest: ConnectionStats | null = null;

  constructor(private readonly host: SamplerHost) {}

  /** Samples at once and then every interval, until stop(). */
  start(): void {
    if (this.active) return;
    this.active = true;
    this.generation++;
    void this.sample();
    this.interval = setInterval(() => void this.sample(), SAMPLING_INTERVAL_MS);
  }

  /** Stops sampling and forgets everything it showed. */
  stop(): void {
    if (!this.active) return;
    this.active = false;
    this.generation++;
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
    this.previous = null;
    this.latest = null;
    this.host.showStats(null);
    this.host.showStatsError("");
    this.host.showAdaptationText("");
  }

  private async sample(): Promise<void> {
    const generation = this.generation;
    if (!this.active || this.running === generation) return;
    const session = this.host.currentSession();
    const peer = session?.peer;
    if (!session || !peer || peer.connectionState === "closed") return;

    const stillSampling = () =>
      this.generation === generation &&
      this.host.currentSession() === session &&
      session.peer === peer;

    this.running = generation;
    try {
      const report = await peer.getStats();
      if (!stillSampling()) return;
      const hosting = session.role === "host";
      const { stats, sample } = computeConnectionStats({
        report,
        direction: hosting ? "send" : "receive",
        peer,
        requestId: session.requestId,
        connectionState: peer.connectionState,
        iceGatheringState: peer.iceGatheringState,
        previous: this.previous,
        now: this.host.now(),
        step: hosting ? qualityStep(session.videoBitrateTier) : null,
      });
      if (sample) this.previous = sample;
      this.latest = stats;
      this.host.showStats(stats);
      this.host.showStatsError("");
      if (hosting && session.videoSender && !session.bitrateAdaptationUnavailable) {
        await this.adapt(session, peer, session.videoSender, stats, stillSampling);
      }
    } catch (error) {
      if (stillSampling()) this.host.showStatsError(`Connection stats unavailable: ${errorText(error)}`);
    } finally {
      if (this.running === generation) this.running = null;
    }
  }

  private async adapt(
    session: RemoteSession,
    peer: RTCPeerConnection,
    sender: RTCRtpSender,
    stats: ConnectionStats,
    stillSampling: () => boolean,
  ): Promise<void> {
    const { tier, healthySamples } = adaptationTarget(
      { tier: session.videoBitrateTier, healthySamples: session.healthyNetworkSamples },
      stats.packetLossPercent,
      stats.roundTripMs,
    );
    session.healthyNetworkSamples = healthySamples;
    if (tier === session.videoBitrateTier) return;
    const step = qualityStep(tier);
    try {
      await applyVideoQualityStep(sender, step);
    } catch (error) {
      // The video keeps flowing with the last step that worked; trying again
      // every two seconds would only repeat the failure.
      session.bitrateAdaptationUnavailable = true;
      session.healthyNetworkSamples = 0;
      if (stillSampling()) {
        this.host.showAdaptationText(`Automatic bitrate adjustment stopped: ${errorText(error)}`);
      }
      return;
    }
    if (!stillSampling() || session.peer !== peer) return;
    session.videoBitrateTier = tier;
    if (this.latest === stats) {
      this.latest = {
        ...stats,
        bitrateCapKbps: step.bitrateBps / 1000,
        frameRateCap: step.frameRate,
        resolutionScale: step.resolutionScale,
      };
      this.host.showStats(this.latest);
    }
    this.host.showAdaptationText("");
  }
}
