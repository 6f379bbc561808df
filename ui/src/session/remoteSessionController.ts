// The remote session half of RemoteAccessPanel, outside React: the one
// current session, the routing of relayed peer signals and service errors,
// the peer connection's events, ICE candidates, the control channel, the
// host's remote-input grant, and the single way a session ends. It keeps the
// viewer's waiting access request in AccessRequests (accessRequests.ts), the
// connection sampling in SessionSampling (quality/sessionSampling.ts) and
// reports ICE states to iceRecovery.ts. The panel reads its display state as
// snapshots (subscribe / getSnapshot).
//
// Everything runs on the page's one event loop, but handlers interleave at
// every wait on the core or on WebRTC, so each continuation re-checks that
// its session is still the current record before it changes anything.

import { errorText } from "../shared/errorText";
import { SnapshotStore } from "../shared/snapshotStore";
import { answerOffer } from "./host/answerOffer";
import { answerAccessRequest, authenticateRequest, RequestRefusals } from "./host/hostAuthentication";
import { applyRemoteInput, grantRemoteInput, revokeRemoteInput } from "./host/remoteInput";
import type { HostShareStarted } from "./host/shareHandover";
import {
  announceDisplays,
  browserFirstFrame,
  endSessionWhenCaptureEnds,
  shareAnotherScreen,
  type ScreenSwitchDeps,
} from "./host/screenSwitch";
import { displayRequestText, readDisplayRequest } from "./displays";
import {
  acceptRemoteCandidate,
  candidateSignalText,
  flushPendingCandidates,
  parseRemoteCandidate,
} from "./iceCandidates";
import { attachControlChannel, sendControlMessage, type ControlMessage } from "./controlChannel";
import { CLIPBOARD_CHANNEL_LABEL } from "./clipboard/clipboardProtocol";
import { ClipboardSharing } from "./clipboard/clipboardSharing";
import { iceRecovered, scheduleIceRecovery } from "./iceRecovery";
import { createPeerConnection } from "./peerConnection";
import { sendPeerSignal, type Invoke, type PeerSignal } from "../signaling/peerSignals";
import { SessionSampling } from "./quality/sessionSampling";
import {
  createRemoteSession,
  hasTurnServer,
  iceIsConnected,
  type PendingAccessRequest,
  type RemoteSession,
} from "./remoteSession";
import type { RemoteAccessContext } from "./remoteAccessContext";
import type { SessionRuntime } from "./sessionRuntime";
import { AccessRequests } from "./accessRequests";
import { CLEARED_SESSION_DISPLAY, EMPTY_SESSION_VIEW, type SessionView } from "./sessionView";
import type { ConnectionHooks, LostStatus } from "../signaling/signalingConnection";
import { matchesPendingRequest, matchesSession } from "./relayMatching";
import {
  readSignalingMessage,
  signalingErrorOutcome,
  UNVERIFIED_DESCRIPTION_TEXT,
  type RelayedMessage,
} from "../signaling/signalRouting";
import { PEER_ENDED_TEXT, stopSession, type StopSessionContext } from "./stopSession";
import { createInactiveViewerFlow, type ViewerFlow, type ViewerFlowFactory } from "./viewer/viewerFlow";
import { captureDisplay, previewOf, stopTracks, type WebRtcApi } from "./webrtc";

export { ACCESS_REQUEST_TIMEOUT_MS, REQUEST_CANCELLED_TEXT, REQUEST_TIMED_OUT_TEXT } from "./accessRequests";

export const ANOTHER_SESSION_ACTIVE_TEXT = "Another session is active; the newly selected capture was stopped.";
export const TRUST_REMOVED_REQUEST_TEXT = "The trusted device was removed; its pending request was cancelled.";
export const REQUEST_LOST_REPLACED_TEXT =
  "This app connection was replaced. The pending access request was not delivered; reconnect and try again.";
export const REQUEST_LOST_DISCONNECTED_TEXT =
  "Signaling disconnected before the host responded. The pending access request was not delivered; reconnect and try again.";
