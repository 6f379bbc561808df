// The keys and mouse buttons this viewer has told the host are down.
// Whatever is still held when the video loses focus, the page is hidden or
// the host turns input off is released on the host, so that nothing stays
// stuck down on the other computer.
//
// One tracker belongs to one session: the session code creates it, hands it
// to the video stage (which feeds it the key and button events) and uses it
// when the host's "input-state" turns input off.

import { keyEvent, pointerEvent, type PicturePoint, type RemoteInputEvent } from "./remoteInput";

export type SendInput = (event: RemoteInputEvent) => void;

/** What the tracker needs from a DOM KeyboardEvent. */
export interface KeyLike {
  code: string;
  repeat: boolean;
}

export class HeldInput {
  private readonly held = new Set<string>();
  /** Buttons pressed on the host, with where the pointer last was on the picture. */
  private readonly buttons = new Set<number>();
  private lastPoint: PicturePoint = { x: 0, y: 0 };

  /**
   * A key went down: the press to send, or null for the key-downs a held key
   * repeats (the host presses once per hold; repeating is its own business).
   */
  keyDown(event: KeyLike): RemoteInputEvent | null {
    if (event.repeat) return null;
    this.held.add(event.code);
    return keyEvent(event.code, true);
  }

  /** A key went up: the release to send. */
  keyUp(event: KeyLike): RemoteInputEvent {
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
    if (send) for (const code of codes) send(keyEvent(code, false));
  }

  /** Forgets everything held without telling the host (the session is over). */
  clear(): void {
    this.held.clear();
    this.buttons.clear();
  }

  /** The held codes, in the order they went down. */
  codes(): string[] {
    return [...this.held];
  }
}
