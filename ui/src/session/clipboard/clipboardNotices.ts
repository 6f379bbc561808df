// What the user reads about clipboard items. A notice names the kind, the
// other computer and a limit, never the content: what was copied stays out
// of every text the page shows or writes.

import type { ClipboardKind } from "./clipboardProtocol";

const noun = (kind: ClipboardKind) => (kind === "text" ? "text" : "picture");

/** A limit in the units the user thinks in: "1 MiB", "16 MiB" (or KiB, bytes below that). */
export function limitText(bytes: number): string {
  const units: [number, string][] = [
    [1024 * 1024, "MiB"],
    [1024, "KiB"],
  ];
  for (const [size, unit] of units) {
    if (bytes >= size) {
      const value = bytes / size;
      return `${Number.isInteger(value) ? value : value.toFixed(1)} ${unit}`;
    }
  }
  return `${bytes} bytes`;
}

export function receivedText(kind: ClipboardKind, peerName: string): string {
  return `Clipboard ${noun(kind)} received from ${peerName}`;
}

/** This computer's copy was over the limit: the core kept nothing, nothing went out. */
export function tooLargeToSendText(kind: ClipboardKind, limit: number): string {
  const what = kind === "text" ? "The text" : "The picture";
  return `${what} is larger than the ${limitText(limit)} limit and was not sent.`;
}

export function oversizedItemText(kind: ClipboardKind, peerName: string, limit: number): string {
  return `The ${noun(kind)} from ${peerName} is larger than the ${limitText(limit)} limit and was refused.`;
}

export function overrunItemText(kind: ClipboardKind, peerName: string): string {
  return `The clipboard ${noun(kind)} from ${peerName} was refused: more data arrived than was announced.`;
}

export function unannouncedDataText(peerName: string): string {
  return `Clipboard data from ${peerName} was refused: it arrived without an announcement.`;
}

/** The core refused what arrived (not valid UTF-8, not a PNG, …); its text names no content. */
export function notAcceptedText(kind: ClipboardKind, peerName: string, error: string): string {
  return `The clipboard ${noun(kind)} from ${peerName} was not accepted: ${error}`;
}

export function sendFailedText(kind: ClipboardKind, error: string): string {
  return `Could not send the copied ${noun(kind)}: ${error}`;
}

export function sharingChangeFailedText(error: string): string {
  return `Could not change clipboard sharing: ${error}`;
}

export const PEER_STOPPED_SHARING_TEXT = "The other computer stopped clipboard sharing.";

/** The core's answer when a newer copy replaced the item being read: the newer one is on its way. */
export const ITEM_REPLACED_TEXT = "The clipboard item was replaced by a newer copy.";
