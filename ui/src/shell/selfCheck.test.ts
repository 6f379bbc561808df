import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CAPTURE_START_TIMEOUT_MS,
  EVENT_TIMEOUT_MS,
  FIRST_FRAME_TIMEOUT_MS,
  runSelfCheck,
  selfCheckRequested,
  type SelfCheckDeps,
  type SelfCheckResult,
} from "./selfCheck";

const LONGEST_RUN_MS = EVENT_TIMEOUT_MS + CAPTURE_START_TIMEOUT_MS + FIRST_FRAME_TIMEOUT_MS;

interface FakeTrack {
  kind: string;
  stop: () => void;
  getSettings: () => MediaTrackSettings;
}

/**
 * A world in which every step succeeds, recording what happens in `log`.
 * Like a real capture, the video track reports the requested size until the
 * first frame has arrived.
 */
function world() {
  const log: string[] = [];
  let framed = false;
  const videoTrack: FakeTrack = {
    kind: "video",
    stop: () => log.push("stop video"),
    getSettings: () =>
      framed
        ? { width: 1920, height: 1080, displaySurface: "monitor" }
        : { width: 640, height: 480, displaySurface: "monitor" },
  };
  const audioTrack: FakeTrack = {
    kind: "audio",
    stop: () => log.push("stop audio"),
    getSettings: () => ({}),
  };
  const makeStream = (tracks: FakeTrack[]) =>
    ({
      getTracks: () => tracks,
      getVideoTracks: () => tracks.filter((t) => t.kind === "video"),
    }) as unknown as MediaStream;

  let emit: (() => void) | null = null;
  const reports: SelfCheckResult[] = [];
  const deps = {
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      log.push(`listen ${event}`);
      emit = () => handler({});
      return () => {
        log.push(`unlisten ${event}`);
        emit = null;
      };
    }),
    invoke: vi.fn(async (cmd: string) => {
      log.push(`invoke ${cmd}`);
      // The core emits its event right after answering.
      setTimeout(() => emit?.(), 0);
      return null as unknown;
    }),
    reportSelfCheck: vi.fn(async (result: object) => {
      log.push("report");
      reports.push(structuredClone(result) as SelfCheckResult);
    }),
    getDisplayMedia: vi.fn(async (_options: DisplayMediaStreamOptions) => {
      log.push("capture");
      return makeStream([videoTrack]);
    }) as SelfCheckDeps["getDisplayMedia"],
    waitForFirstFrame: vi.fn(async () => {
      log.push("first frame");
      framed = true;
      return true;
    }),
  } satisfies SelfCheckDeps;
  return { deps, log, reports, makeStream, videoTrack, audioTrack };
}

