// The viewer's picture of the host's screen: the toolbar (zoom, full
// screen, keyboard mode), the video itself, what to show while no frame has
// arrived, and, while the host allows it, the capture of pointer, wheel and
// key input over the picture. In full screen the stage asks for the system
// keys (Keyboard Lock), so that Alt+Tab or Escape reach the host; holding
// Escape still leaves full screen, as the browser provides.
//
// The session code keeps the state (zoom, whether frames arrived, the
// playback error) and passes it in; the stage reports what the video
// element tells it and what the user does. Input leaves only through
// `sendInput`, which puts it on the control channel.
//
// While input is on, the keyboard focus of the picture sits in a hidden
// field laid over it (see typingField.ts), so that this computer's input
// method can compose there; keys are read from it as from the picture.

import { useEffect, useRef, useState, type FocusEvent, type KeyboardEvent, type PointerEvent } from "react";
import { errorText } from "../../shared/errorText";
import { isInputMethodKey, type HeldInput } from "./heldInput";
import { KEYBOARD_MODES, storedKeyboardMode, storeKeyboardMode, type KeyboardMode } from "./keyboardMode";
import { clampToPicture, displayedVideo, mapElementPoint, mapToPicture } from "./pointMapping";
import { lockStateEvent, type PointerAction, type RemoteInputEvent } from "./remoteInput";
import { overlayText, placeholderLine, WAITING_TITLE, type IceCheckCounts } from "./stageText";
import { textEvents } from "./typedText";
import { attachTypingField, type TypingField } from "./typingField";
import { wheelDistance } from "./wheel";

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 2.5;
export const ZOOM_STEP = 0.25;

export const VIEW_ONLY_TEXT = "This session is view-only until the host separately allows input.";

/** What the video element has shown so far. */
export interface RemoteVideoState {
  /** A frame has arrived ("loadeddata" or "playing"). */
  hasData: boolean;
  /** Why playback failed; "" when it did not. */
  playbackError: string;
}

export interface RemoteVideoStageProps extends RemoteVideoState {
  /** The host's video, or null until its track arrives. */
  stream: MediaStream | null;
  /** The panel's peer label; the zoom goes back to 100 % whenever it becomes empty. */
  peerLabel: string;
  /** Whether the current session is a viewer session; input is captured only there. */
  isViewerSession: boolean;
  /** The peer connection's ICE state, or null without a peer connection. */
  iceState: RTCIceConnectionState | null;
  /** The latest connection statistics, or null before the first sample. */
  stats: IceCheckCounts | null;
  /** The service offered a relay: one of its ICE servers has a "turn:" or "turns:" URL. */
  turnConfigured: boolean;
  /** True while the host allows input. */
  controlEnabled: boolean;
  /** The remote-input status text; replaces the view-only note when not empty. */
  inputStatusText: string;
  /** 1 to 2.5 in steps of 0.25. */
  zoom: number;
  onZoomChange(zoom: number): void;
  /**
   * The video element's news: a new stream resets both values, a frame
   * sets `hasData`, a failed start or a media error sets `playbackError`.
   */
  onVideoStateChange(change: Partial<RemoteVideoState>): void;
  /** The session's held keys and buttons: pressed here, released on blur, when the page is hidden and when input goes off. */
  heldInput: HeldInput;
  sendInput(event: RemoteInputEvent): void;
  showErrorNotice(text: string): void;
}

/**
 * Moves are read from "pointerrawupdate" where the engine has it: it fires
 * as the input arrives, where "pointermove" waits for the page's next
 * animation frame. A fast mouse reports far more often than the host takes
 * input events, so moves closer together than this go out as one: the
 * latest position, at the end of the spacing. A move after a pause goes at
 * once.
 */
export const RAW_MOVE_SPACING_MS = 8;

function hasRawPointerUpdates(): boolean {
  return typeof window !== "undefined" && "onpointerrawupdate" in window;
}

