import { describe, expect, it, vi } from "vitest";
import { HeldKeys } from "./heldKeys";

const press = (code: string, repeat = false) => ({ code, repeat });

describe("held keys", () => {
  it("sends one press per hold, however many repeats follow, and one release", () => {
    const keys = new HeldKeys();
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
    const keys = new HeldKeys();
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

  it("sends nothing while input is off but still empties the set", () => {
    const keys = new HeldKeys();
    keys.keyDown(press("KeyA"));
    keys.releaseAll(null);
    expect(keys.codes()).toEqual([]);
  });
});
