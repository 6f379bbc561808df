// The input events the viewer sends over the control channel, in the form
// the host's core accepts (members in the order the host expects to read
// them: the variant's `type` first).

export type PointerAction = "move" | "down" | "up";

export type RemoteInputEvent =
  | { type: "pointer"; action: "move"; x: number; y: number }
  | { type: "pointer"; action: "down" | "up"; x: number; y: number; button: number }
  | { type: "scroll"; x: number; y: number; delta_y: number }
  | { type: "key"; code: string; pressed: boolean }
  | { type: "text"; text: string }
  | { type: "lock-state"; caps_lock: boolean; num_lock: boolean };

/** A point as a fraction of the remote picture: 0 = left or top edge, 1 = right or bottom edge. */
export interface PicturePoint {
  x: number;
  y: number;
}

export function pointerEvent(
  action: PointerAction,
  point: PicturePoint,
  button: number,
): RemoteInputEvent {
  // A move carries no button: the host would otherwise check a number it ignores.
  if (action === "move") return { type: "pointer", action, x: point.x, y: point.y };
  return { type: "pointer", action, x: point.x, y: point.y, button };
}

export function keyEvent(code: string, pressed: boolean): RemoteInputEvent {
  return { type: "key", code, pressed };
}

export function textEvent(text: string): RemoteInputEvent {
  return { type: "text", text };
}

export function lockStateEvent(capsLock: boolean, numLock: boolean): RemoteInputEvent {
  return { type: "lock-state", caps_lock: capsLock, num_lock: numLock };
}