/** A move over the picture (or, with a button held, along its edge), or null. */
function pointerMove(
  element: HTMLVideoElement,
  clientX: number,
  clientY: number,
  heldInput: HeldInput,
): RemoteInputEvent | null {
  const shown = displayedVideo(element);
  const point = mapToPicture(shown, clientX, clientY);
  // A drag that leaves the picture holds the host's pointer at its edge.
  const to = point ?? (heldInput.holdsButton() ? clampToPicture(shown, clientX, clientY) : null);
  return to ? heldInput.moved(to) : null;
}

/** The Keyboard Lock API, where the engine has it. */
interface KeyboardLock {
  lock(codes?: string[]): Promise<void>;
  unlock(): void;
}

function keyboardLock(): KeyboardLock | null {
  const keyboard = (navigator as Navigator & { keyboard?: Partial<KeyboardLock> }).keyboard;
  return keyboard?.lock && keyboard.unlock ? (keyboard as KeyboardLock) : null;
}

/** Keys whose own press changes the lock state it would report. */
const LOCK_KEYS = new Set(["CapsLock", "NumLock"]);

/** An input event that can tell the lock state: keyboard, mouse and pointer events can. */
interface ModifierSource {
  code?: string;
  getModifierState?(key: string): boolean;
}

export function zoomedOut(zoom: number): number {
  return Math.round(Math.max(MIN_ZOOM, zoom - ZOOM_STEP) * 100) / 100;
}

export function zoomedIn(zoom: number): number {
  return Math.min(MAX_ZOOM, zoom + ZOOM_STEP);
}

