// Tells the signaling connection when the computer may have come back, so a
// pending reconnect need not sit out the rest of its wait: the system
// reports the network back, or the computer woke from sleep.
//
// No browser event says "the computer woke up". The wall clock does: it
// keeps running while the computer sleeps, while timers do not. A check
// every 15 s that finds far more wall-clock time gone by than it waited for
// has slept through that time. The margin is generous because a browser may
// hold a hidden window's timers back to about one run per minute, and that
// must not look like sleep; a short sleep the margin misses costs at most
// one reconnect wait (30 s). The check also runs when the window becomes
// visible again, which after a wake (the screen unlocked) is usually sooner
// than the next tick. A wall clock set forward by hand looks like a wake
// too; that only costs one early attempt.

/** How often the wall clock is compared against the time waited. */
export const WAKE_CHECK_INTERVAL_MS = 15_000;
/** Wall-clock time beyond the interval that counts as sleep (past a hidden window's once-a-minute timers). */
export const WAKE_MARGIN_MS = 90_000;

export type ResumeCause = "online" | "wake";

/**
 * Calls `onResume` whenever the network comes back or the computer wakes,
 * until the returned function is called.
 */
export function watchForResume(onResume: (cause: ResumeCause) => void): () => void {
  let lastCheck = Date.now();
  const check = () => {
    const now = Date.now();
    const gap = now - lastCheck;
    lastCheck = now;
    if (gap > WAKE_CHECK_INTERVAL_MS + WAKE_MARGIN_MS) onResume("wake");
  };
  const onOnline = () => onResume("online");
  const onVisibilityChange = () => {
    if (document.visibilityState === "visible") check();
  };

  const timer = setInterval(check, WAKE_CHECK_INTERVAL_MS);
  window.addEventListener("online", onOnline);
  document.addEventListener("visibilitychange", onVisibilityChange);
  return () => {
    clearInterval(timer);
    window.removeEventListener("online", onOnline);
    document.removeEventListener("visibilitychange", onVisibilityChange);
  };
}
