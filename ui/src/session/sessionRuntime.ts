// What the host and viewer halves of a session get to work with: the one
// current session, its peer connection and signals, the single way to end
// it, and the panel's display state. RemoteSessionController implements it.

import type { ControlMessage } from "./controlChannel";
import type { Invoke, PeerSignal } from "../signaling/peerSignals";
import type { PendingAccessRequest, RemoteSession } from "./remoteSession";
import type { RemoteAccessContext } from "./remoteAccessContext";
import type { SessionView } from "./sessionView";
import type { WebRtcApi } from "./webrtc";

export interface SessionRuntime {
  readonly invoke: Invoke;
  readonly webrtc: WebRtcApi;
  /** The panel's connection state, notices and busy flag as of now. */
  context(): RemoteAccessContext;

  current(): RemoteSession | null;
  /** Whether this very record is the active session. */
  isCurrent(session: RemoteSession): boolean;
  /**
   * Makes `session` the current one and shows it (peer label, status line,
   * connection sampling). The caller has checked that no session exists.
   */
  beginSession(session: RemoteSession, peerLabel: string, statusLine: string): void;
  /** Ends the current session; see stopSession.ts. Resolves when the clean-up is done. */
  stopSession(notifyPeer: boolean, revokeCapture?: boolean): Promise<void>;

  sendPeerSignal(targetFingerprint: string, message: PeerSignal): Promise<void>;
  /** Creates the session's peer connection with all its handlers and stores it in `peer`. */
  createPeerConnection(session: RemoteSession): RTCPeerConnection;
  flushPendingCandidates(session: RemoteSession): Promise<void>;
  /** Host: waits for the viewer to restart ICE; viewer: restarts ICE after `delayMs`. */
  scheduleIceRecovery(session: RemoteSession, delayMs?: number): void;
  /** Takes `channel` as the session's control channel (or closes it if it is not ours). */
  attachControlChannel(session: RemoteSession, channel: RTCDataChannel): void;
  /** Takes `channel` as the session's clipboard channel (see clipboard/clipboardSharing.ts). */
  attachClipboardChannel(session: RemoteSession, channel: RTCDataChannel): void;
  /** Sends on the session's control channel; false when it was dropped. */
  sendControlMessage(session: RemoteSession, message: ControlMessage): boolean;

  /**
   * Host: the viewer and request of the challenge this computer issued
   * last; only that viewer's "authentication" for it reaches the core.
   */
  challengedViewer: { fingerprint: string; requestId: string } | null;

  pendingRequest(): PendingAccessRequest | null;
  setPendingRequest(request: PendingAccessRequest | null): void;
  inFlightTarget(): string;
  setInFlightTarget(target: string): void;

  view(): SessionView;
  /** Changes the shown state (status line, remote stream, input texts, zoom…). */
  updateView(change: Partial<SessionView>): void;
  showStatusNotice(text: string): void;
  showErrorNotice(text: string): void;
}
