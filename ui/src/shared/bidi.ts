// A device name comes from another computer and may carry right-to-left text
// or direction controls; isolated, it cannot reorder the words around it.

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

/** The name isolated for use inside a plain text (a notice, a status line). */
export function isolate(name: string): string {
  return `${FIRST_STRONG_ISOLATE}${name}${POP_DIRECTIONAL_ISOLATE}`;
}
