import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WAKE_CHECK_INTERVAL_MS, WAKE_MARGIN_MS, watchForResume, type ResumeCause } from "./resumeWatch";

let causes: ResumeCause[];
let stop: () => void;

/** The computer sleeps for `ms`: the wall clock moves on, no timer runs. */
const sleepFor = (ms: number) => vi.setSystemTime(Date.now() + ms);

function setVisibility(state: DocumentVisibilityState) {
  vi.spyOn(document, "visibilityState", "get").mockReturnValue(state);
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers();
  causes = [];
  stop = watchForResume((cause) => causes.push(cause));
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe("watchForResume", () => {
  it("reports the network coming back", () => {
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("offline"));
    expect(causes).toEqual(["online"]);
  });

  it.each([
    // slept for, reported
    ["a long sleep", 60 * 60_000, ["wake"]],
    ["a sleep just past the margin", WAKE_MARGIN_MS + 1, ["wake"]],
    ["a sleep within the margin", WAKE_MARGIN_MS, []],
  ])("notices %s at the next check", (_name, slept, expected) => {
    vi.advanceTimersByTime(WAKE_CHECK_INTERVAL_MS);
    sleepFor(slept);
    vi.advanceTimersByTime(WAKE_CHECK_INTERVAL_MS);
    expect(causes).toEqual(expected);
    // Once: the checks after it wait as long as they should.
    vi.advanceTimersByTime(10 * WAKE_CHECK_INTERVAL_MS);
    expect(causes).toEqual(expected);
  });

  it("takes a hidden window's timers, held back to once a minute, for no sleep", () => {
    for (let minute = 0; minute < 30; minute++) {
      sleepFor(60_000 - WAKE_CHECK_INTERVAL_MS);
      vi.advanceTimersByTime(WAKE_CHECK_INTERVAL_MS);
    }
    expect(causes).toEqual([]);
  });

  it("notices the wake when the window becomes visible, before the next check", () => {
    sleepFor(30 * 60_000);
    setVisibility("hidden");
    expect(causes).toEqual([]);
    setVisibility("visible");
    expect(causes).toEqual(["wake"]);
  });

  it("takes a window that becomes visible after a short while for no sleep", () => {
    vi.advanceTimersByTime(WAKE_CHECK_INTERVAL_MS - 1);
    setVisibility("visible");
    expect(causes).toEqual([]);
  });

  it("reports nothing once stopped", () => {
    stop();
    window.dispatchEvent(new Event("online"));
    sleepFor(60 * 60_000);
    vi.advanceTimersByTime(WAKE_CHECK_INTERVAL_MS);
    setVisibility("visible");
    expect(causes).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
