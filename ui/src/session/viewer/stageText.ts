// What the remote video stage says while there is no picture to show. The
// texts try to tell the user where the connection is stuck: no video path
// yet, no relay for networks that need one, or a firewall swallowing the
// connectivity checks.

export const WAITING_TITLE = "Waiting for the host's video…";
export const CONNECTING_TITLE = "Connecting to the host's screen…";
export const FAILED_TITLE = "Video connection failed";

export const FIREWALL_HINT =
  "ICE checks are sent but no replies are coming back. Allow Corvane through the firewall on both computers, and check that the router allows devices on the same Wi-Fi to communicate.";
export const PATH_CONNECTING_TEXT =
  "The host approved the request. The encrypted video path is still connecting.";
export const NO_TURN_WAITING_TEXT =
  "The host approved the request, but no TURN relay is configured. Direct connections may fail across different networks.";
export const NO_TURN_FAILED_TEXT =
  "No TURN relay is configured. Configure an authorized TURN service for connections across different networks.";
export const NO_FRAMES_TEXT =
  "No video frames have arrived yet. Keep both apps open while the connection recovers.";

/** The connectivity-check counters of the latest connection statistics. */
export interface IceCheckCounts {
  /** null when the statistics did not report it. */
  iceRequestsSent: number | null;
  iceResponsesReceived: number | null;
}

export interface StageConditions {
  isViewerSession: boolean;
  iceState: RTCIceConnectionState | null;
  stats: IceCheckCounts | null;
  /** The service offered a relay: one of its ICE servers has a "turn:" or "turns:" URL. */
  turnConfigured: boolean;
  playbackError: string;
}

/** Our checks leave, nothing answers: typically a firewall on one of the two computers. */
export function showsFirewallHint(c: StageConditions): boolean {
  return (
    c.isViewerSession &&
    c.iceState === "checking" &&
    c.stats !== null &&
    c.stats.iceRequestsSent !== null &&
    c.stats.iceRequestsSent >= 5 &&
    c.stats.iceResponsesReceived === 0
  );
}

/** The line under "Waiting for the host's video…" (no remote stream yet). */
export function placeholderLine(c: StageConditions): string {
  if (showsFirewallHint(c)) return FIREWALL_HINT;
  return c.turnConfigured ? PATH_CONNECTING_TEXT : NO_TURN_WAITING_TEXT;
}

/** The overlay shown while a remote stream exists but no frame has arrived. */
export function overlayText(c: StageConditions): { title: string; line: string } {
  const title = c.iceState === "failed" ? FAILED_TITLE : CONNECTING_TITLE;
  let line = NO_FRAMES_TEXT;
  if (c.playbackError !== "") line = c.playbackError;
  else if (showsFirewallHint(c)) line = FIREWALL_HINT;
  else if (c.iceState === "failed" && !c.turnConfigured) line = NO_TURN_FAILED_TEXT;
  return { title, line };
}
