// The host's monitors as both sides of a session see them. The host's core
// names them (list_displays); the host tells the viewer which exist and
// which one it is looking at ("displays"), and the viewer may ask for
// another one ("display-request"). Asking changes nothing by itself: only
// the host's own screen picker chooses what is shared.

import { isRecord } from "../shared/errorText";

export interface HostDisplay {
  name: string;
  width: number;
  height: number;
}

/** What the viewer knows of the host's monitors. */
export interface HostDisplays {
  displays: HostDisplay[];
  /** Index of the monitor being shared; null for a window or a monitor its size does not single out. */
  shown: number | null;
}

/** More monitors than any desk has; a longer list is not the host's. */
export const MAX_HOST_DISPLAYS = 16;
export const MAX_DISPLAY_NAME_LENGTH = 64;
/** Beyond any real monitor's pixels in either direction. */
export const MAX_DISPLAY_SIDE = 65_536;

function isSide(value: unknown): value is number {
  return Number.isInteger(value) && (value as number) > 0 && (value as number) <= MAX_DISPLAY_SIDE;
}

function isIndex(value: unknown, count: number): value is number {
  return Number.isInteger(value) && (value as number) >= 0 && (value as number) < count;
}

/** One monitor as the core listed it, or null when it is not one. */
export function readHostDisplay(value: unknown): HostDisplay | null {
  if (!isRecord(value)) return null;
  const { name, width, height } = value;
  if (typeof name !== "string" || name.length === 0 || name.length > MAX_DISPLAY_NAME_LENGTH) return null;
  if (!isSide(width) || !isSide(height)) return null;
  return { name, width, height };
}

/** The core's list_displays answer, or null when it is not a list of monitors. */
export function readDisplayList(value: unknown): HostDisplay[] | null {
  if (!Array.isArray(value) || value.length > MAX_HOST_DISPLAYS) return null;
  const displays = value.map(readHostDisplay);
  return displays.every((display) => display !== null) ? (displays as HostDisplay[]) : null;
}

/**
 * The monitor a capture of `size` shows: the one monitor of exactly that
 * size, as the core matches a grant. None when several share the size.
 */
export function shownDisplay(displays: readonly HostDisplay[], size: { width: number; height: number } | null): number | null {
  if (!size) return null;
  const matching = displays.flatMap((display, index) =>
    display.width === size.width && display.height === size.height ? [index] : [],
  );
  return matching.length === 1 ? matching[0]! : null;
}

/** The viewer's reading of a "displays" message; null drops it. */
export function readDisplaysMessage(message: Record<string, unknown>): HostDisplays | null {
  const displays = readDisplayList(message.displays);
  if (!displays) return null;
  const { shown } = message;
  if (shown !== null && !isIndex(shown, displays.length)) return null;
  return { displays, shown };
}

/** The host's reading of a "display-request": the asked monitor's index, or null to drop it. */
export function readDisplayRequest(message: Record<string, unknown>, known: readonly HostDisplay[]): number | null {
  return isIndex(message.display, known.length) ? message.display : null;
}

/** What the host reads when the viewer asks for a monitor. */
export function displayRequestText(viewerName: string, display: HostDisplay): string {
  return `${viewerName} asks to see ${display.name} (${display.width} × ${display.height}). Choose "Share another screen" to show it.`;
}

export function displayLabel(display: HostDisplay): string {
  return `${display.name} (${display.width} × ${display.height})`;
}
