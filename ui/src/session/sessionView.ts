// What the page shows of the remote session: one immutable snapshot,
// replaced whenever something in it changes (see RemoteSessionController).

import type { HostDisplays } from "./displays";
import { EMPTY_CLIPBOARD_VIEW, type ClipboardView } from "./clipboard/clipboardSharing";
import type { ConnectionStats } from "./quality/connectionStats";
import type { PendingAccessRequest, SessionRole } from "./remoteSession";

/** The current session as the page's components need to know it. */
export interface SessionSummary {
  role: SessionRole;
  requestId: string;
  fingerprint: string;
  displayName: string;
  /** The session's peer connection states; null until it has a connection. */
  connectionState: RTCPeerConnectionState | null;
  iceConnectionState: RTCIceConnectionState | null;
  iceGatheringState: RTCIceGatheringState | null;
}

export interface SessionView {
  session: SessionSummary | null;
  /** The viewer's access request waiting for the host's decision. */
  pendingRequest: PendingAccessRequest | null;
  /** Lower-cased fingerprint of a request whose request_remote_screen call has not returned; "" when none. */
  inFlightTarget: string;
  /** Stays after the session ended, so the user can read how it ended. */
  statusLine: string;
  /** Host: the requester's name; viewer: the host's fingerprint; "" without a session. */
  peerLabel: string;
  /** Host: the captured screen. */
  localStream: MediaStream | null;
  /** Viewer: the host's screen. */
  remoteStream: MediaStream | null;
  remoteVideoHasData: boolean;
  playbackError: string;
  remoteInputEnabled: boolean;
  remoteInputStatus: string;
  remoteInputError: string;
  /** Host: a grant or revoke call is running. */
  remoteInputBusy: boolean;
  /** Viewer: 1 to 2.5. */
  zoom: number;
  /** Host: the user is choosing another screen. */
  screenSwitching: boolean;
  /** Host: the viewer's last request for another monitor; "" when none. */
  displayRequest: string;
  /** Viewer: the host's monitors, once the host told them. */
  hostDisplays: HostDisplays | null;
  stats: ConnectionStats | null;
  statsError: string;
  adaptationText: string;
  /** Which clipboard directions are on in this session (off without one). */
  clipboard: ClipboardView;
}

export const EMPTY_SESSION_VIEW: SessionView = {
  session: null,
  pendingRequest: null,
  inFlightTarget: "",
  statusLine: "",
  peerLabel: "",
  localStream: null,
  remoteStream: null,
  remoteVideoHasData: false,
  playbackError: "",
  remoteInputEnabled: false,
  remoteInputStatus: "",
  remoteInputError: "",
  remoteInputBusy: false,
  zoom: 1,
  screenSwitching: false,
  displayRequest: "",
  hostDisplays: null,
  stats: null,
  statsError: "",
  adaptationText: "",
  clipboard: EMPTY_CLIPBOARD_VIEW,
};

/** The part of the view that ends with a session (status line and request state stay). */
export const CLEARED_SESSION_DISPLAY: Partial<SessionView> = {
  localStream: null,
  remoteStream: null,
  remoteVideoHasData: false,
  playbackError: "",
  peerLabel: "",
  remoteInputEnabled: false,
  remoteInputStatus: "",
  remoteInputError: "",
  remoteInputBusy: false,
  zoom: 1,
  screenSwitching: false,
  displayRequest: "",
  hostDisplays: null,
  clipboard: EMPTY_CLIPBOARD_VIEW,
};
