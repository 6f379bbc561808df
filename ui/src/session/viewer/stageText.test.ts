import { describe, expect, it } from "vitest";
import {
  CONNECTING_TITLE,
  FAILED_TITLE,
  FIREWALL_HINT,
  NO_FRAMES_TEXT,
  NO_TURN_FAILED_TEXT,
  NO_TURN_WAITING_TEXT,
  overlayText,
  PATH_CONNECTING_TEXT,
  placeholderLine,
  showsFirewallHint,
  type StageConditions,
} from "./stageText";

const SILENT_CHECKS = { iceRequestsSent: 5, iceResponsesReceived: 0 };
const base: StageConditions = {
  isViewerSession: true,
  iceState: "checking",
  stats: null,
  turnConfigured: true,
  playbackError: "",
};

describe("firewall hint", () => {
  it.each([
    ["five unanswered checks while checking", {}, true],
    ["only four checks sent", { stats: { iceRequestsSent: 4, iceResponsesReceived: 0 } }, false],
    ["one reply received", { stats: { iceRequestsSent: 9, iceResponsesReceived: 1 } }, false],
    ["counters not reported", { stats: { iceRequestsSent: null, iceResponsesReceived: null } }, false],
    ["no statistics yet", { stats: null }, false],
    ["ICE no longer checking", { iceState: "failed" as const }, false],
    ["a host session", { isViewerSession: false }, false],
  ])("%s → %s", (_name, change, shown) => {
    expect(showsFirewallHint({ ...base, stats: SILENT_CHECKS, ...change })).toBe(shown);
  });
});

describe("placeholder line (no remote stream yet)", () => {
  it.each([
    ["the firewall hint wins", { stats: SILENT_CHECKS, turnConfigured: false }, FIREWALL_HINT],
    ["with a relay", { turnConfigured: true }, PATH_CONNECTING_TEXT],
    ["without a relay", { turnConfigured: false }, NO_TURN_WAITING_TEXT],
  ])("%s", (_name, change, line) => {
    expect(placeholderLine({ ...base, ...change })).toBe(line);
  });
});

describe("overlay (stream but no frame yet)", () => {
  it.each([
    ["a playback error comes first", { playbackError: "Remote video playback failed (media error 3).", stats: SILENT_CHECKS },
      CONNECTING_TITLE, "Remote video playback failed (media error 3)."],
    ["then the firewall hint", { stats: SILENT_CHECKS, turnConfigured: false }, CONNECTING_TITLE, FIREWALL_HINT],
    ["failed without a relay", { iceState: "failed" as const, turnConfigured: false }, FAILED_TITLE, NO_TURN_FAILED_TEXT],
    ["failed with a relay", { iceState: "failed" as const, turnConfigured: true }, FAILED_TITLE, NO_FRAMES_TEXT],
    ["still connecting without a relay", { iceState: "connected" as const, turnConfigured: false }, CONNECTING_TITLE, NO_FRAMES_TEXT],
  ])("%s", (_name, change, title, line) => {
    expect(overlayText({ ...base, ...change })).toEqual({ title, line });
  });
});