export const CHECKING_RELAYED_ROUTE_TEXT = "Checking the encrypted media route…";
export const CHECKING_DIRECT_ROUTE_TEXT = "Checking a direct media route. This network may require a TURN relay.";

export function signalingFailedText(error: unknown): string {
  return `Signaling request failed: ${errorText(error)}`;
}

export function waitingForViewerText(displayName: string): string {
  return `Screen selected. Waiting for ${displayName} to connect.`;
}

export function receivingText(displayName: string): string {
  return `Receiving the approved screen from ${displayName}.`;
}

/** The status line of a session whose media route works. */
export function connectedText(session: RemoteSession): string {
  return session.role === "host"
    ? `Sharing the selected screen with ${session.displayName}.`
    : `Connected to ${session.displayName}'s approved screen.`;
}

export interface ControllerDeps {
  invoke: Invoke;
  webrtc: WebRtcApi;
  /** The panel's state and notices as of now. */
  context(): RemoteAccessContext;
  /** The viewer's half; inactive until the viewer work plugs in. */
  viewerFlow?: ViewerFlowFactory;
  /** The screen picker and first-frame wait of "Share another screen"; the browser's by default. */
  screenSwitch?: Partial<ScreenSwitchDeps>;
}

export class RemoteSessionController implements SessionRuntime, StopSessionContext, ConnectionHooks {
  readonly invoke: Invoke;
  readonly webrtc: WebRtcApi;
  readonly viewer: ViewerFlow;
  private session: RemoteSession | null = null;
  private readonly requests: AccessRequests;
  challengedViewer: { fingerprint: string; requestId: string } | null = null;
  /** The session whose grant or revoke call is running, if any. */
  private inputCallSession: RemoteSession | null = null;
  private readonly store = new SnapshotStore<SessionView>(EMPTY_SESSION_VIEW);
  private readonly sampling: SessionSampling;
  private readonly refusals: RequestRefusals;
  private readonly screenSwitch: ScreenSwitchDeps;
  /** Clipboard sharing of the current session: its switches, channel and items. */
  readonly clipboard: ClipboardSharing;

  constructor(private readonly deps: ControllerDeps) {
    this.invoke = deps.invoke;
    this.webrtc = deps.webrtc;
    this.clipboard = new ClipboardSharing({
      invoke: deps.invoke,
      current: () => this.session,
      isCurrent: (s) => this.isCurrent(s),
      sendControlMessage: (s, message) => this.sendControlMessage(s, message),
      showClipboard: (clipboard) => this.updateView({ clipboard }),
      showStatusNotice: (text) => this.showStatusNotice(text),
      showErrorNotice: (text) => this.showErrorNotice(text),
    });
    this.refusals = new RequestRefusals(() => this.webrtc.now());
    this.requests = new AccessRequests({
      updateView: (change) => this.updateView(change),
      showStatusNotice: (text) => this.showStatusNotice(text),
      requestEnded: () => this.viewer.requestEnded(),
      sendPeerSignal: (target, message) => this.sendPeerSignal(target, message),
    });
    this.sampling = new SessionSampling({
      currentSession: () => this.session,
      now: () => this.webrtc.now(),
      showStats: (stats) => this.updateView({ stats }),
      showStatsError: (statsError) => this.updateView({ statsError }),
      showAdaptationText: (adaptationText) => this.updateView({ adaptationText }),
    });
    this.viewer = (deps.viewerFlow ?? createInactiveViewerFlow)(this);
    this.screenSwitch = { captureDisplay, firstFrame: browserFirstFrame, ...deps.screenSwitch };
  }

  // --- for useSyncExternalStore -------------------------------------------

  readonly subscribe = this.store.subscribe;
  readonly getSnapshot = this.store.getSnapshot;

  // --- what the panel's connection reports (ConnectionHooks) ---------------

