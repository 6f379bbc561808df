// The keys and mouse buttons this viewer has told the host are down.
// Whatever is still held when the video loses focus, the page is hidden or
// the host turns input off is released on the host, so that nothing stays
// stuck down on the other computer.
//
// One tracker belongs to one session: the session code creates it, hands it
// to the video stage (which feeds it the key and button events) and uses it
// when the host's "input-state" turns input off.

import type { KeyboardMode } from "./keyboardMode";
import { keyEvent, pointerEvent, textEvent, type PicturePoint, type RemoteInputEvent } from "./remoteInput";

export type SendInput = (event: RemoteInputEvent) => void;

/** What the tracker needs from a DOM KeyboardEvent. */
export interface KeyLike {
  code: string;
  repeat: boolean;
  key?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  isComposing?: boolean;
  /** 229 for a key an input method took (the deprecated code says so where `key` does not). */
  keyCode?: number;
  timeStamp?: number;
  getModifierState?(key: string): boolean;
}

/**
 * Windows reports AltGr as a left Control and a right Alt pressed at the
 * same moment; the Control is not the user's and, on the host, would turn
 * the AltGr character into a Ctrl shortcut.
 */
const PHANTOM_CONTROL_WINDOW_MS = 20;

/**
 * The Meta (Windows) keys stay on this computer: the host refuses them, as
 * they open the desktop's own menus beyond the shared monitor.
 */
const LOCAL_ONLY_CODES = new Set(["MetaLeft", "MetaRight"]);

/** The keyCode engines give a key that an input method processes. */
const INPUT_METHOD_KEY_CODE = 229;

/**
 * A key this computer's input method is using to compose (Japanese, Chinese,
 * Korean, some dead-key layouts): its presses and releases are the input
 * method's, and what it composes goes to the host as text once committed.
 */
export function isInputMethodKey(event: KeyLike): boolean {
  return event.isComposing === true || event.key === "Process" || event.keyCode === INPUT_METHOD_KEY_CODE;
}

/**
 * The character a printable key made, for the "Type characters" mode; null
 * for keys that act rather than type (Enter, arrows, F-keys: their `key` is
 * a name), for Space (the same key everywhere, and a key to games and
 * players), for dead keys and for shortcuts with Ctrl, Alt or Meta. AltGr
 * counts as no modifier although Windows reports it as Ctrl and Alt.
 */
function typedCharacter(event: KeyLike): string | null {
  const key = event.key ?? "";
  if ([...key].length !== 1 || key === " " || /\p{Cc}/u.test(key)) return null;
  const altGraph = event.getModifierState?.("AltGraph") ?? false;
  if (event.metaKey || ((event.ctrlKey || event.altKey) && !altGraph)) return null;
  return key;
}

export class HeldInput {
  private readonly held = new Set<string>();
  /** Keys whose press went as text (or not at all): their release goes nowhere. */
  private readonly typed = new Set<string>();
  /** The last key that went down, to recognise the Control that comes with AltGr. */
  private lastDown: { code: string; timeStamp?: number } | null = null;
  /** Buttons pressed on the host, with where the pointer last was on the picture. */
  private readonly buttons = new Set<number>();
  private lastPoint: PicturePoint = { x: 0, y: 0 };

  /**
   * A key went down (or repeats while held, at this computer's own repeat
   * rate): the event to send, or null when nothing goes to the host. In the
   * "characters" mode a printable key goes as the text it made here.
   */
  /**
   * The release of the left Control that Windows adds to AltGr, when
   * `event` is that AltGr; null otherwise. Its own release later goes
   * nowhere.
   */
  phantomControl(event: KeyLike): RemoteInputEvent | null {
    const before = this.lastDown;
    if (event.code !== "AltRight" || event.key !== "AltGraph" || before?.code !== "ControlLeft") return null;
    if (!this.held.has("ControlLeft")) return null;
    if (before.timeStamp !== undefined && event.timeStamp !== undefined) {
      if (Math.abs(event.timeStamp - before.timeStamp) > PHANTOM_CONTROL_WINDOW_MS) return null;
    }
    this.held.delete("ControlLeft");
    this.typed.add("ControlLeft");
    return keyEvent("ControlLeft", false);
  }

