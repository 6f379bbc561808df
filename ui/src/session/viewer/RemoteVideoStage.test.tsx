import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { flush } from "../../test/fakeBridge";
import { HeldInput } from "./heldInput";
import type { RemoteInputEvent } from "./remoteInput";
import { RAW_MOVE_SPACING_MS, RemoteVideoStage, VIEW_ONLY_TEXT, type RemoteVideoStageProps } from "./RemoteVideoStage";
import { FIREWALL_HINT, NO_FRAMES_TEXT } from "./stageText";

const STREAM = { id: "remote", getTracks: () => [] } as unknown as MediaStream;
const PEER = "ab".repeat(32);

type Overrides = Partial<Omit<RemoteVideoStageProps, "zoom" | "hasData" | "playbackError">>;

/** Keeps the state the session code would keep. */
function Stage(props: Overrides & { heldInput: HeldInput; sendInput: (event: RemoteInputEvent) => void }) {
  const [zoom, setZoom] = useState(1);
  const [video, setVideo] = useState({ hasData: false, playbackError: "" });
  return (
    <RemoteVideoStage
      stream={STREAM}
      peerLabel={PEER}
      isViewerSession
      iceState="connected"
      stats={null}
      turnConfigured
      controlEnabled
      inputStatusText=""
      showErrorNotice={() => {}}
      {...props}
      zoom={zoom}
      onZoomChange={setZoom}
      hasData={video.hasData}
      playbackError={video.playbackError}
      onVideoStateChange={(change) => setVideo((current) => ({ ...current, ...change }))}
    />
  );
}

function renderStage(props: Overrides = {}) {
  const heldInput = new HeldInput();
  const sent: RemoteInputEvent[] = [];
  const sendInput = (event: RemoteInputEvent) => sent.push(event);
  const view = render(<Stage heldInput={heldInput} sendInput={sendInput} {...props} />);
  const video = screen.getByLabelText("Remote approved screen") as HTMLVideoElement;
  // A 1600 × 900 picture in an 800 × 600 box: bars of 75 above and below.
  Object.defineProperty(video, "videoWidth", { value: 1600 });
  Object.defineProperty(video, "videoHeight", { value: 900 });
  video.getBoundingClientRect = () => ({ left: 0, top: 0, width: 800, height: 600 }) as DOMRect;
  video.setPointerCapture = vi.fn();
  return {
    video,
    sent,
    heldInput,
    rerender: (next: Overrides) => view.rerender(<Stage heldInput={heldInput} sendInput={sendInput} {...next} />),
  };
}

const button = (name: string) => screen.getByRole("button", { name });
const mode = () => screen.getByRole("combobox", { name: "Keyboard mode" }) as HTMLSelectElement;
/** The hidden field over the picture that holds the keyboard focus while input is on. */
const typingField = () => document.querySelector<HTMLTextAreaElement>(".remote-frame textarea")!;

beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
});
afterEach(() => {
  delete (document as { fullscreenElement?: unknown }).fullscreenElement;
});

describe("raw pointer updates, where the engine has them", () => {
  const raw = (video: HTMLVideoElement, clientX: number, clientY: number) =>
    video.dispatchEvent(new MouseEvent("pointerrawupdate", { clientX, clientY }));

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("carry the moves (pointermove no longer does) and space a fast mouse to the latest position", () => {
    const { video, sent } = renderStage();
    vi.advanceTimersByTime(100);
    raw(video, 200, 75);
    fireEvent.pointerMove(video, { clientX: 400, clientY: 300 });
    expect(sent).toEqual([
      // The first event over the picture after input came on brings the host's locks in line.
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "move", x: 0.25, y: 0 },
    ]);

    // Two more within the spacing: only the latest goes, once the spacing is over.
    vi.advanceTimersByTime(2);
    raw(video, 300, 75);
    raw(video, 400, 300);
    expect(sent).toHaveLength(2);
    vi.advanceTimersByTime(RAW_MOVE_SPACING_MS);
    expect(sent).toEqual([
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "move", x: 0.25, y: 0 },
      { type: "pointer", action: "move", x: 0.5, y: 0.5 },
    ]);

    // After a pause a move goes at once again.
    vi.advanceTimersByTime(50);
    raw(video, 800, 525);
    expect(sent.at(-1)).toEqual({ type: "pointer", action: "move", x: 1, y: 1 });
  });

  it("never let a press overtake a move that was held back, and stop with input off", () => {
    const { video, sent, rerender } = renderStage();
    vi.advanceTimersByTime(100);
    raw(video, 200, 75);
    raw(video, 400, 300);
    fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 0 });
    expect(sent).toEqual([
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "move", x: 0.25, y: 0 },
      { type: "pointer", action: "move", x: 0.5, y: 0.5 },
      // The press brings the keyboard focus to the picture: the locks again.
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "down", x: 0.5, y: 0.5, button: 0 },
    ]);
    vi.advanceTimersByTime(RAW_MOVE_SPACING_MS);
    expect(sent).toHaveLength(5);

    rerender({ controlEnabled: false });
    vi.advanceTimersByTime(100);
    raw(video, 800, 525);
    expect(sent).toHaveLength(5);
  });
});