  onSignalingMessage = (payload: unknown): void => {
    const message = readSignalingMessage(payload);
    if (!message) return;
    if (message.kind === "error") {
      this.applySignalingError(message.code);
      return;
    }
    if (message.kind === "unverified") {
      this.descriptionUnverified(message.fromFingerprint, message.requestId);
      return;
    }
    const { fromFingerprint, message: relayed } = message;
    const session = this.session;
    const pending = this.pendingRequest();
    this.handleRelay(fromFingerprint, relayed).catch((error: unknown) =>
      this.relayFailed(session, pending, fromFingerprint, relayed, error),
    );
  };

  onTrustRevoked = (fingerprint: string): void => {
    const revoked = fingerprint.toLowerCase();
    if (this.session && this.session.fingerprint.toLowerCase() === revoked) {
      // The core already ended the capture and told the peer; neither is ours to repeat.
      void this.stopSession(false, false);
    }
    if (this.requests.pendingRequest()?.fingerprint === revoked) {
      this.setPendingRequest(null);
      this.showStatusNotice(TRUST_REMOVED_REQUEST_TEXT);
    }
  };

  onSignalingLost = (status: LostStatus): void => {
    if (this.requests.waiting()) {
      this.requests.cancelWaiting();
      this.showStatusNotice(status === "replaced" ? REQUEST_LOST_REPLACED_TEXT : REQUEST_LOST_DISCONNECTED_TEXT);
    }
    void this.stopSession(false);
  };

  onRemoved = (): void => {
    void this.stopSession(false);
  };

  // --- the panel's own actions ---------------------------------------------

  /** "Stop sharing" / "End session". */
  endSession = (): void => {
    void this.stopSession(true);
  };

  /** A trusted computer's "Connect" button. */
  requestView = (fingerprint: string): void => {
    this.viewer.requestView(fingerprint);
  };

  /** "Cancel request": the viewer stops waiting for the host's decision. */
  cancelRequest = (): void => {
    this.requests.cancelByUser();
  };

  /** The approved capture handed over by ScreenRequestDialog. */
  hostShareStarted = (share: HostShareStarted): void => {
    if (this.session) {
      stopTracks(share.stream);
      this.showErrorNotice(ANOTHER_SESSION_ACTIVE_TEXT);
      this.releaseRefusedCapture(share);
      return;
    }
    const session = createRemoteSession({
      requestId: share.requestId,
      fingerprint: share.fingerprint,
      displayName: share.displayName,
      role: "host",
      stream: share.stream,
      iceServers: this.context().iceServers,
    });
    session.preview = previewOf(this.webrtc, share.stream);
    this.beginSession(session, share.displayName, waitingForViewerText(share.displayName), {
      localStream: session.preview,
    });
    endSessionWhenCaptureEnds(this, session, share.stream);
  };

  /** The host's "Share another screen". */
  shareAnotherScreen = async (): Promise<void> => {
    const session = this.session;
    if (session) await shareAnotherScreen(this, this.screenSwitch, session);
  };

  /** "Allow mouse and keyboard" / "Revoke remote input". */
  toggleRemoteInput = async (): Promise<void> => {
    const session = this.session;
    if (!session || session.role !== "host" || !session.stream || this.inputCallSession === session) return;
    this.showErrorNotice("");
    this.inputCallSession = session;
    this.updateView({ remoteInputError: "", remoteInputBusy: true });
    try {
      if (session.controlEnabled) await revokeRemoteInput(this, session);
      else await grantRemoteInput(this, session);
    } finally {
      if (this.inputCallSession === session) this.inputCallSession = null;
      if (this.isCurrent(session)) this.updateView({ remoteInputBusy: false });
    }
  };

  /** The panel is shown (again): sampling follows the session from now on. */
  activate(): void {
    this.sampling.activate(this.sessionShown());
  }

  /** The panel went away: no more samples, whatever a late clean-up changes. */
  dispose(): void {
    this.sampling.dispose();
  }

  // --- SessionRuntime ------------------------------------------------------

  context(): RemoteAccessContext {
    return this.deps.context();
  }

