// The store behind each controller that lives outside React (the signaling
// connection, the remote session, the pairing workspace): one immutable
// snapshot, replaced on every change, read by components with
// useSyncExternalStore(store.subscribe, store.getSnapshot).

export class SnapshotStore<T> {
  private snapshot: T;
  private readonly listeners = new Set<() => void>();

  constructor(initial: T) {
    this.snapshot = initial;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): T => this.snapshot;

  /** Replaces the snapshot and tells every listener. */
  set(next: T): void {
    this.snapshot = next;
    // A listener may unsubscribe (or subscribe another) while it is told.
    for (const listener of [...this.listeners]) listener();
  }

  /** A new snapshot with `change` applied. */
  update(change: Partial<T>): void {
    this.set({ ...this.snapshot, ...change });
  }
}