describe("input capture", () => {
  // As in an engine without raw pointer updates: moves come from pointermove.
  beforeEach(() => {
    delete (window as { onpointerrawupdate?: unknown }).onpointerrawupdate;
  });
  afterEach(() => {
    (window as { onpointerrawupdate?: unknown }).onpointerrawupdate = null;
  });

  it("sends pointer events as fractions of the picture and takes focus and the pointer on a press", () => {
    const { video, sent } = renderStage();
    expect(fireEvent.pointerMove(video, { clientX: 200, clientY: 75 })).toBe(true);
    expect(fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 2, pointerId: 7 })).toBe(false);
    fireEvent.pointerUp(video, { clientX: 800, clientY: 525, button: 2 });
    expect(sent).toEqual([
      // The first event over the picture after input came on brings the host's locks in line.
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "move", x: 0.25, y: 0 },
      // And again as the press brings the keyboard focus to the picture.
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "down", x: 0.5, y: 0.5, button: 2 },
      { type: "pointer", action: "up", x: 1, y: 1, button: 2 },
    ]);
    // The picture's typing field holds the focus, where the press was.
    expect(document.activeElement).toBe(typingField());
    expect(typingField()).toHaveStyle({ left: "400px", top: "300px" });
    expect(video.setPointerCapture).toHaveBeenCalledWith(7);
  });

  it("drops points on the letterbox bars", () => {
    const { video, sent } = renderStage();
    fireEvent.pointerMove(video, { clientX: 400, clientY: 74 });
    expect(fireEvent.pointerDown(video, { clientX: 400, clientY: 526, button: 0 })).toBe(true);
    expect(fireEvent.wheel(video, { clientX: 400, clientY: 20, deltaY: 3, deltaMode: 1 })).toBe(true);
    expect(sent).toEqual([]);
  });

  it("sends the wheel in the host's units and keeps the page from scrolling", () => {
    const { video, sent } = renderStage();
    expect(fireEvent.wheel(video, { clientX: 400, clientY: 300, deltaY: 3, deltaMode: 1 })).toBe(false);
    // Rounds to nothing: the page still does not scroll, but nothing is sent.
    expect(fireEvent.wheel(video, { clientX: 400, clientY: 300, deltaY: 0.3, deltaMode: 0 })).toBe(false);
    // A purely horizontal movement is not ours to send.
    expect(fireEvent.wheel(video, { clientX: 400, clientY: 300, deltaX: 50, deltaY: 0 })).toBe(true);
    expect(sent).toEqual([{ type: "scroll", x: 0.5, y: 0.5, delta_y: -360 }]);
  });

  it("forwards every press of a held key, repeats included, and releases what is held when the video loses focus", () => {
    const { video, sent, heldInput } = renderStage();
    fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 0 });
    sent.length = 0;
    expect(fireEvent.keyDown(video, { code: "ShiftLeft" })).toBe(false);
    fireEvent.keyDown(video, { code: "KeyA" });
    expect(fireEvent.keyDown(video, { code: "KeyA", repeat: true })).toBe(false);
    fireEvent.keyDown(video, { code: "KeyA", repeat: true });
    fireEvent.keyUp(video, { code: "KeyA" });
    act(() => typingField().blur());
    expect(sent).toEqual([
      { type: "key", code: "ShiftLeft", pressed: true },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: false },
      // The button pressed to focus the video is still down on the host.
      { type: "pointer", action: "up", x: 0.5, y: 0.5, button: 0 },
      { type: "key", code: "ShiftLeft", pressed: false },
    ]);
    expect(heldInput.codes()).toEqual([]);
    expect(heldInput.holdsButton()).toBe(false);
  });

  it("follows a drag beyond the picture to its edge and releases the button wherever it is let go", () => {
    const { video, sent } = renderStage();
    fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 0, pointerId: 1 });
    // Captured: the moves and the release reach the video beside the picture too.
    fireEvent.pointerMove(video, { clientX: -100, clientY: 300 });
    fireEvent.pointerUp(video, { clientX: 900, clientY: 700, button: 0 });
    // Without a held button, nothing beside the picture goes out.
    fireEvent.pointerMove(video, { clientX: 400, clientY: 20 });
    fireEvent.pointerUp(video, { clientX: 400, clientY: 20, button: 0 });
    expect(sent).toEqual([
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "down", x: 0.5, y: 0.5, button: 0 },
      { type: "pointer", action: "move", x: 0, y: 0.5 },
      { type: "pointer", action: "up", x: 1, y: 1, button: 0 },
    ]);
  });

  it.each<[string, () => void]>([
    ["the window loses the focus", () => window.dispatchEvent(new Event("blur"))],
    [
      "the page is hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("releases the held button and keys when %s", (_name, leave) => {
    const { video, sent } = renderStage();
    fireEvent.pointerDown(video, { clientX: 200, clientY: 75, button: 2 });
    fireEvent.keyDown(video, { code: "AltLeft" });
    sent.length = 0;
    act(leave);
    expect(sent).toEqual([
      { type: "pointer", action: "up", x: 0.25, y: 0, button: 2 },
      { type: "key", code: "AltLeft", pressed: false },
    ]);
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it("releases the held button when the pointer capture is lost without a release", () => {
    const { video, sent } = renderStage();
    fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 1 });
    fireEvent.keyDown(video, { code: "KeyZ" });
    sent.length = 0;
    fireEvent(video, new Event("lostpointercapture", { bubbles: true }));
    expect(sent).toEqual([{ type: "pointer", action: "up", x: 0.5, y: 0.5, button: 1 }]);
  });

  it.each([
    ["while the host has not allowed input", { controlEnabled: false }],
    ["on a host session", { isViewerSession: false }],
  ])("leaves every event alone %s, except the context menu", (_name, props) => {
    const { video, sent } = renderStage(props);
    expect(video).not.toHaveAttribute("tabindex");
    expect(fireEvent.pointerDown(video, { clientX: 400, clientY: 300, button: 0 })).toBe(true);
    expect(fireEvent.wheel(video, { clientX: 400, clientY: 300, deltaY: 3, deltaMode: 1 })).toBe(true);
    expect(fireEvent.keyDown(video, { code: "KeyA" })).toBe(true);
    expect(fireEvent.contextMenu(video)).toBe(false);
    expect(sent).toEqual([]);
  });
});

