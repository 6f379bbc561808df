import { describe, expect, it, vi } from "vitest";
import { HeldInput } from "./heldInput";

const press = (code: string, repeat = false) => ({ code, repeat });

describe("held keys", () => {
  it("sends one press per hold, however many repeats follow, and one release", () => {
    const keys = new HeldInput();
    const sent = [
      keys.keyDown(press("KeyA")),
      keys.keyDown(press("KeyA", true)),
      keys.keyDown(press("KeyA", true)),
      keys.keyUp(press("KeyA")),
    ].filter((event) => event !== null);
    expect(sent).toEqual([
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: false },
    ]);
    expect(keys.codes()).toEqual([]);
  });

  it("releases every key still held, once, and forgets them", () => {
    const keys = new HeldInput();
    keys.keyDown(press("ShiftLeft"));
    keys.keyDown(press("KeyB"));
    keys.keyDown(press("KeyC"));
    keys.keyUp(press("KeyB"));
    const send = vi.fn();
    keys.releaseAll(send);
    expect(send.mock.calls.map(([event]) => event)).toEqual([
      { type: "key", code: "ShiftLeft", pressed: false },
      { type: "key", code: "KeyC", pressed: false },
    ]);
    keys.releaseAll(send);
    expect(send).toHaveBeenCalledTimes(2);
  });

  it("releases held buttons where the pointer last was, before the keys, and a released button only once", () => {
    const held = new HeldInput();
    held.buttonDown(0, { x: 0.1, y: 0.2 });
    held.buttonDown(2, { x: 0.3, y: 0.4 });
    held.keyDown(press("ControlLeft"));
    held.moved({ x: 0.5, y: 0.6 });
    expect(held.buttonUp(2, null)).toEqual({ type: "pointer", action: "up", x: 0.5, y: 0.6, button: 2 });
    const send = vi.fn();
    held.releaseAll(send);
    expect(send.mock.calls.map(([event]) => event)).toEqual([
      { type: "pointer", action: "up", x: 0.5, y: 0.6, button: 0 },
      { type: "key", code: "ControlLeft", pressed: false },
    ]);
    expect(held.holdsButton()).toBe(false);
  });

  it("sends nothing while input is off but still empties the set", () => {
    const keys = new HeldInput();
    keys.keyDown(press("KeyA"));
    keys.buttonDown(1, { x: 0.5, y: 0.5 });
    keys.releaseAll(null);
    expect(keys.codes()).toEqual([]);
    expect(keys.holdsButton()).toBe(false);
  });
});