export function RemoteVideoStage(props: RemoteVideoStageProps) {
  const {
    stream,
    peerLabel,
    isViewerSession,
    iceState,
    stats,
    turnConfigured,
    controlEnabled,
    inputStatusText,
    zoom,
    hasData,
    playbackError,
    heldInput,
    sendInput,
    showErrorNotice,
  } = props;
  const stage = useRef<HTMLDivElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const [fullScreen, setFullScreen] = useState(false);
  // The peer label of a viewer session is the host's fingerprint.
  const [keyboardMode, setKeyboardMode] = useState<KeyboardMode>(() => storedKeyboardMode(peerLabel));
  // The host's Caps Lock and Num Lock are brought in line with this
  // keyboard's whenever input comes on, this window comes back or the
  // picture gets the focus back. No browser lets a page read the lock state
  // by itself, nor from a focus event: only keyboard, mouse and pointer
  // events carry it (getModifierState). So the state is due from then on and
  // goes just before the first key, or press or move over the picture, that
  // follows.
  const locksDue = useRef(true);
  const keyboardModeNow = useRef(keyboardMode);
  // The hidden field that holds the focus while input is on, and its reader.
  const typing = useRef<HTMLTextAreaElement>(null);
  const typingField = useRef<TypingField | null>(null);
  // The focus came to the picture from the keyboard: its ring is shown on the frame.
  const [keyboardFocus, setKeyboardFocus] = useState(false);
  // Sends a move still held back by the spacing of raw updates, so that a
  // press or release never overtakes it.
  const flushRawMove = useRef<(() => void) | null>(null);

  const inputOn = isViewerSession && controlEnabled;
  // Effects and the native wheel listener read the props as of now.
  const latest = useRef(props);
  useEffect(() => {
    latest.current = props;
    keyboardModeNow.current = keyboardMode;
  });

  /** Sends the lock state once it is due, read from `event`. */
  const syncLocks = useRef((event: ModifierSource) => {
    if (!locksDue.current || !event.getModifierState || LOCK_KEYS.has(event.code ?? "")) return;
    locksDue.current = false;
    // Typed characters carry their case already; the host's Caps Lock would
    // only turn them over again.
    if (keyboardModeNow.current !== "physical") return;
    latest.current.sendInput(lockStateEvent(event.getModifierState("CapsLock"), event.getModifierState("NumLock")));
  }).current;

  useEffect(() => {
    if (peerLabel === "" && latest.current.zoom !== MIN_ZOOM) latest.current.onZoomChange(MIN_ZOOM);
    setKeyboardMode(storedKeyboardMode(peerLabel));
  }, [peerLabel]);

  useEffect(() => {
    if (inputOn) locksDue.current = true;
  }, [inputOn]);

  useEffect(() => {
    const field = typing.current;
    if (!inputOn || !field) return;
    const attached = attachTypingField(field, (text) => {
      const { isViewerSession: viewer, controlEnabled: enabled, sendInput: send } = latest.current;
      if (!viewer || !enabled) return;
      for (const event of textEvents(text)) send(event);
    });
    typingField.current = attached;
    return () => {
      attached.detach();
      typingField.current = null;
    };
  }, [inputOn]);

  useEffect(() => {
    const lock = keyboardLock();
    if (!lock || !fullScreen || !inputOn) return;
    // Refused (not full screen after all, or not allowed): the browser keeps
    // its shortcuts, which is what the user has without it.
    lock.lock().catch(() => {});
    return () => lock.unlock();
  }, [fullScreen, inputOn]);

  useEffect(() => {
    latest.current.onVideoStateChange({ hasData: false, playbackError: "" });
    const element = video.current;
    if (!element) return;
    element.srcObject = stream;
    if (!stream) return;
    let current = true;
    // Some engines still answer play() without a promise.
    const started: Promise<void> | undefined = element.play();
    started?.catch((error: unknown) => {
      if (!current) return;
      latest.current.onVideoStateChange({
        playbackError: `Could not start remote video playback: ${errorText(error)}`,
      });
    });
    return () => {
      current = false;
    };
  }, [stream]);

  useEffect(() => {
    const onChange = () =>
      setFullScreen(stage.current !== null && document.fullscreenElement === stage.current);
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, []);

  useEffect(() => {
    const element = video.current;
    if (!element) return;
    // Registered by hand: React's wheel listeners are passive, and the page
    // must not scroll while the wheel is meant for the remote screen.
    const onWheel = (event: WheelEvent) => {
      const { isViewerSession: viewer, controlEnabled: enabled } = latest.current;
      if (!viewer || !enabled) return;
      const point = mapElementPoint(element, event.clientX, event.clientY);
      if (!point || event.deltaY === 0) return;
      event.preventDefault();
      const distance = wheelDistance(event.deltaY, event.deltaMode);
      if (distance === null) return;
      latest.current.sendInput({ type: "scroll", x: point.x, y: point.y, delta_y: distance });
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  useEffect(() => {
    const element = video.current;
    if (!element || !hasRawPointerUpdates()) return;
    let lastSent = -Infinity;
    let waiting: { clientX: number; clientY: number } | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const send = (clientX: number, clientY: number) => {
      const { heldInput: held, isViewerSession: viewer, controlEnabled: enabled } = latest.current;
      if (!viewer || !enabled) return;
      lastSent = performance.now();
      const move = pointerMove(element, clientX, clientY, held);
      if (move) latest.current.sendInput(move);
    };
    const flush = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (waiting) send(waiting.clientX, waiting.clientY);
      waiting = null;
    };
    const onRawUpdate = (event: Event) => {
      const { clientX, clientY } = event as MouseEvent;
      const { isViewerSession: viewer, controlEnabled: enabled } = latest.current;
      if (viewer && enabled && mapElementPoint(element, clientX, clientY)) syncLocks(event as MouseEvent);
      const wait = lastSent + RAW_MOVE_SPACING_MS - performance.now();
      if (wait <= 0 && timer === null) {
        send(clientX, clientY);
        return;
      }
      waiting = { clientX, clientY };
      timer ??= setTimeout(flush, Math.max(0, wait));
    };
    element.addEventListener("pointerrawupdate", onRawUpdate);
    flushRawMove.current = flush;
    return () => {
      element.removeEventListener("pointerrawupdate", onRawUpdate);
      if (timer !== null) clearTimeout(timer);
      flushRawMove.current = null;
    };
  }, [syncLocks]);

  useEffect(() => {
    // Keys and buttons let go while the page is hidden or another window
    // has the focus never reach this page: release them on the host now.
    const release = () => {
      const { heldInput: held, isViewerSession: viewer, controlEnabled: enabled } = latest.current;
      held.releaseAll(viewer && enabled ? latest.current.sendInput : null);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") release();
    };
    const onFocus = () => {
      locksDue.current = true;
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", release);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", release);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  const toggleFullScreen = async () => {
    try {
      if (fullScreen) await document.exitFullscreen();
      else await stage.current!.requestFullscreen();
    } catch (error) {
      showErrorNotice(`Could not change full-screen mode: ${errorText(error)}`);
    }
  };

  /**
   * Gives the picture the keyboard focus: to the typing field while input
   * is on, placed where the pointer pressed (an input method shows its
   * candidates beside the field, so beside the text being typed into).
   */
  const focusPicture = (element: HTMLElement, at?: { clientX: number; clientY: number }) => {
    const field = typing.current;
    if (!field) {
      element.focus();
      return;
    }
    const frame = field.parentElement;
    if (at && frame) {
      const box = frame.getBoundingClientRect();
      field.style.left = `${Math.round(at.clientX - box.left)}px`;
      field.style.top = `${Math.round(at.clientY - box.top)}px`;
    }
    field.focus({ preventScroll: true });
  };

  const changeKeyboardMode = (mode: KeyboardMode) => {
    // Keys held under one mode are let go before the other takes over.
    heldInput.releaseAll(inputOn ? sendInput : null);
    setKeyboardMode(mode);
    storeKeyboardMode(peerLabel, mode);
    locksDue.current = true;
  };

  const onPointer = (action: PointerAction) => (event: PointerEvent<HTMLVideoElement>) => {
    if (!inputOn) return;
    const element = event.currentTarget;
    const shown = displayedVideo(element);
    const point = mapToPicture(shown, event.clientX, event.clientY);
    if (action !== "move") flushRawMove.current?.();
    if (action === "down") {
      if (!point) return;
      event.preventDefault();
      setKeyboardFocus(false);
      focusPicture(element, event);
      syncLocks(event.nativeEvent);
      try {
        // Moves and the release then reach the video wherever the pointer goes.
        element.setPointerCapture(event.pointerId);
      } catch {
        // The pointer is already gone; there is nothing left to capture.
      }
      sendInput(heldInput.buttonDown(event.button, point));
    } else if (action === "move") {
      if (hasRawPointerUpdates()) return;  // sent from the raw updates
      if (point) syncLocks(event.nativeEvent);
      const move = pointerMove(element, event.clientX, event.clientY, heldInput);
      if (move) sendInput(move);
    } else if (point || heldInput.holdsButton(event.button)) {
      // A button the host holds goes up wherever it was let go.
      sendInput(heldInput.buttonUp(event.button, point ?? clampToPicture(shown, event.clientX, event.clientY)));
    }
  };

  // Every key-down goes, repeats included: the host repeats a held key at
  // this computer's rate. The Meta keys and an input method's keys are left
  // to this computer (and not cancelled: the input method needs them); what
  // the input method commits goes as text, from the typing field.
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (!inputOn) return;
    const native = event.nativeEvent;
    if (native.code === "MetaLeft" || native.code === "MetaRight") return;
    if (typingField.current?.composing() || isInputMethodKey(native)) {
      heldInput.keptLocal(native.code);
      return;
    }
    event.preventDefault();
    syncLocks(native);
    const phantom = heldInput.phantomControl(native);
    if (phantom) sendInput(phantom);
    const input = heldInput.keyDown(native, keyboardMode);
    if (input) {
      sendInput(input);
      typingField.current?.keyForwarded(native.key);
    }
  };

  const onKeyUp = (event: KeyboardEvent<HTMLElement>) => {
    if (!inputOn) return;
    typingField.current?.keyDone();
    const release = heldInput.keyUp(event.nativeEvent);
    if (!release) return;
    event.preventDefault();
    sendInput(release);
  };

  const onFrameFocus = (event: FocusEvent<HTMLElement>) => {
    // Back to the picture from elsewhere: the host's locks are due again.
    if (!event.currentTarget.contains(event.relatedTarget)) locksDue.current = true;
  };

  const onFrameBlur = (event: FocusEvent<HTMLElement>) => {
    // Within the picture (the video handing the focus to the field) nothing is let go.
    if (event.currentTarget.contains(event.relatedTarget)) return;
    setKeyboardFocus(false);
    heldInput.releaseAll(inputOn ? sendInput : null);
  };

  const conditions = { isViewerSession, iceState, stats, turnConfigured, playbackError };
  const noStream = stream === null;
  const overlay = !noStream && !hasData ? overlayText(conditions) : null;

  return (
    <div className="remote-viewer">
      <p className="card-text">{inputStatusText !== "" ? inputStatusText : VIEW_ONLY_TEXT}</p>
      <div ref={stage} className={fullScreen ? "remote-stage full-screen" : "remote-stage"}>
        <div className="remote-toolbar" role="toolbar" aria-label="Remote screen controls">
          <div className="zoom-controls" role="group" aria-label="Zoom controls">
            <button
              type="button"
              className="button secondary"
              aria-label="Zoom out"
              title="Zoom out"
              disabled={noStream || zoom <= MIN_ZOOM}
              onClick={() => props.onZoomChange(zoomedOut(zoom))}
            >
              −
            </button>
            <span className="zoom-readout">{Math.round(zoom * 100)}%</span>
            <button
              type="button"
              className="button secondary"
              aria-label="Zoom in"
              title="Zoom in"
              disabled={noStream || zoom >= MAX_ZOOM}
              onClick={() => props.onZoomChange(zoomedIn(zoom))}
            >
              +
            </button>
            <button
              type="button"
              className="button secondary"
              disabled={noStream || zoom === MIN_ZOOM}
              onClick={() => props.onZoomChange(MIN_ZOOM)}
            >
              Reset
            </button>
          </div>
          {isViewerSession && (
            <label className="keyboard-mode">
              Keyboard
              <select
                aria-label="Keyboard mode"
                value={keyboardMode}
                onChange={(event) => changeKeyboardMode(event.target.value as KeyboardMode)}
              >
                {KEYBOARD_MODES.map(({ mode, label }) => (
                  <option key={mode} value={mode}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button
            type="button"
            className="button secondary"
            aria-label={fullScreen ? "Exit full screen" : "Enter full screen"}
            title={fullScreen ? "Exit full screen (Esc)" : "Enter full screen"}
            onClick={() => void toggleFullScreen()}
          >
            {fullScreen ? "Exit full screen" : "Full screen"}
          </button>
        </div>
        <div
          className={keyboardFocus && inputOn ? "remote-frame keyboard-focus" : "remote-frame"}
          onKeyDown={onKeyDown}
          onKeyUp={onKeyUp}
          onFocus={onFrameFocus}
          onBlur={onFrameBlur}
        >
          <video
            ref={video}
            className="remote-video"
            hidden={noStream}
            aria-label="Remote approved screen"
            muted
            autoPlay
            playsInline
            tabIndex={inputOn ? 0 : undefined}
            style={{ transform: `scale(${zoom})` }}
            onLoadedData={() => props.onVideoStateChange({ hasData: true })}
            onPlaying={() => props.onVideoStateChange({ hasData: true })}
            onError={(event) => {
              const code = event.currentTarget.error?.code ?? 0;
              props.onVideoStateChange({
                playbackError: `Remote video playback failed (media error ${code}).`,
              });
            }}
            onContextMenu={(event) => event.preventDefault()}
            onPointerMove={onPointer("move")}
            onPointerDown={onPointer("down")}
            onPointerUp={onPointer("up")}
            onPointerCancel={() => heldInput.releaseButtons(inputOn ? sendInput : null)}
            onLostPointerCapture={() => heldInput.releaseButtons(inputOn ? sendInput : null)}
            onFocus={(event) => {
              // Reached from the keyboard (a press focuses the field itself):
              // the keys belong in the field, and the ring on the frame shows where they go.
              if (!typing.current) return;
              setKeyboardFocus(true);
              focusPicture(event.currentTarget);
            }}
          />
          {inputOn && (
            <textarea
              ref={typing}
              className="remote-typing"
              aria-hidden="true"
              tabIndex={-1}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
            />
          )}
          {noStream && (
            <div className="remote-placeholder">
              <p className="remote-placeholder-title">{WAITING_TITLE}</p>
              <p className="remote-placeholder-text">{placeholderLine(conditions)}</p>
            </div>
          )}
          {overlay && (
            <div className="remote-overlay">
              <p className="remote-placeholder-title">{overlay.title}</p>
              <p className="remote-placeholder-text">{overlay.line}</p>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