describe("toolbar", () => {
  it("zooms in steps of 25 % between 100 % and 250 %, resets, and scales the video", () => {
    const { video } = renderStage();
    const zoom = within(screen.getByRole("group", { name: "Zoom controls" }));
    expect(zoom.getByText("100%")).toBeInTheDocument();
    expect(button("Zoom out")).toBeDisabled();
    expect(button("Reset")).toBeDisabled();
    for (let i = 0; i < 6; i++) fireEvent.click(button("Zoom in"));
    expect(zoom.getByText("250%")).toBeInTheDocument();
    expect(button("Zoom in")).toBeDisabled();
    fireEvent.click(button("Zoom out"));
    expect(zoom.getByText("225%")).toBeInTheDocument();
    expect(video.style.transform).toBe("scale(2.25)");
    fireEvent.click(button("Reset"));
    expect(zoom.getByText("100%")).toBeInTheDocument();
  });

  it("returns to 100 % when the session ends (the peer label empties)", () => {
    const { rerender } = renderStage();
    fireEvent.click(button("Zoom in"));
    rerender({ peerLabel: "" });
    expect(screen.getByText("100%")).toBeInTheDocument();
  });

  it("offers no zoom without a remote stream", () => {
    renderStage({ stream: null });
    for (const name of ["Zoom out", "Zoom in", "Reset"]) expect(button(name)).toBeDisabled();
  });

  it("enters full screen, follows the document, and reports a failure to leave it", async () => {
    const showErrorNotice = vi.fn();
    renderStage({ showErrorNotice });
    const stage = screen.getByRole("toolbar", { name: "Remote screen controls" }).parentElement!;
    stage.requestFullscreen = vi.fn(async () => {
      Object.defineProperty(document, "fullscreenElement", { value: stage, configurable: true });
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    expect(button("Enter full screen")).toHaveAttribute("title", "Enter full screen");
    fireEvent.click(button("Enter full screen"));
    await flush();
    expect(button("Exit full screen")).toHaveAttribute("title", "Exit full screen (Esc)");

    document.exitFullscreen = vi.fn().mockRejectedValue(new TypeError("Document not active"));
    fireEvent.click(button("Exit full screen"));
    await flush();
    expect(showErrorNotice).toHaveBeenCalledWith("Could not change full-screen mode: Document not active");
  });
});

describe("what the stage shows without a picture", () => {
  it("waits for the video, with the firewall hint when checks go unanswered", () => {
    renderStage({
      stream: null,
      iceState: "checking",
      stats: { iceRequestsSent: 6, iceResponsesReceived: 0 },
    });
    expect(screen.getByText("Waiting for the host's video…")).toBeInTheDocument();
    expect(screen.getByText(FIREWALL_HINT)).toBeInTheDocument();
    expect(screen.getByLabelText("Remote approved screen")).not.toBeVisible();
  });

  it("covers the video until a frame arrives, then shows it", () => {
    const { video } = renderStage({ iceState: "failed" });
    expect(screen.getByText("Video connection failed")).toBeInTheDocument();
    fireEvent.loadedData(video);
    expect(screen.queryByText("Video connection failed")).toBeNull();
    expect(screen.queryByText(NO_FRAMES_TEXT)).toBeNull();
  });

  it("explains a playback that could not start, and a media error", async () => {
    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValue(new Error("play() was interrupted"));
    const { video } = renderStage();
    await flush();
    expect(screen.getByText("Could not start remote video playback: play() was interrupted")).toBeInTheDocument();
    Object.defineProperty(video, "error", { value: { code: 4 } });
    fireEvent.error(video);
    expect(screen.getByText("Remote video playback failed (media error 4).")).toBeInTheDocument();
  });

  it("shows the host's input status in place of the view-only note", () => {
    const { rerender } = renderStage();
    expect(screen.getByText(VIEW_ONLY_TEXT)).toBeInTheDocument();
    rerender({ inputStatusText: "Host has not enabled remote input. This session is view-only." });
    expect(screen.queryByText(VIEW_ONLY_TEXT)).toBeNull();
  });
});

describe("keyboard", () => {
  const locks = (caps: boolean, num: boolean) => ({
    getModifierState: (key: string) => (key === "CapsLock" ? caps : key === "NumLock" ? num : false),
  });
  // jsdom's KeyboardEvent reads modifier state from its init; that is what the engine reports.
  const keyDown = (video: HTMLElement, init: KeyboardEventInit) =>
    fireEvent(video, new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));

  beforeEach(() => window.localStorage.clear());

  it("offers both modes, physical keys first, and remembers the choice per host", () => {
    const first = renderStage();
    expect([...mode().options].map((o) => o.text)).toEqual(["Physical keys", "Type characters"]);
    expect(mode().value).toBe("physical");
    fireEvent.change(mode(), { target: { value: "characters" } });
    first.rerender({ peerLabel: "cd".repeat(32) });
    expect(mode().value).toBe("physical"); // another host: its own choice
    first.rerender({ peerLabel: PEER.toUpperCase() });
    expect(mode().value).toBe("characters");
  });

  it("types printable keys as text in the characters mode and releases held keys on switching", () => {
    const { video, sent } = renderStage();
    fireEvent.keyDown(video, { code: "ControlLeft", key: "Control" });
    fireEvent.change(mode(), { target: { value: "characters" } });
    keyDown(video, { code: "KeyZ", key: "y" });
    fireEvent.keyUp(video, { code: "KeyZ", key: "y" });
    keyDown(video, { code: "KeyC", key: "c", ctrlKey: true });
    expect(sent).toEqual([
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "key", code: "ControlLeft", pressed: true },
      { type: "key", code: "ControlLeft", pressed: false },
      { type: "text", text: "y" },
      { type: "key", code: "KeyC", pressed: true },
    ]);
  });

  it("brings the host's lock keys in line at the first key after input comes on or the window comes back", () => {
    const { video, sent, rerender } = renderStage({ controlEnabled: false });
    rerender({ controlEnabled: true });
    const down = new KeyboardEvent("keydown", { code: "KeyA", key: "A", bubbles: true, cancelable: true });
    Object.assign(down, locks(true, false));
    fireEvent(video, down);
    fireEvent.keyDown(video, { code: "KeyB" });
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    // A lock key's own press reports the state it is changing: not that one.
    const caps = new KeyboardEvent("keydown", { code: "CapsLock", bubbles: true, cancelable: true });
    Object.assign(caps, locks(false, false));
    fireEvent(video, caps);
    const next = new KeyboardEvent("keydown", { code: "KeyC", bubbles: true, cancelable: true });
    Object.assign(next, locks(false, true));
    fireEvent(video, next);
    expect(sent).toEqual([
      { type: "lock-state", caps_lock: true, num_lock: false },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyB", pressed: true },
      { type: "key", code: "CapsLock", pressed: true },
      { type: "lock-state", caps_lock: false, num_lock: true },
      { type: "key", code: "KeyC", pressed: true },
    ]);
  });

  describe("when this window or the picture gets the focus back", () => {
    // Pointer events carry the lock state too; a focus event does not, so it waits for the next one.
    const pointer = (video: HTMLElement, type: string, clientX: number, clientY: number, caps: boolean, num: boolean) => {
      const event = new MouseEvent(type, { clientX, clientY, button: 0, bubbles: true, cancelable: true });
      Object.assign(event, locks(caps, num));
      fireEvent(video, event);
    };
    const windowBack = () =>
      act(() => {
        window.dispatchEvent(new Event("focus"));
      });
    const pictureBack = (video: HTMLVideoElement) => {
      act(() => mode().focus());
      act(() => video.focus());
    };
    const triggers: [string, (video: HTMLVideoElement) => void][] = [
      ["the window comes back", windowBack],
      ["the picture gets the focus back", pictureBack],
    ];

    beforeEach(() => {
      delete (window as { onpointerrawupdate?: unknown }).onpointerrawupdate;
    });
    afterEach(() => {
      (window as { onpointerrawupdate?: unknown }).onpointerrawupdate = null;
    });

    /** A stage whose locks went with a first key, then `trigger`. */
    function focusReturned(trigger: (video: HTMLVideoElement) => void) {
      const stage = renderStage();
      keyDown(stage.video, { code: "KeyA" });
      fireEvent.keyUp(stage.video, { code: "KeyA" });
      trigger(stage.video);
      stage.sent.length = 0;
      return stage;
    }

    it.each(triggers)("sends them with the next move over the picture when %s", (_name, trigger) => {
      const { video, sent } = focusReturned(trigger);
      // Over the letterbox bars nothing goes, and the state stays due.
      pointer(video, "pointermove", 400, 20, true, false);
      expect(sent).toEqual([]);
      pointer(video, "pointermove", 400, 300, true, true);
      keyDown(video, { code: "KeyB" });
      expect(sent).toEqual([
        { type: "lock-state", caps_lock: true, num_lock: true },
        { type: "pointer", action: "move", x: 0.5, y: 0.5 },
        { type: "key", code: "KeyB", pressed: true },
      ]);
    });

    it.each(triggers)("sends them with the next press on the picture when %s", (_name, trigger) => {
      const { video, sent } = focusReturned(trigger);
      pointer(video, "pointerdown", 400, 300, false, true);
      pointer(video, "pointerup", 400, 300, true, true);
      expect(sent).toEqual([
        { type: "lock-state", caps_lock: false, num_lock: true },
        { type: "pointer", action: "down", x: 0.5, y: 0.5, button: 0 },
        { type: "pointer", action: "up", x: 0.5, y: 0.5, button: 0 },
      ]);
    });

    it("sends them with the next raw update over the picture, where the engine has those", () => {
      (window as { onpointerrawupdate?: unknown }).onpointerrawupdate = null;
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
      onTestFinished(() => {
        vi.useRealTimers();
      });
      const { video, sent } = focusReturned(windowBack);
      vi.advanceTimersByTime(100);
      pointer(video, "pointerrawupdate", 400, 20, true, true);
      expect(sent).toEqual([]);
      vi.advanceTimersByTime(RAW_MOVE_SPACING_MS);
      pointer(video, "pointerrawupdate", 400, 300, true, false);
      expect(sent).toEqual([
        { type: "lock-state", caps_lock: true, num_lock: false },
        { type: "pointer", action: "move", x: 0.5, y: 0.5 },
      ]);
    });

    it("sends nothing in the characters mode, where typed text carries its own case", () => {
      const { video, sent } = focusReturned(windowBack);
      fireEvent.change(mode(), { target: { value: "characters" } });
      windowBack();
      sent.length = 0;
      pointer(video, "pointerdown", 400, 300, true, true);
      expect(sent).toEqual([{ type: "pointer", action: "down", x: 0.5, y: 0.5, button: 0 }]);
    });
  });

  it("takes the system keys in full screen while input is on, and gives them back", async () => {
    const lock = vi.fn().mockResolvedValue(undefined);
    const unlock = vi.fn();
    Object.defineProperty(navigator, "keyboard", { value: { lock, unlock }, configurable: true });
    const { rerender } = renderStage();
    const stage = document.querySelector(".remote-stage")!;
    Object.defineProperty(document, "fullscreenElement", { value: stage, configurable: true });
    act(() => {
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    await flush();
    expect(lock).toHaveBeenCalledTimes(1);
    rerender({ controlEnabled: false });
    expect(unlock).toHaveBeenCalledTimes(1);
    rerender({ controlEnabled: true });
    expect(lock).toHaveBeenCalledTimes(2);
    delete (navigator as { keyboard?: unknown }).keyboard;
  });
});

describe("input methods", () => {
  const compose = (field: HTMLElement, type: "compositionstart" | "compositionupdate" | "compositionend", data: string) =>
    fireEvent(field, new CompositionEvent(type, { data, bubbles: true }));
  const input = (field: HTMLTextAreaElement, inputType: string, data: string | null, isComposing = false) => {
    const event = new InputEvent("beforeinput", { inputType, data, isComposing, bubbles: true, cancelable: true });
    const allowed = fireEvent(field, event);
    // What the engine would then do to the field's text.
    if (allowed && data !== null) field.value += data;
    fireEvent(field, new InputEvent("input", { inputType, data, isComposing, bubbles: true }));
    return allowed;
  };
  const keyDown = (field: HTMLElement, init: KeyboardEventInit) =>
    fireEvent(field, new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  const keyUp = (field: HTMLElement, init: KeyboardEventInit) =>
    fireEvent(field, new KeyboardEvent("keyup", { bubbles: true, cancelable: true, ...init }));

  /** A stage whose picture was pressed: its field holds the focus, and the locks went with the press. */
  function pressedStage(keyboardMode: "physical" | "characters") {
    window.localStorage.clear();
    if (keyboardMode === "characters") window.localStorage.setItem(`corvane.keyboard-mode.${PEER}`, "characters");
    const stage = renderStage();
    fireEvent.pointerDown(stage.video, { clientX: 400, clientY: 300, button: 0 });
    fireEvent.pointerUp(stage.video, { clientX: 400, clientY: 300, button: 0 });
    stage.sent.length = 0;
    return { ...stage, field: typingField() };
  }

  it.each(["physical", "characters"] as const)(
    "sends what a composition commits as text and leaves its keys to the input method (%s keys)",
    (keyboardMode) => {
      const { field, sent, heldInput } = pressedStage(keyboardMode);
      expect(document.activeElement).toBe(field);
      expect(field).toHaveAttribute("aria-hidden", "true");

      // The key that starts a composition comes as "Process" (keyCode 229), the rest marked composing.
      expect(keyDown(field, { code: "KeyN", key: "Process", keyCode: 229 })).toBe(true);
      compose(field, "compositionstart", "");
      input(field, "insertCompositionText", "n", true);
      keyUp(field, { code: "KeyN", key: "n", isComposing: true });
      for (const code of ["KeyI", "KeyH", "KeyO", "KeyN", "Space"]) {
        expect(keyDown(field, { code, key: "Process", isComposing: true })).toBe(true);
        keyUp(field, { code, key: code, isComposing: true });
      }
      // A key an engine did not mark, inside the composition, is the input method's all the same.
      expect(keyDown(field, { code: "KeyU", key: "u" })).toBe(true);
      keyUp(field, { code: "KeyU", key: "u" });
      compose(field, "compositionupdate", "日本語");
      input(field, "insertCompositionText", "日本語", true);
      // The field keeps the composition while it lasts.
      expect(field.value).not.toBe("");
      expect(keyDown(field, { code: "Enter", key: "Enter", isComposing: true })).toBe(true);
      compose(field, "compositionend", "日本語");
      // Some engines send the last input after compositionend: not again.
      input(field, "insertCompositionText", "日本語");
      keyUp(field, { code: "Enter", key: "Enter" });

      expect(sent).toEqual([{ type: "text", text: "日本語" }]);
      expect(field.value).toBe("");
      expect(heldInput.codes()).toEqual([]);

      // Keys after it go as before.
      expect(keyDown(field, { code: "Enter", key: "Enter" })).toBe(false);
      expect(sent.at(-1)).toEqual({ type: "key", code: "Enter", pressed: true });
    },
  );

  it("sends a long commit in events of at most 64 code points, pairs whole", () => {
    const { field, sent } = pressedStage("physical");
    const emoji = "😀".repeat(100);
    compose(field, "compositionstart", "");
    compose(field, "compositionend", emoji);
    expect(sent).toEqual([
      { type: "text", text: "😀".repeat(64) },
      { type: "text", text: "😀".repeat(36) },
    ]);
  });

  it("sends nothing for a composition that was cancelled", () => {
    const { field, sent } = pressedStage("physical");
    compose(field, "compositionstart", "");
    input(field, "insertCompositionText", "にほ", true);
    compose(field, "compositionend", "");
    expect(sent).toEqual([]);
    expect(field.value).toBe("");
  });

  it.each(["physical", "characters"] as const)(
    "sends text typed without a key (a picker), never twice a forwarded key's character, and refuses a paste (%s keys)",
    (keyboardMode) => {
      const { field, sent } = pressedStage(keyboardMode);
      expect(input(field, "insertText", "🎉")).toBe(true);
      // A forwarded key: should the engine insert its character all the same, it is not sent again.
      expect(keyDown(field, { code: "KeyA", key: "a" })).toBe(false);
      input(field, "insertText", "a");
      keyUp(field, { code: "KeyA", key: "a" });
      // The clipboard is not shared.
      expect(input(field, "insertFromPaste", "secret")).toBe(false);
      expect(input(field, "insertFromDrop", "secret")).toBe(false);

      const key =
        keyboardMode === "physical"
          ? [
              { type: "key", code: "KeyA", pressed: true },
              { type: "key", code: "KeyA", pressed: false },
            ]
          : [{ type: "text", text: "a" }];
      expect(sent).toEqual([{ type: "text", text: "🎉" }, ...key]);
      expect(field.value).toBe("");
    },
  );

  it("hands the focus from a video reached by the keyboard to the field, shows it on the frame, and lets go on leaving", () => {
    const { video, sent } = renderStage();
    const frame = document.querySelector(".remote-frame")!;
    act(() => video.focus());
    expect(document.activeElement).toBe(typingField());
    expect(frame).toHaveClass("keyboard-focus");
    keyDown(typingField(), { code: "ShiftLeft", key: "Shift" });
    // Moving within the picture lets nothing go.
    act(() => video.focus());
    expect(sent.at(-1)).toEqual({ type: "key", code: "ShiftLeft", pressed: true });

    act(() => mode().focus());
    expect(frame).not.toHaveClass("keyboard-focus");
    expect(sent.at(-1)).toEqual({ type: "key", code: "ShiftLeft", pressed: false });
  });

  it("has no field, and shows no ring, while input is off", () => {
    const { video, rerender } = renderStage({ controlEnabled: false });
    expect(typingField()).toBeNull();
    rerender({ controlEnabled: true });
    act(() => video.focus());
    expect(document.activeElement).toBe(typingField());
    rerender({ controlEnabled: false });
    expect(typingField()).toBeNull();
    expect(document.querySelector(".remote-frame")).not.toHaveClass("keyboard-focus");
  });
});
