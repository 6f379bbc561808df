import { describe, expect, it } from "vitest";
import { FakeRtpSender } from "../../test/fakeWebRtc";
import {
  NO_ENCODING_TEXT,
  VIDEO_QUALITY_LADDER,
  adaptationTarget,
  applyVideoQualityStep,
} from "./videoQuality";

describe("adaptation", () => {
  it.each([
    // tier, healthy samples, loss %, rtt ms → tier, healthy samples
    ["5 % loss moves one step down", 0, 2, 5, 100, 1, 0],
    ["500 ms round trip moves one step down", 3, 0, 0, 500, 4, 0],
    ["congestion with loss unknown", 2, 1, null, 800, 3, 0],
    ["4.9 % loss and 499 ms stay", 2, 2, 4.9, 499, 2, 0],
    ["step 6 is the floor", 6, 0, 30, 900, 6, 0],
    ["a first healthy sample only counts", 3, 0, 1, 200, 3, 1],
    ["the third healthy sample moves back one step", 3, 2, 0, 20, 2, 0],
    ["step 0 is the ceiling", 0, 2, 0, 20, 0, 0],
    ["loss unknown breaks the healthy run", 3, 2, null, 20, 3, 0],
    ["round trip unknown breaks the healthy run", 3, 2, 0, null, 3, 0],
    ["between healthy and congested breaks the run", 3, 2, 2, 100, 3, 0],
  ])("%s", (_name, tier, healthySamples, loss, rtt, expectedTier, expectedHealthy) => {
    expect(adaptationTarget({ tier, healthySamples }, loss, rtt)).toEqual({
      tier: expectedTier,
      healthySamples: expectedHealthy,
    });
  });

  it("comes back one step per three healthy samples and starts a new count after each", () => {
    let state = { tier: 2, healthySamples: 0 };
    const tiers: number[] = [];
    for (let sample = 0; sample < 7; sample++) {
      state = adaptationTarget(state, 1, 200);
      tiers.push(state.tier);
    }
    expect(tiers).toEqual([2, 2, 1, 1, 1, 0, 0]);
  });
});

describe("applying a quality step", () => {
  it("sets the three caps on the first encoding", async () => {
    const sender = new FakeRtpSender(null);
    await applyVideoQualityStep(sender as unknown as RTCRtpSender, VIDEO_QUALITY_LADDER[2]!);
    expect(sender.encoding()).toEqual({ maxBitrate: 1_200_000, maxFramerate: 30, scaleResolutionDownBy: 1.5 });
  });

  it("writes nothing when the step is already set", async () => {
    const sender = new FakeRtpSender(null);
    await applyVideoQualityStep(sender as unknown as RTCRtpSender, VIDEO_QUALITY_LADDER[4]!);
    await applyVideoQualityStep(sender as unknown as RTCRtpSender, VIDEO_QUALITY_LADDER[4]!);
    expect(sender.written).toHaveLength(1);
  });

  it("fails without an encoding", async () => {
    const sender = new FakeRtpSender(null, { encodings: [], transactionId: "t", codecs: [], headerExtensions: [], rtcp: {} });
    await expect(applyVideoQualityStep(sender as unknown as RTCRtpSender, VIDEO_QUALITY_LADDER[0]!)).rejects.toThrow(
      NO_ENCODING_TEXT,
    );
    expect(sender.written).toHaveLength(0);
  });
});
