// The field that holds the keyboard focus over the remote picture while
// input is on. Keys pressed in it go to the host as keys, as they would from
// the picture itself; the field is there because this computer's input
// method (Japanese, Chinese or Korean input, dead keys on some systems, the
// emoji picker) only works in an editable element. What the input method
// commits goes to the host as text, and the field is emptied again.
//
// Engines compose like this: compositionstart; keydowns marked isComposing
// (or with key "Process", keyCode 229), which are the input method's own;
// input events of type "insertCompositionText"; compositionend carrying the
// committed text. Some engines send the last input event after
// compositionend, so the text is taken from compositionend alone.
//
// An "insertText" input outside a composition is text that no forwarded key
// made (a picker or an on-screen keyboard typing without keys): a forwarded
// key's keydown is cancelled, so it inserts nothing here, and should an
// engine insert it all the same, the text that follows that key is dropped.
// Pasting and dropping are refused: the clipboard is not shared.

/** Input types the field lets happen: typing and composing, nothing from the clipboard. */
const ACCEPTED_INPUT_TYPES = new Set([
  "insertText",
  "insertCompositionText",
  "deleteCompositionText",
  "insertFromComposition",
  "deleteByComposition",
]);

export interface TypingField {
  /** Between the input method's compositionstart and compositionend. */
  composing(): boolean;
  /**
   * A key just went to the host: should the same press insert its character
   * here all the same, that text is not sent again. `key` is the event's.
   */
  keyForwarded(key: string): void;
  /** A key went up: text from then on is not that key's. */
  keyDone(): void;
  detach(): void;
}

/** Sends what is typed into `field` by other means than forwarded keys to `onText`, until detached. */
export function attachTypingField(field: HTMLTextAreaElement, onText: (text: string) => void): TypingField {
  let composing = false;
  let forwardedKey = false;

  const onCompositionStart = () => {
    composing = true;
  };
  const onCompositionEnd = (event: CompositionEvent) => {
    composing = false;
    if (event.data) onText(event.data);
    field.value = "";
  };
  const onBeforeInput = (event: InputEvent) => {
    if (!ACCEPTED_INPUT_TYPES.has(event.inputType)) event.preventDefault();
  };
  const onInput = (event: Event) => {
    const { inputType, data, isComposing } = event as InputEvent;
    // Emptying the field mid-composition would end the input method's work.
    if (composing || isComposing) return;
    if (inputType === "insertText" && data && !forwardedKey) onText(data);
    forwardedKey = false;
    field.value = "";
  };

  field.addEventListener("compositionstart", onCompositionStart);
  field.addEventListener("compositionend", onCompositionEnd);
  field.addEventListener("beforeinput", onBeforeInput);
  field.addEventListener("input", onInput);
  return {
    composing: () => composing,
    keyForwarded: (key) => {
      // Only a key that names one character can insert one.
      if ([...key].length === 1) forwardedKey = true;
    },
    keyDone: () => {
      forwardedKey = false;
    },
    detach: () => {
      field.removeEventListener("compositionstart", onCompositionStart);
      field.removeEventListener("compositionend", onCompositionEnd);
      field.removeEventListener("beforeinput", onBeforeInput);
      field.removeEventListener("input", onInput);
    },
  };
}