  current(): RemoteSession | null {
    return this.session;
  }

  isCurrent(session: RemoteSession): boolean {
    return this.session === session;
  }

  beginSession(
    session: RemoteSession,
    peerLabel: string,
    statusLine: string,
    display: Partial<SessionView> = {},
  ): void {
    // Nothing measured for an earlier session may show under this one.
    this.sampling.stop();
    this.session = session;
    this.updateView({ ...display, peerLabel, statusLine, session: this.summary() });
    this.clipboard.sessionBegan(session);
  }

  stopSession = async (notifyPeer: boolean, revokeCapture = true): Promise<void> => {
    await stopSession(this, { notifyPeer, revokeCapture });
  };

  sendPeerSignal(targetFingerprint: string, message: PeerSignal): Promise<void> {
    return sendPeerSignal(this.invoke, targetFingerprint, message);
  }

  createPeerConnection(session: RemoteSession): RTCPeerConnection {
    const peer = createPeerConnection(session, this.webrtc, {
      isCurrent: (s) => this.isCurrent(s),
      localCandidate: (s, candidate) => void this.sendLocalCandidate(s, candidate),
      remoteStream: (s, stream) =>
        this.updateView({
          remoteStream: stream,
          remoteVideoHasData: false,
          playbackError: "",
          statusLine: receivingText(s.displayName),
        }),
      dataChannel: (s, channel) =>
        channel.label === CLIPBOARD_CHANNEL_LABEL
          ? this.attachClipboardChannel(s, channel)
          : this.attachControlChannel(s, channel),
      connectionStateChanged: (s, p) => this.onConnectionState(s, p),
      iceConnectionStateChanged: (s, p) => this.onIceConnectionState(s, p),
      stateChanged: () => this.refreshSummary(),
    });
    this.refreshSummary();
    return peer;
  }

  flushPendingCandidates(session: RemoteSession): Promise<void> {
    return flushPendingCandidates(session);
  }

  scheduleIceRecovery(session: RemoteSession, delayMs?: number): void {
    scheduleIceRecovery(
      {
        isCurrent: (s) => this.isCurrent(s),
        setStatusLine: (statusLine) => this.updateView({ statusLine }),
        stopSession: (notifyPeer) => this.stopSession(notifyPeer),
        restartIce: (s) => this.viewer.restartIce(s),
      },
      session,
      delayMs,
    );
  }

  attachControlChannel(session: RemoteSession, channel: RTCDataChannel): void {
    attachControlChannel(session, channel, {
      isCurrent: (s) => this.isCurrent(s),
      peerStopped: (s) => void this.peerStopped(s),
      inputState: (s, enabled) => {
        // Keys and buttons still held go up on the host before sending stops.
        if (!enabled) this.viewer.releaseHeldInput(s);
        s.controlEnabled = enabled;
        this.updateView({
          remoteInputEnabled: enabled,
          remoteInputStatus: enabled
            ? "Host enabled remote mouse and keyboard input. Click the screen to interact."
            : "Host has not enabled remote input. This session is view-only.",
        });
      },
      applyInput: (s, input) => {
        if (!s.inputSuspended && !s.switchingScreen) applyRemoteInput(this, s, input);
      },
      revokeInput: (s) => void revokeRemoteInput(this, s),
      inputLost: (s) => {
        s.controlEnabled = false;
        this.updateView({ remoteInputEnabled: false });
      },
      channelOpened: (s) => void announceDisplays(this, this.screenSwitch, s),
      hostDisplays: (_s, hostDisplays) => this.updateView({ hostDisplays }),
      displayRequested: (s, message) => {
        const index = readDisplayRequest(message, s.displays);
        const display = index === null ? undefined : s.displays[index];
        if (display) this.updateView({ displayRequest: displayRequestText(s.displayName, display) });
      },
      clipboard: (s, message) => this.clipboard.onControlMessage(s, message),
    });
    if (session.controlChannel === channel) this.clipboard.watchControlChannel(session, channel);
  }

