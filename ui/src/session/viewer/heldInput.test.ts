import { describe, expect, it, vi } from "vitest";
import { HeldInput, type KeyLike } from "./heldInput";

const press = (code: string, repeat = false) => ({ code, repeat });

describe("held keys", () => {
  it("forwards every repeat of a held key as a press, and one release", () => {
    const keys = new HeldInput();
    const sent = [
      keys.keyDown(press("KeyA")),
      keys.keyDown(press("KeyA", true)),
      keys.keyDown(press("KeyA", true)),
      keys.keyUp(press("KeyA")),
    ];
    expect(sent).toEqual([
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: true },
      { type: "key", code: "KeyA", pressed: false },
    ]);
    expect(keys.codes()).toEqual([]);
  });

  it("keeps the Meta keys and an input method's keys on this computer", () => {
    const keys = new HeldInput();
    expect(keys.keyDown(press("MetaLeft"))).toBeNull();
    expect(keys.keyUp(press("MetaLeft"))).toBeNull();
    expect(keys.keyDown({ code: "KeyA", repeat: false, key: "Process" })).toBeNull();
    expect(keys.keyDown({ code: "KeyA", repeat: false, key: "a", isComposing: true })).toBeNull();
    expect(keys.keyDown({ code: "KeyS", repeat: false, key: "Unidentified", keyCode: 229 })).toBeNull();
    expect(keys.codes()).toEqual([]);
    // Their releases stay here too; a key the host holds is still let go there.
    expect(keys.keyUp({ code: "KeyA", repeat: false, key: "a", isComposing: true })).toBeNull();
    expect(keys.keyUp({ code: "KeyS", repeat: false, key: "s" })).toBeNull();
    keys.keyDown(press("ShiftLeft"));
    keys.keptLocal("ShiftLeft");
    expect(keys.keyUp({ code: "ShiftLeft", repeat: false, isComposing: true })).toEqual({
      type: "key",
      code: "ShiftLeft",
      pressed: false,
    });
  });

  it("sends a character from no key of the keyboard as text, whatever the mode", () => {
    const keys = new HeldInput();
    expect(keys.keyDown({ code: "", repeat: false, key: "ü" })).toEqual({ type: "text", text: "ü" });
    expect(keys.keyUp({ code: "", repeat: false, key: "ü" })).toBeNull();
    expect(keys.keyDown({ code: "", repeat: false, key: "Unidentified" })).toBeNull();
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

describe("typing characters", () => {
  const key = (code: string, key: string, more: Partial<KeyLike> = {}): KeyLike => ({ code, key, repeat: false, ...more });
  const altGraph = { getModifierState: (name: string) => name === "AltGraph" };

  it("sends printable keys as the text they made here, repeats too, and their releases nowhere", () => {
    const keys = new HeldInput();
    const sent = [
      keys.keyDown(key("KeyZ", "y"), "characters"), // a German keyboard's Y key
      keys.keyDown(key("KeyZ", "y", { repeat: true }), "characters"),
      keys.keyUp(key("KeyZ", "y")),
      keys.keyDown(key("ShiftLeft", "Shift"), "characters"),
      keys.keyDown(key("Semicolon", "Ö"), "characters"),
      keys.keyUp(key("Semicolon", "Ö")),
      keys.keyUp(key("ShiftLeft", "Shift")),
    ];
    expect(sent).toEqual([
      { type: "text", text: "y" },
      { type: "text", text: "y" },
      null,
      { type: "key", code: "ShiftLeft", pressed: true },
      { type: "text", text: "Ö" },
      null,
      { type: "key", code: "ShiftLeft", pressed: false },
    ]);
  });

  it("sends AltGr characters as text without AltGr, and shortcuts, names and Space as keys", () => {
    const keys = new HeldInput();
    // Windows reports AltGr as Ctrl and Alt; the AltGraph state tells them apart.
    expect(keys.keyDown(key("AltRight", "AltGraph", altGraph), "characters")).toBeNull();
    expect(keys.keyDown(key("KeyQ", "@", { ctrlKey: true, altKey: true, ...altGraph }), "characters")).toEqual({
      type: "text",
      text: "@",
    });
    expect(keys.keyUp(key("AltRight", "AltGraph"))).toBeNull();
    expect(keys.keyDown(key("Quote", "Dead"), "characters")).toBeNull();
    expect(keys.keyDown(key("KeyE", "é"), "characters")).toEqual({ type: "text", text: "é" });
    for (const [event, code] of [
      [key("KeyC", "c", { ctrlKey: true }), "KeyC"],
      [key("F4", "F4", { altKey: true }), "F4"],
      [key("Enter", "Enter"), "Enter"],
      [key("ArrowLeft", "ArrowLeft"), "ArrowLeft"],
      [key("Space", " "), "Space"],
      [key("Backspace", "Backspace", { repeat: true }), "Backspace"],
    ] as const) {
      expect(keys.keyDown(event, "characters")).toEqual({ type: "key", code, pressed: true });
    }
  });

  it("lets go of the Control that Windows adds to AltGr, in either mode", () => {
    for (const mode of ["physical", "characters"] as const) {
      const keys = new HeldInput();
      const sent = [
        keys.keyDown(key("ControlLeft", "Control", { timeStamp: 100 }), mode),
        keys.phantomControl(key("AltRight", "AltGraph", { timeStamp: 100 })),
        keys.keyDown(key("AltRight", "AltGraph", { timeStamp: 100 }), mode),
        keys.keyUp(key("ControlLeft", "Control")),
      ];
      expect(sent).toEqual([
        { type: "key", code: "ControlLeft", pressed: true },
        { type: "key", code: "ControlLeft", pressed: false },
        mode === "physical" ? { type: "key", code: "AltRight", pressed: true } : null,
        null,
      ]);
    }
    // A Control the user pressed a while before AltGr is the user's.
    const keys = new HeldInput();
    keys.keyDown(key("ControlLeft", "Control", { timeStamp: 100 }));
    expect(keys.phantomControl(key("AltRight", "AltGraph", { timeStamp: 400 }))).toBeNull();
    expect(keys.keyUp(key("ControlLeft", "Control"))).toEqual({ type: "key", code: "ControlLeft", pressed: false });
  });
});
