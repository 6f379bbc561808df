// The host's video quality ladder and the rule that moves along it.
//
// Screen content degrades badly when packets are lost, so the host backs off
// one step as soon as a sample shows congestion, and comes back only after a
// run of healthy samples: backing off fast and recovering slowly keeps a
// shaky network from oscillating between steps every two seconds.

export interface VideoQualityStep {
  /** The sender's maxBitrate, bits per second. */
  readonly bitrateBps: number;
  /** The sender's maxFramerate, frames per second. */
  readonly frameRate: number;
  /** The sender's scaleResolutionDownBy. */
  readonly resolutionScale: number;
}

/** Index 0 is the best quality; the host starts every session there. */
export const VIDEO_QUALITY_LADDER: readonly VideoQualityStep[] = [
  { bitrateBps: 2_500_000, frameRate: 30, resolutionScale: 1 },
  { bitrateBps: 1_800_000, frameRate: 30, resolutionScale: 1 },
  { bitrateBps: 1_200_000, frameRate: 30, resolutionScale: 1.5 },
  { bitrateBps: 900_000, frameRate: 30, resolutionScale: 2 },
  { bitrateBps: 700_000, frameRate: 24, resolutionScale: 2 },
  { bitrateBps: 500_000, frameRate: 15, resolutionScale: 2 },
  { bitrateBps: 300_000, frameRate: 10, resolutionScale: 2 },
];

export const LOWEST_QUALITY_TIER = VIDEO_QUALITY_LADDER.length - 1;

export const SAMPLING_INTERVAL_MS = 2_000;
export const CONGESTED_LOSS_PERCENT = 5;
export const CONGESTED_ROUND_TRIP_MS = 500;
export const HEALTHY_LOSS_PERCENT = 1;
export const HEALTHY_ROUND_TRIP_MS = 200;
export const HEALTHY_SAMPLES_TO_STEP_UP = 3;

export const NO_ENCODING_TEXT = "The video sender has no configurable encoding.";

export function qualityStep(tier: number): VideoQualityStep {
  return VIDEO_QUALITY_LADDER[Math.min(Math.max(tier, 0), LOWEST_QUALITY_TIER)]!;
}

/**
 * Caps `sender` at `step`. Writes the parameters only when a value differs,
 * so that answering a repeated offer (an ICE restart) changes nothing.
 */
export async function applyVideoQualityStep(
  sender: RTCRtpSender,
  step: VideoQualityStep,
): Promise<void> {
  const parameters = sender.getParameters();
  const encoding = parameters.encodings?.[0];
  if (!encoding) throw new Error(NO_ENCODING_TEXT);
  if (
    encoding.maxBitrate === step.bitrateBps &&
    encoding.maxFramerate === step.frameRate &&
    encoding.scaleResolutionDownBy === step.resolutionScale
  ) {
    return;
  }
  encoding.maxBitrate = step.bitrateBps;
  encoding.maxFramerate = step.frameRate;
  encoding.scaleResolutionDownBy = step.resolutionScale;
  await sender.setParameters(parameters);
}

export interface AdaptationState {
  /** The current step. */
  tier: number;
  healthySamples: number;
}

/**
 * One sample's verdict: the step to be at and the new healthy count. A
 * sample that is neither congested nor healthy (for example loss not yet
 * reported) breaks a run of healthy samples.
 */
export function adaptationTarget(
  state: AdaptationState,
  lossPercent: number | null,
  roundTripMs: number | null,
): AdaptationState {
  const congested =
    (lossPercent !== null && lossPercent >= CONGESTED_LOSS_PERCENT) ||
    (roundTripMs !== null && roundTripMs >= CONGESTED_ROUND_TRIP_MS);
  const healthy =
    lossPercent !== null &&
    lossPercent <= HEALTHY_LOSS_PERCENT &&
    roundTripMs !== null &&
    roundTripMs <= HEALTHY_ROUND_TRIP_MS;
  if (congested) {
    return { tier: Math.min(state.tier + 1, LOWEST_QUALITY_TIER), healthySamples: 0 };
  }
  if (healthy) {
    const healthySamples = state.healthySamples + 1;
    if (healthySamples >= HEALTHY_SAMPLES_TO_STEP_UP) {
      return { tier: Math.max(state.tier - 1, 0), healthySamples: 0 };
    }
    return { tier: state.tier, healthySamples };
  }
  return { tier: state.tier, healthySamples: 0 };
}
