import { describe, expect, it, vi } from "vitest";
import { SnapshotStore } from "./snapshotStore";

describe("SnapshotStore", () => {
  it("gives a new snapshot for every change and tells each listener until it unsubscribes", () => {
    const store = new SnapshotStore({ a: 1, b: "x" });
    const first = store.getSnapshot();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);

    store.update({ a: 2 });
    expect(store.getSnapshot()).toEqual({ a: 2, b: "x" });
    expect(store.getSnapshot()).not.toBe(first);
    expect(first).toEqual({ a: 1, b: "x" });
    expect(listener).toHaveBeenCalledTimes(1);

    store.set({ a: 3, b: "y" });
    expect(store.getSnapshot()).toEqual({ a: 3, b: "y" });
    expect(listener).toHaveBeenCalledTimes(2);

    unsubscribe();
    store.update({ a: 4 });
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("tells every listener even when one unsubscribes another while being told", () => {
    const store = new SnapshotStore(0);
    const second = vi.fn();
    let unsubscribeSecond = () => {};
    store.subscribe(() => unsubscribeSecond());
    unsubscribeSecond = store.subscribe(second);
    store.set(1);
    expect(second).toHaveBeenCalledTimes(1);
    store.set(2);
    expect(second).toHaveBeenCalledTimes(1);
  });
});
