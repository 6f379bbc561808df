// The one remote session this computer takes part in, as host (it shares its
// screen) or as viewer (it watches another computer's screen), and the
// viewer's access request that still waits for the host's decision.
//
// A session is one mutable record shared by reference. "Current" means this
// very record is the panel's active session; every handler, timer and
// continuation that belongs to a session checks that by identity before it
// changes anything, because a new session may reuse the same request
// identifier (a viewer asking again) but never the same record.

import type { HostDisplay } from "./displays";

export type SessionRole = "host" | "viewer";

export interface RemoteSession {
  /** Host: the approved request; viewer: the identifier from the host's decision. */
  readonly requestId: string;
  /** The other computer: the requester (host) or the host as relayed (viewer). */
  readonly fingerprint: string;
  /** Host: the requester's name; viewer: always VIEWER_PEER_NAME. */
  readonly displayName: string;
  readonly role: SessionRole;
  /** Host: the captured screen; viewer: null. */
  stream: MediaStream | null;
  /** Host: the stream its own panel shows (see previewOf); stopped with the session. */
  preview: MediaStream | null;
  /** Host: created on the first offer; viewer: at session start. */
  peer: RTCPeerConnection | null;
  /** Taken from the panel when the session starts, so a later reconnect does not change it. */
  readonly iceServers: RTCIceServer[];
  /** Host: the sender of the captured video, set while answering the first offer. */
  videoSender: RTCRtpSender | null;
  /** Host: index into the video quality ladder; 0 is the best quality. */
  videoBitrateTier: number;
  /** Host: healthy statistics samples in a row. */
  healthyNetworkSamples: number;
  /** Host: set for good once a quality step could not be applied. */
  bitrateAdaptationUnavailable: boolean;
  controlChannel: RTCDataChannel | null;
  /** Host: remote input granted; viewer: the host says input is on. */
  controlEnabled: boolean;
  /**
   * Host: granted, but the screen shared now is no monitor the core could
   * bind input to (a window, say); no input until a monitor is shared again.
   */
  inputSuspended: boolean;
  /** Host: the user is choosing another screen to share; input waits meanwhile. */
  switchingScreen: boolean;
  /** Host: the monitors the core listed when the viewer last learnt them. */
  displays: HostDisplay[];
  /** Candidates that arrived before they could be added (at most MAX_PENDING_CANDIDATES). */
  pendingCandidates: RTCIceCandidateInit[];
  /** Set while an ICE restart waits for its answer: candidates are queued meanwhile. */
  iceRestartPending: boolean;
  iceRestartAttempts: number;
  iceRecoveryTimer: ReturnType<typeof setTimeout> | null;
  iceRestartInFlight: boolean;
}

/** What a viewer calls its host: the host's own name is not known on this side. */
export const VIEWER_PEER_NAME = "remote host";

export interface NewSession {
  requestId: string;
  fingerprint: string;
  displayName: string;
  role: SessionRole;
  stream?: MediaStream | null;
  iceServers: readonly RTCIceServer[];
}

function copyIceServer(server: RTCIceServer): RTCIceServer {
  const urls = Array.isArray(server.urls) ? [...server.urls] : server.urls;
  return { ...server, urls };
}

export function createRemoteSession(init: NewSession): RemoteSession {
  return {
    requestId: init.requestId,
    fingerprint: init.fingerprint,
    displayName: init.displayName,
    role: init.role,
    stream: init.stream ?? null,
    preview: null,
    peer: null,
    iceServers: init.iceServers.map(copyIceServer),
    videoSender: null,
    videoBitrateTier: 0,
    healthyNetworkSamples: 0,
    bitrateAdaptationUnavailable: false,
    controlChannel: null,
    controlEnabled: false,
    inputSuspended: false,
    switchingScreen: false,
    displays: [],
    pendingCandidates: [],
    iceRestartPending: false,
    iceRestartAttempts: 0,
    iceRecoveryTimer: null,
    iceRestartInFlight: false,
  };
}

/** The viewer's access request that waits for the host's decision. */
export interface PendingAccessRequest {
  readonly requestId: string;
  /** Trimmed and lower-cased. */
  readonly fingerprint: string;
}

/** How fingerprints are compared in the page: letter case does not matter. */
export function sameFingerprint(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

/** The form in which a fingerprint is kept for a request: trimmed, lower case. */
export function requestFingerprint(fingerprint: string): string {
  return fingerprint.trim().toLowerCase();
}

/** ICE has a working route. */
export function iceIsConnected(state: RTCIceConnectionState | undefined): boolean {
  return state === "connected" || state === "completed";
}

/** Whether any URL of these servers is a TURN relay (scheme letters in any case). */
export function hasTurnServer(servers: readonly RTCIceServer[]): boolean {
  return servers.some((server) => {
    const urls = Array.isArray(server.urls) ? server.urls : [server.urls];
    return urls.some((url) => /^turns?:/i.test(url));
  });
}
