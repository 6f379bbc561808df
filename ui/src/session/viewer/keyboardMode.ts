// How the viewer's keys reach the host, chosen per trusted computer and
// remembered on this computer.
//
// "Physical keys" (the default) presses on the host the key at the place the
// viewer pressed, so the host's layout decides the character: right for a
// pair of computers with the same layout. "Type characters" sends what the
// viewer's own layout made of a printable key as text, for layouts that
// differ; shortcuts with Ctrl or Alt, editing and navigation keys still go
// as keys.

export type KeyboardMode = "physical" | "characters";

export const KEYBOARD_MODES: ReadonlyArray<{ mode: KeyboardMode; label: string }> = [
  { mode: "physical", label: "Physical keys" },
  { mode: "characters", label: "Type characters" },
];

const STORAGE_PREFIX = "corvane.keyboard-mode.";

function storageKey(hostFingerprint: string): string {
  return STORAGE_PREFIX + hostFingerprint.trim().toLowerCase();
}

/** The mode last chosen for this host, or the default. */
export function storedKeyboardMode(hostFingerprint: string): KeyboardMode {
  if (hostFingerprint === "") return "physical";
  try {
    return window.localStorage.getItem(storageKey(hostFingerprint)) === "characters" ? "characters" : "physical";
  } catch {
    return "physical"; // storage unavailable: the default serves
  }
}

export function storeKeyboardMode(hostFingerprint: string, mode: KeyboardMode): void {
  if (hostFingerprint === "") return;
  try {
    if (mode === "physical") window.localStorage.removeItem(storageKey(hostFingerprint));
    else window.localStorage.setItem(storageKey(hostFingerprint), mode);
  } catch {
    // Not remembered; the choice still holds for this session.
  }
}