  keyDown(event: KeyLike, mode: KeyboardMode = "physical"): RemoteInputEvent | null {
    if (!event.repeat) this.lastDown = { code: event.code, timeStamp: event.timeStamp };
    if (LOCAL_ONLY_CODES.has(event.code)) return null;
    // An input method is composing: its keys are its own.
    if (isInputMethodKey(event)) {
      this.keptLocal(event.code);
      return null;
    }
    // A character from no key of the keyboard (an on-screen keyboard, a
    // tool that types) has no place to press: it goes as text in any mode.
    if (event.code === "") {
      const character = typedCharacter(event);
      return character === null ? null : textEvent(character);
    }
    if (mode === "characters" && !this.held.has(event.code)) {
      // AltGr only serves to make characters here; on the host it would be
      // Ctrl+Alt to some applications.
      if (event.key === "AltGraph" || event.key === "Dead") {
        this.typed.add(event.code);
        return null;
      }
      const character = typedCharacter(event);
      if (character !== null) {
        this.typed.add(event.code);
        return textEvent(character);
      }
    }
    this.held.add(event.code);
    return keyEvent(event.code, true);
  }

  /**
   * A key went down that stays on this computer (an input method's): its
   * release goes nowhere either, unless the host already holds the key.
   */
  keptLocal(code: string): void {
    if (!this.held.has(code)) this.typed.add(code);
  }

  /** A key went up: the release to send, or null for a key that went as text. */
  keyUp(event: KeyLike): RemoteInputEvent | null {
    if (this.typed.delete(event.code) && !this.held.has(event.code)) return null;
    if (event.code === "" || LOCAL_ONLY_CODES.has(event.code)) return null;
    this.held.delete(event.code);
    return keyEvent(event.code, false);
  }

  /** A button went down on the picture: the press to send. */
  buttonDown(button: number, point: PicturePoint): RemoteInputEvent {
    this.buttons.add(button);
    this.lastPoint = point;
    return pointerEvent("down", point, button);
  }

  /** The pointer moved to a point on the picture: the move to send. */
  moved(point: PicturePoint): RemoteInputEvent {
    this.lastPoint = point;
    return pointerEvent("move", point, 0);
  }

  /** A button went up at `point` (the last point when not given): the release to send. */
  buttonUp(button: number, point: PicturePoint | null): RemoteInputEvent {
    this.buttons.delete(button);
    if (point) this.lastPoint = point;
    return pointerEvent("up", this.lastPoint, button);
  }

  /** Whether this button is down on the host; with no argument, whether any is. */
  holdsButton(button?: number): boolean {
    return button === undefined ? this.buttons.size > 0 : this.buttons.has(button);
  }

  /**
   * Releases every held button on the host, where the pointer last was, and
   * forgets them. `send` is null while input is off: then nothing may go
   * out, but the set is still emptied, as those buttons are no longer ours
   * to release.
   */
  releaseButtons(send: SendInput | null): void {
    const buttons = [...this.buttons];
    this.buttons.clear();
    if (send) for (const button of buttons) send(pointerEvent("up", this.lastPoint, button));
  }

  /** Releases every held button, then every held key, as releaseButtons does. */
  releaseAll(send: SendInput | null): void {
    this.releaseButtons(send);
    const codes = [...this.held];
    this.held.clear();
    this.typed.clear();
    if (send) for (const code of codes) send(keyEvent(code, false));
  }

  /** Forgets everything held without telling the host (the session is over). */
  clear(): void {
    this.typed.clear();
    this.held.clear();
    this.buttons.clear();
  }

  /** The held codes, in the order they went down. */
  codes(): string[] {
    return [...this.held];
  }
}
