// The keys this viewer has told the host are down. Whatever is still held
// when the video loses focus or the host turns input off is released on the
// host, so that no key stays stuck down on the other computer.
//
// One tracker belongs to one session: the session code creates it, hands it
// to the video stage (which feeds it the key events) and uses it when the
// host's "input-state" turns input off.

import { keyEvent, type RemoteInputEvent } from "./remoteInput";

export type SendInput = (event: RemoteInputEvent) => void;

/** What the tracker needs from a DOM KeyboardEvent. */
export interface KeyLike {
  code: string;
  repeat: boolean;
}

export class HeldKeys {
  private readonly held = new Set<string>();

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

  /**
   * Releases every held key on the host and forgets them. `send` is null
   * while input is off: then nothing may go out, but the set is still
   * emptied, as those keys are no longer ours to release.
   */
  releaseAll(send: SendInput | null): void {
    const codes = [...this.held];
    this.held.clear();
    if (!send) return;
    for (const code of codes) send(keyEvent(code, false));
  }

  /** Forgets every key without telling the host (the session is over). */
  clear(): void {
    this.held.clear();
  }

  /** The held codes, in the order they went down. */
  codes(): string[] {
    return [...this.held];
  }
}