/** Runs the self-check to its end on fake time and returns the one report sent. */
async function run(deps: SelfCheckDeps, reports: SelfCheckResult[]) {
  const finished = runSelfCheck(deps);
  await vi.advanceTimersByTimeAsync(LONGEST_RUN_MS);
  const returned = await finished;
  expect(reports).toHaveLength(1);
  expect(returned).toEqual(reports[0]);
  return reports[0]!;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("runSelfCheck", () => {
  it("subscribes, calls, waits for the event, captures, reads the size after the first frame, then reports", async () => {
    const { deps, log, reports } = world();
    const report = await run(deps, reports);

    expect(log).toEqual([
      "listen self-check",
      "invoke get_signaling_connection",
      "unlisten self-check",
      "capture",
      "first frame",
      "stop video",
      "report",
    ]);
    expect(deps.invoke).toHaveBeenCalledWith("get_signaling_connection", {});
    expect(deps.getDisplayMedia).toHaveBeenCalledWith({ video: true, audio: false });
    expect(report).toEqual({
      command: true,
      event: true,
      videoTrack: true,
      width: 1920,
      height: 1080,
      displaySurface: "monitor",
    });
  });

  const allGood = {
    command: true,
    event: true,
    videoTrack: true,
    width: 1920,
    height: 1080,
    displaySurface: "monitor",
  };
  const noVideo = { videoTrack: false, width: null, height: null, displaySurface: null };

  it.each<{
    name: string;
    breakIt: (w: ReturnType<typeof world>) => void;
    expected: Partial<SelfCheckResult>;
    error: string;
  }>([
    {
      name: "the command fails",
      breakIt: ({ deps }) =>
        deps.invoke.mockRejectedValue("signaling connection state is unavailable"),
      // Without an answer the core emits nothing either.
      expected: { command: false, event: false },
      error:
        "get_signaling_connection failed: signaling connection state is unavailable; " +
        "the self-check event did not arrive within 10 s",
    },
    {
      name: "the command answers a connection",
      breakIt: ({ deps }) => {
        const original = deps.invoke.getMockImplementation()!;
        deps.invoke.mockImplementation(async (cmd: string) => {
          await original(cmd);
          return { endpoint: "wss://x/signal", iceServers: [{ credential: "s3cret" }] };
        });
      },
      expected: { command: false },
      error: "get_signaling_connection returned a connection where none was expected",
    },
    {
      name: "the event never comes",
      breakIt: ({ deps }) => deps.invoke.mockResolvedValue(null),
      expected: { event: false },
      error: "the self-check event did not arrive within 10 s",
    },
    {
      name: "the subscription fails",
      breakIt: ({ deps }) =>
        deps.listen.mockRejectedValue("The connection to the Corvane core was lost."),
      expected: { event: false },
      error:
        "could not subscribe to the self-check event: The connection to the Corvane core was lost.",
    },
    {
      name: "capture is refused",
      breakIt: ({ deps }) =>
        vi.mocked(deps.getDisplayMedia!).mockRejectedValue(
          new DOMException("Permission denied", "NotAllowedError"),
        ),
      expected: noVideo,
      error: "screen capture failed: NotAllowedError: Permission denied",
    },
    {
      name: "the page has no screen capture",
      breakIt: ({ deps }) => {
        delete (deps as SelfCheckDeps).getDisplayMedia;
      },
      expected: noVideo,
      error: "screen capture is not available in this page",
    },
    {
      name: "capture never starts",
      breakIt: ({ deps }) =>
        vi.mocked(deps.getDisplayMedia!).mockImplementation(() => new Promise(() => {})),
      expected: noVideo,
      error: "screen capture did not start within 30 s",
    },
    {
      name: "the stream has no video track",
      breakIt: ({ deps, makeStream, audioTrack }) =>
        vi.mocked(deps.getDisplayMedia!).mockResolvedValue(makeStream([audioTrack])),
      expected: noVideo,
      error: "screen capture returned no video track",
    },
    {
      name: "no frame arrives",
      breakIt: ({ deps }) => deps.waitForFirstFrame.mockResolvedValue(false),
      // The size is still read, but it is only the requested one.
      expected: { videoTrack: true, width: 640, height: 480 },
      error: "no video frame arrived within 10 s",
    },
    {
      name: "the track reports no size",
      breakIt: ({ videoTrack }) => {
        videoTrack.getSettings = () => ({ displaySurface: "window" });
      },
      expected: { videoTrack: true, width: null, height: null, displaySurface: "window" },
      error: "the video track reports no size",
    },
  ])("reports what failed when $name, and still runs the other steps", async (c) => {
    const w = world();
    c.breakIt(w);
    const report = await run(w.deps, w.reports);
    expect(report).toEqual({ ...allGood, ...c.expected, error: c.error });
  });

  it("lists every failed step in one report", async () => {
    const { deps, reports } = world();
    deps.invoke.mockRejectedValue("device identity lock is unavailable");
    vi.mocked(deps.getDisplayMedia!).mockRejectedValue(new Error("no screen"));
    const report = await run(deps, reports);
    expect(report).toEqual({
      command: false,
      event: false,
      videoTrack: false,
      width: null,
      height: null,
      displaySurface: null,
      error:
        "get_signaling_connection failed: device identity lock is unavailable; " +
        "the self-check event did not arrive within 10 s; screen capture failed: no screen",
    });
  });

  it("stops every track of the stream, also when the frame wait throws", async () => {
    const { deps, log, reports, makeStream, videoTrack, audioTrack } = world();
    vi.mocked(deps.getDisplayMedia!).mockResolvedValue(makeStream([videoTrack, audioTrack]));
    deps.waitForFirstFrame.mockRejectedValue(new Error("video element broke"));
    const report = await run(deps, reports);
    expect(log).toContain("stop video");
    expect(log).toContain("stop audio");
    expect(report.error).toBe("no video frame arrived within 10 s");
  });

  it("stops a capture that starts after it was given up", async () => {
    const { deps, log, reports, makeStream, videoTrack } = world();
    let start: (stream: MediaStream) => void = () => {};
    vi.mocked(deps.getDisplayMedia!).mockImplementation(
      () => new Promise<MediaStream>((resolve) => (start = resolve)),
    );
    await run(deps, reports);
    expect(log).not.toContain("stop video");

    start(makeStream([videoTrack]));
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toContain("stop video");
  });

  it("waits the full time for the event before giving up on it", async () => {
    const { deps, reports } = world();
    deps.invoke.mockResolvedValue(null);
    const finished = runSelfCheck(deps);
    await vi.advanceTimersByTimeAsync(EVENT_TIMEOUT_MS - 1);
    expect(deps.getDisplayMedia).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.getDisplayMedia).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(LONGEST_RUN_MS);
    await finished;
    expect(reports[0]?.event).toBe(false);
  });

  it("finishes quietly when the report cannot be delivered", async () => {
    const { deps, reports } = world();
    deps.reportSelfCheck.mockRejectedValue("The connection to the Corvane core was lost.");
    const finished = runSelfCheck(deps);
    await vi.advanceTimersByTimeAsync(LONGEST_RUN_MS);
    await expect(finished).resolves.toMatchObject({ command: true, videoTrack: true });
    expect(reports).toHaveLength(0);
  });
});

describe("selfCheckRequested", () => {
  it.each([
    ["#token=ab&selfcheck=1", true],
    ["#selfcheck=1", true],
    ["selfcheck=1&token=ab", true],
    ["#token=ab", false],
    ["#token=ab&selfcheck=0", false],
    ["#selfcheck=true", false],
    ["", false],
  ])("%s -> %s", (hash, expected) => {
    expect(selfCheckRequested(hash)).toBe(expected);
  });
});
