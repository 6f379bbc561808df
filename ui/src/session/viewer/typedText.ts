// Text that reaches the host as typed characters rather than as keys (what
// an input method committed, a picker's emoji), cut to the form the host's
// core accepts: "text" events of 1 to 64 Unicode scalar values with no
// control characters but tab and line feed.

import { textEvent, type RemoteInputEvent } from "./remoteInput";

/** The most Unicode scalar values the host takes in one "text" event. */
export const MAX_TEXT_SCALARS = 64;

/** Whether the host may type this one code point. */
function typeable(character: string): boolean {
  const codePoint = character.codePointAt(0)!;
  // Half of a surrogate pair without its other half is no character at all.
  if (codePoint >= 0xd800 && codePoint <= 0xdfff) return false;
  return character === "\t" || character === "\n" || !/\p{Cc}/u.test(character);
}

/**
 * `text` as the events that type it on the host, in order: whole code
 * points only (a pair of UTF-16 halves stays together), at most
 * MAX_TEXT_SCALARS per event; none for text with nothing typeable.
 */
export function textEvents(text: string): RemoteInputEvent[] {
  // Spreading a string walks it by code point, not by UTF-16 unit.
  const characters = [...text].filter(typeable);
  const events: RemoteInputEvent[] = [];
  for (let start = 0; start < characters.length; start += MAX_TEXT_SCALARS) {
    events.push(textEvent(characters.slice(start, start + MAX_TEXT_SCALARS).join("")));
  }
  return events;
}
