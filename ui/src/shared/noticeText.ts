// A text that a component shows as a notice (see notices.tsx).
//
// Each assignment gets a serial number, and a notice's on-dismiss clears the
// text only while it still holds the assignment that raised that notice. A
// notice that is replaced, times out or is closed therefore clears its own
// text, but never a newer text that the component set in the meantime (for
// example after clearing the old text and setting a new one, when the old
// notice is still on screen and is replaced by the new one).

import { useCallback, useState } from "react";

export interface NoticeText {
  readonly text: string;
  readonly serial: number;
}

export const EMPTY_NOTICE_TEXT: NoticeText = { text: "", serial: 0 };

export function withText(current: NoticeText, text: string): NoticeText {
  return { text, serial: current.serial + 1 };
}

/** The cleared text, or `current` unchanged when it was set again since `serial`. */
export function clearedText(current: NoticeText, serial: number): NoticeText {
  return current.serial === serial ? { text: "", serial: current.serial + 1 } : current;
}

export interface NoticeTextState {
  readonly text: string;
  readonly serial: number;
  /** Sets the text; an empty text removes the notice's source. */
  set(text: string): void;
  /** Clears the text if it is still the assignment with this serial. */
  clear(serial: number): void;
}

/** A notice text held in component state. */
export function useNoticeText(): NoticeTextState {
  const [state, setState] = useState<NoticeText>(EMPTY_NOTICE_TEXT);
  const set = useCallback((text: string) => setState((current) => withText(current, text)), []);
  const clear = useCallback(
    (serial: number) => setState((current) => clearedText(current, serial)),
    [],
  );
  return { text: state.text, serial: state.serial, set, clear };
}