  attachClipboardChannel(session: RemoteSession, channel: RTCDataChannel): void {
    this.clipboard.attachChannel(session, channel);
  }

  sendControlMessage(session: RemoteSession, message: ControlMessage): boolean {
    return sendControlMessage(session.controlChannel, message);
  }

  pendingRequest(): PendingAccessRequest | null {
    return this.requests.pendingRequest();
  }

  setPendingRequest(request: PendingAccessRequest | null): void {
    this.requests.setPendingRequest(request);
  }

  inFlightTarget(): string {
    return this.requests.inFlightTarget();
  }

  setInFlightTarget(target: string): void {
    this.requests.setInFlightTarget(target);
  }

  view(): SessionView {
    return this.store.getSnapshot();
  }

  updateView(change: Partial<SessionView>): void {
    this.store.update(change);
    this.sampling.sync(this.sessionShown());
  }

  showStatusNotice(text: string): void {
    this.context().showStatusNotice(text);
  }

  showErrorNotice(text: string): void {
    this.context().showErrorNotice(text);
  }

  // --- StopSessionContext ----------------------------------------------------

  takeCurrent(): RemoteSession | null {
    const session = this.session;
    if (!session) return null;
    this.session = null;
    if (this.inputCallSession === session) this.inputCallSession = null;
    this.clipboard.sessionEnded(session);
    this.refreshSummary();
    return session;
  }

  clearSessionDisplay(): void {
    this.viewer.sessionEnded();
    this.updateView(CLEARED_SESSION_DISPLAY);
  }

  setStatusLine(statusLine: string): void {
    this.updateView({ statusLine });
  }

  // --- internals -----------------------------------------------------------

  /**
   * A relayed message could not be handled. Only a message of the running
   * session ends it; anyone else's (a second viewer, a removed or unknown
   * device, a stray signal) must not, or any device that can reach us could
   * end a session it has no part in. A request this host cannot take is
   * refused to its sender, and the user reads the failure only when it
   * disturbs nothing running or concerns this computer's own request.
   */
  private relayFailed(
    session: RemoteSession | null,
    pending: PendingAccessRequest | null,
    from: string,
    message: RelayedMessage,
    error: unknown,
  ): void {
    if (matchesSession(session, from, message) && this.isCurrent(session)) {
      this.showStatusNotice(signalingFailedText(error));
      void this.stopSession(true);
      return;
    }
    if (message.type === "access-request" || message.type === "authentication") {
      this.refusals.refuse(this, from, message);
    }
    const ownRequest = matchesPendingRequest(pending, from, message);
    // A challenge for our request that cannot be answered leaves nothing to wait for.
    if (ownRequest && message.type === "challenge" && this.pendingRequest() === pending) this.setPendingRequest(null);
    if (this.session === null || ownRequest) this.showStatusNotice(signalingFailedText(error));
  }

  /**
   * The core dropped an offer or answer of this session whose signature is
   * not the peer's: someone between the two computers tried to put itself
   * in the connection. The attempt ends; the peer is told, so it does not
   * wait for a description that will never come.
   */
  private descriptionUnverified(from: string, requestId: string): void {
    const session = this.session;
    if (!matchesSession(session, from, { type: "unverified", requestId })) return;
    void this.stopSession(true).then(() => {
      this.updateView({ statusLine: UNVERIFIED_DESCRIPTION_TEXT });
      this.showErrorNotice(UNVERIFIED_DESCRIPTION_TEXT);
    });
  }

  private async handleRelay(from: string, message: RelayedMessage): Promise<void> {
    const session = this.session;
    switch (message.type) {
      case "access-request":
        return answerAccessRequest(this, from, message);
      case "authentication":
        return authenticateRequest(this, from, message);
      case "challenge":
        return this.viewer.onChallenge(from, message);
      case "decision":
        if (matchesPendingRequest(this.pendingRequest(), from, message)) return this.viewer.onDecision(from, message);
        return this.requests.declineLateApproval(from, message);
      case "offer":
        if (!matchesSession(session, from, message, "host") || !session.stream) return;
        return answerOffer(this, session, message.sdp);
      case "answer":
        if (!matchesSession(session, from, message, "viewer")) return;
        return this.viewer.onAnswer(session, message);
      case "ice-candidate":
        if (!matchesSession(session, from, message)) return;
        return acceptRemoteCandidate(session, parseRemoteCandidate(message.candidate));
      case "session-stop":
        if (!matchesSession(session, from, message)) return;
        return this.peerStopped(session);
    }
  }

