// The text a failure shows to the user: an error object's message, otherwise
// the value's own text. A failed core command rejects with the core's error
// text, which therefore reaches the user unchanged.

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    const { message } = error as { message: unknown };
    if (typeof message === "string") return message;
  }
  return String(error);
}

/** Shown when the core answers a command with something of the wrong shape. */
export const UNEXPECTED_ANSWER_TEXT = "The Corvane core returned an unexpected answer.";

/** A JSON object (not null, not an array). */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
