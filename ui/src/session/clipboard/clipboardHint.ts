// Whether the host's user allowed clipboard sharing with a trusted computer
// in the last session where they allowed anything, remembered on the host
// per computer. It is only a hint beside the switches: every session still
// starts with sharing off.

import type { ClipboardDirections } from "./clipboardProtocol";

const STORAGE_PREFIX = "corvane.clipboard-allowed.";

type Stored = "both" | "to-viewer" | "from-viewer";

function storageKey(fingerprint: string): string {
  return STORAGE_PREFIX + fingerprint.trim().toLowerCase();
}

/** What was allowed last time with this computer, or null when nothing was (or nothing is known). */
export function storedClipboardHint(fingerprint: string): ClipboardDirections | null {
  if (fingerprint.trim() === "") return null;
  let stored: string | null;
  try {
    stored = window.localStorage.getItem(storageKey(fingerprint));
  } catch {
    return null; // storage unavailable: no hint
  }
  switch (stored as Stored | null) {
    case "both":
      return { hostToViewer: true, viewerToHost: true };
    case "to-viewer":
      return { hostToViewer: true, viewerToHost: false };
    case "from-viewer":
      return { hostToViewer: false, viewerToHost: true };
    default:
      return null;
  }
}

export function storeClipboardHint(fingerprint: string, allowed: ClipboardDirections): void {
  if (fingerprint.trim() === "") return;
  const { hostToViewer, viewerToHost } = allowed;
  const value: Stored | null =
    hostToViewer && viewerToHost ? "both" : hostToViewer ? "to-viewer" : viewerToHost ? "from-viewer" : null;
  try {
    if (value === null) window.localStorage.removeItem(storageKey(fingerprint));
    else window.localStorage.setItem(storageKey(fingerprint), value);
  } catch {
    // Not remembered; this session is unaffected.
  }
}

export function clipboardHintText(allowed: ClipboardDirections, peerName: string): string {
  if (allowed.hostToViewer && allowed.viewerToHost) {
    return `Last time, you allowed clipboard sharing both ways with ${peerName}.`;
  }
  if (allowed.viewerToHost) return `Last time, you allowed ${peerName} to paste into this computer.`;
  return `Last time, you let this computer's copies go to ${peerName}.`;
}