  private async peerStopped(session: RemoteSession): Promise<void> {
    // The channel and the relay may both say so; the later one finds nothing to stop.
    if (!this.isCurrent(session)) return;
    if (await stopSession(this, { notifyPeer: false })) this.updateView({ statusLine: PEER_ENDED_TEXT });
  }

  private async sendLocalCandidate(session: RemoteSession, candidate: RTCIceCandidate): Promise<void> {
    try {
      await this.sendPeerSignal(session.fingerprint, {
        type: "ice-candidate",
        requestId: session.requestId,
        candidate: candidateSignalText(candidate),
      });
    } catch (error) {
      if (!this.isCurrent(session)) return;
      this.showErrorNotice(`Could not send ICE candidate: ${errorText(error)}`);
      void this.stopSession(false);
    }
  }

  private onConnectionState(session: RemoteSession, peer: RTCPeerConnection): void {
    this.refreshSummary();
    if (peer.connectionState === "connected") {
      this.updateView({ statusLine: connectedText(session) });
      if (session.role === "viewer") this.showStatusNotice(`Connected to ${session.displayName}'s screen.`);
    } else if (peer.iceConnectionState === "checking" && session.role === "viewer") {
      this.updateView({
        statusLine: hasTurnServer(session.iceServers) ? CHECKING_RELAYED_ROUTE_TEXT : CHECKING_DIRECT_ROUTE_TEXT,
      });
    } else if (peer.connectionState === "closed") {
      void this.stopSession(true);
    }
  }

  private onIceConnectionState(session: RemoteSession, peer: RTCPeerConnection): void {
    this.refreshSummary();
    const state = peer.iceConnectionState;
    if (iceIsConnected(state)) {
      iceRecovered(session);
      this.updateView({ statusLine: connectedText(session) });
    } else if (state === "disconnected" || state === "failed") {
      this.scheduleIceRecovery(session);
    }
  }

  /** Sampling runs exactly while a session is shown (its peer label is set). */
  private sessionShown(): boolean {
    return this.view().peerLabel !== "";
  }

  private applySignalingError(code: string): void {
    const outcome = signalingErrorOutcome(code, this.requests.waiting());
    if (outcome.cancelRequest) this.requests.cancelWaiting();
    if (outcome.variant === "status") this.showStatusNotice(outcome.text);
    else this.showErrorNotice(outcome.text);
  }

  /**
   * A capture approved while another session runs is stopped at once; the
   * core must not go on holding it as the active capture (no new request
   * could be approved until the app restarts), and its viewer, told it was
   * approved, must not wait for a picture that will never come. The notice
   * already tells the user what happened; these two only tidy up.
   */
  private releaseRefusedCapture(share: HostShareStarted): void {
    this.invoke("revoke_authorized_capture", { requestId: share.requestId }).catch(() => {});
    this.sendPeerSignal(share.fingerprint, { type: "session-stop", requestId: share.requestId }).catch(() => {});
  }

  private summary(): SessionView["session"] {
    const session = this.session;
    if (!session) return null;
    const { peer } = session;
    return {
      role: session.role,
      requestId: session.requestId,
      fingerprint: session.fingerprint,
      displayName: session.displayName,
      connectionState: peer?.connectionState ?? null,
      iceConnectionState: peer?.iceConnectionState ?? null,
      iceGatheringState: peer?.iceGatheringState ?? null,
    };
  }

  private refreshSummary(): void {
    this.updateView({ session: this.summary() });
  }
}
