// The page's half of `corvane --self-check`: proves from inside the real app
// window that a command gets its answer, that an event reaches the page and
// that screen capture delivers video, then reports the findings to the core.
// It runs only when the core opens the page with `selfcheck=1` in the fragment.

export const SELF_CHECK_EVENT = "self-check";
export const SELF_CHECK_COMMAND = "get_signaling_connection";

/** How long to wait for the core's event after its answer. */
export const EVENT_TIMEOUT_MS = 10_000;
/** How long the capture may take to start (the picker may be automated or not). */
export const CAPTURE_START_TIMEOUT_MS = 30_000;
/** The track only reports its real size once a frame has arrived. */
export const FIRST_FRAME_TIMEOUT_MS = 10_000;

export interface SelfCheckResult {
  command: boolean;
  event: boolean;
  videoTrack: boolean;
  width: number | null;
  height: number | null;
  displaySurface: string | null;
  /** What failed, one phrase per failed step; absent when all went well. */
  error?: string;
}

export interface SelfCheckDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  reportSelfCheck(result: object): Promise<void>;
  /** Absent where the page has no screen capture. */
  getDisplayMedia?: (options: DisplayMediaStreamOptions) => Promise<MediaStream>;
  /** Resolves true once the stream has shown a frame, false after the timeout. */
  waitForFirstFrame(stream: MediaStream, timeoutMs: number): Promise<boolean>;
}

/** Whether the core asked for a self-check (`selfcheck=1` in the fragment). */
export function selfCheckRequested(hash: string): boolean {
  return new URLSearchParams(hash.replace(/^#/, "")).get("selfcheck") === "1";
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error || (typeof error === "object" && error !== null && "message" in error)) {
    const { name, message } = error as { name?: unknown; message?: unknown };
    const text = String(message);
    return typeof name === "string" && name !== "" && name !== "Error" ? `${name}: ${text}` : text;
  }
  return String(error);
}

const TIMED_OUT = Symbol("timed out");

/** Settles like `promise`, or with TIMED_OUT after `ms`; `onLate` gets a value that came too late. */
function withTimeout<T>(
  promise: Promise<T>,
  ms: number,
  onLate: (value: T) => void = () => {},
): Promise<T | typeof TIMED_OUT> {
  return new Promise((resolve, reject) => {
    let expired = false;
    const timer = setTimeout(() => {
      expired = true;
      resolve(TIMED_OUT);
    }, ms);
    promise.then(
      (value) => {
        if (expired) onLate(value);
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

function stopAll(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

function seconds(ms: number): string {
  return `${ms / 1000} s`;
}

async function checkCommandAndEvent(
  deps: SelfCheckDeps,
  result: SelfCheckResult,
  errors: string[],
): Promise<void> {
  let markEvent: () => void = () => {};
  const eventSeen = new Promise<void>((resolve) => (markEvent = resolve));

  // Subscribe before the command: the core emits right after answering it.
  let unlisten: (() => void) | null = null;
  let subscribeError: string | null = null;
  try {
    unlisten = await deps.listen(SELF_CHECK_EVENT, () => markEvent());
  } catch (error) {
    subscribeError = errorText(error);
  }

  try {
    const value = await deps.invoke(SELF_CHECK_COMMAND, {});
    if (value === null) {
      result.command = true;
    } else {
      // The value itself stays out of the report: it may hold credentials.
      errors.push(`${SELF_CHECK_COMMAND} returned a connection where none was expected`);
    }
  } catch (error) {
    errors.push(`${SELF_CHECK_COMMAND} failed: ${errorText(error)}`);
  }

  if (subscribeError !== null) {
    errors.push(`could not subscribe to the ${SELF_CHECK_EVENT} event: ${subscribeError}`);
    return;
  }
  result.event = (await withTimeout(eventSeen, EVENT_TIMEOUT_MS)) !== TIMED_OUT;
  unlisten?.();
  if (!result.event) {
    errors.push(`the ${SELF_CHECK_EVENT} event did not arrive within ${seconds(EVENT_TIMEOUT_MS)}`);
  }
}

async function checkCapture(
  deps: SelfCheckDeps,
  result: SelfCheckResult,
  errors: string[],
): Promise<void> {
  if (!deps.getDisplayMedia) {
    errors.push("screen capture is not available in this page");
    return;
  }
  let stream: MediaStream | typeof TIMED_OUT;
  try {
    stream = await withTimeout(
      deps.getDisplayMedia({ video: true, audio: false }),
      CAPTURE_START_TIMEOUT_MS,
      stopAll,
    );
  } catch (error) {
    errors.push(`screen capture failed: ${errorText(error)}`);
    return;
  }
  if (stream === TIMED_OUT) {
    errors.push(`screen capture did not start within ${seconds(CAPTURE_START_TIMEOUT_MS)}`);
    return;
  }

  try {
    const track = stream.getVideoTracks()[0];
    if (!track) {
      errors.push("screen capture returned no video track");
      return;
    }
    result.videoTrack = true;

    let framed: boolean;
    try {
      framed = await deps.waitForFirstFrame(stream, FIRST_FRAME_TIMEOUT_MS);
    } catch {
      framed = false;
    }
    if (!framed) {
      errors.push(`no video frame arrived within ${seconds(FIRST_FRAME_TIMEOUT_MS)}`);
    }

    const settings = track.getSettings();
    result.width = typeof settings.width === "number" ? settings.width : null;
    result.height = typeof settings.height === "number" ? settings.height : null;
    result.displaySurface =
      typeof settings.displaySurface === "string" ? settings.displaySurface : null;
    if (result.width === null || result.height === null) {
      errors.push("the video track reports no size");
    }
  } finally {
    stopAll(stream);
  }
}

/**
 * Runs the checks in order (command, event, capture), then reports. A failed
 * step is recorded and the later steps still run, so one report tells
 * everything that is wrong.
 */
export async function runSelfCheck(deps: SelfCheckDeps): Promise<SelfCheckResult> {
  const result: SelfCheckResult = {
    command: false,
    event: false,
    videoTrack: false,
    width: null,
    height: null,
    displaySurface: null,
  };
  const errors: string[] = [];

  await checkCommandAndEvent(deps, result, errors);
  await checkCapture(deps, result, errors);

  if (errors.length > 0) result.error = errors.join("; ");
  try {
    await deps.reportSelfCheck(result);
  } catch {
    // Nobody left to tell: the core waiting for the report sees it missing.
  }
  return result;
}
