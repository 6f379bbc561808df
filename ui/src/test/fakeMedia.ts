// Stand-ins for captured media in tests (jsdom has no MediaStream), and a
// screen picker whose answer each test chooses.
//
//   const picker = installFakeDisplayMedia();   // navigator.mediaDevices.getDisplayMedia
//   ...click "Allow and choose screen"...
//   picker.choose(screenStream());               // or picker.cancel("NotAllowedError")
//   picker.uninstall();                          // in afterEach

let trackCount = 0;
let streamCount = 0;

export class FakeMediaStreamTrack extends EventTarget {
  readyState: MediaStreamTrackState = "live";
  stopped = false;
  readonly id = `track-${++trackCount}`;

  constructor(
    readonly kind: "video" | "audio",
    private readonly settings: MediaTrackSettings & { displaySurface?: string } = {},
  ) {
    super();
  }

  getSettings(): MediaTrackSettings {
    return { ...this.settings };
  }

  stop(): void {
    this.stopped = true;
    this.readyState = "ended";
  }

  /** Copies made with clone(), and the constraints applied to this track. */
  readonly clones: FakeMediaStreamTrack[] = [];
  constraints: MediaTrackConstraints | null = null;

  clone(): FakeMediaStreamTrack {
    const copy = new FakeMediaStreamTrack(this.kind, this.settings);
    this.clones.push(copy);
    return copy;
  }

  applyConstraints(constraints: MediaTrackConstraints): Promise<void> {
    this.constraints = constraints;
    return Promise.resolve();
  }

  /** The capture ended outside the page (the source went away). */
  end(): void {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

export class FakeMediaStream {
  readonly id = `stream-${++streamCount}`;
  constructor(readonly tracks: FakeMediaStreamTrack[] = []) {}

  getTracks(): FakeMediaStreamTrack[] {
    return [...this.tracks];
  }

  getVideoTracks(): FakeMediaStreamTrack[] {
    return this.tracks.filter((track) => track.kind === "video");
  }

  getAudioTracks(): FakeMediaStreamTrack[] {
    return this.tracks.filter((track) => track.kind === "audio");
  }
}

/** A captured screen: one video track, by default a whole 1920 × 1080 monitor. */
export function screenStream(
  settings: MediaTrackSettings & { displaySurface?: string } = {
    displaySurface: "monitor",
    width: 1920,
    height: 1080,
  },
): FakeMediaStream {
  return new FakeMediaStream([new FakeMediaStreamTrack("video", settings)]);
}

/** Passes a fake where the page expects the browser's type. */
export function asMediaStream(stream: FakeMediaStream): MediaStream {
  return stream as unknown as MediaStream;
}

export interface FakePicker {
  /** The options of every getDisplayMedia call, in order. */
  readonly requests: DisplayMediaStreamOptions[];
  /** Whether the picker is open (a call waits for its answer). */
  isOpen(): boolean;
  choose(stream: FakeMediaStream): void;
  /** Closes the picker the way the browser reports it (a DOMException of that name). */
  cancel(name?: string): void;
  uninstall(): void;
}

export function installFakeDisplayMedia(): FakePicker {
  const requests: DisplayMediaStreamOptions[] = [];
  let waiting: { resolve(stream: MediaStream): void; reject(error: unknown): void } | null = null;
  const answer = () => {
    const current = waiting;
    if (!current) throw new Error("the screen picker is not open");
    waiting = null;
    return current;
  };
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getDisplayMedia: (options: DisplayMediaStreamOptions) => {
        requests.push(options);
        return new Promise<MediaStream>((resolve, reject) => {
          waiting = { resolve, reject };
        });
      },
    },
  });
  return {
    requests,
    isOpen: () => waiting !== null,
    choose: (stream) => answer().resolve(asMediaStream(stream)),
    cancel: (name = "NotAllowedError") => answer().reject(new DOMException("Permission denied", name)),
    uninstall: () => {
      delete (navigator as { mediaDevices?: unknown }).mediaDevices;
    },
  };
}
