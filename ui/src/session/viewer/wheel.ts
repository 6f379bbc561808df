// Turns a wheel event's vertical movement into the host's wheel units
// (120 per notch, positive when the wheel turns away from the user, which
// is the opposite sign of the page's deltaY).

/** WheelEvent.deltaMode values. */
export const DOM_DELTA_PIXEL = 0;
export const DOM_DELTA_LINE = 1;
export const DOM_DELTA_PAGE = 2;

/** The host refuses anything beyond one page either way. */
export const MAX_WHEEL_DISTANCE = 1200;

function unitsPer(deltaMode: number): number {
  if (deltaMode === DOM_DELTA_LINE) return 120;
  if (deltaMode === DOM_DELTA_PAGE) return 1200;
  return 1.2;
}

/** The wheel distance to send, or null when there is nothing to send. */
export function wheelDistance(deltaY: number, deltaMode: number): number | null {
  if (!Number.isFinite(deltaY) || deltaY === 0) return null;
  const units = Math.round(-deltaY * unitsPer(deltaMode));
  const limited = Math.max(-MAX_WHEEL_DISTANCE, Math.min(MAX_WHEEL_DISTANCE, units));
  // The host refuses a distance of 0 (and Math.round can give -0).
  return limited === 0 ? null : limited;
}
