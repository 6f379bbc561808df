// The viewer's half of a session: asking a trusted computer for a view,
// proving this device to the host, acting on the host's decision, making the
// offer (receive-only video plus the control channel), applying the answer,
// restarting ICE when the media path stalls, and the video stage with the
// input it captures while the host allows it.
//
// The controller owns the session record and everything both roles share;
// this flow only adds the viewer's own steps through the SessionRuntime. As
// everywhere in the session code, each continuation re-checks after every
// wait that its session is still the current record: the user may end the
// session, or the connection may drop, while the core or WebRTC is busy.

import { errorText, UNEXPECTED_ANSWER_TEXT } from "../../shared/errorText";
import { HeldInput, RemoteVideoStage, type RemoteInputEvent, type RemoteVideoState } from ".";
import { RECOVERY_FAILED_TEXT, ViewerIceRecovery, windowTimers } from "../iceRecovery";
import { CONTROL_CHANNEL_LABEL, displayRequestMessage, inputMessage } from "../controlChannel";
import { askedForDisplayText, HostDisplayList } from "./HostDisplayList";
import { CLIPBOARD_CHANNEL_LABEL } from "../clipboard/clipboardProtocol";
import {
  createRemoteSession,
  hasTurnServer,
  requestFingerprint,
  VIEWER_PEER_NAME,
  type RemoteSession,
} from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";
import type { SessionView } from "../sessionView";
import { matchesPendingRequest } from "../relayMatching";
import type { RelayedMessage } from "../../signaling/signalRouting";
import type { ViewerFlow } from "./viewerFlow";

export const REQUEST_SENT_TEXT = "Access request sent. Waiting for the host to approve.";
export const DISCONNECTED_BEFORE_CONFIRMED_TEXT =
  "Signaling disconnected before the request could be confirmed. Reconnect and try again.";
export const HOST_APPROVED_TEXT = "Host approved; establishing the view-only video connection.";
export const HOST_REJECTED_TEXT = "Host rejected the request. No screen was captured.";
/** A refusal that came before this device was even asked to prove itself: no person decided it. */
export const REQUEST_REFUSED_TEXT =
  "The other computer is busy or did not accept the request. No screen was shared; try again later.";
export const NEGOTIATING_TEXT = "Host approved. Negotiating a view-only video connection…";
export const ANOTHER_SESSION_TEXT = "Another remote session is already active.";
export const NO_OFFER_TEXT = "WebRTC did not produce an offer.";

export function proofSentText(requestId: string): string {
  return `Device proof sent for request ${requestId}.`;
}

/** A viewer session made ready before the host's decision (see `prepared`). */
interface PreparedSession {
  session: RemoteSession;
  peer: RTCPeerConnection;
  offer: Promise<RTCSessionDescriptionInit>;
}

export function createViewerFlow(runtime: SessionRuntime): ViewerFlow {
  // The keys and buttons the host was told are down; new for every session.
  let heldInput = new HeldInput();
  // The waiting request whose host got this device's proof, so that a
  // refusal can tell the host user's "Reject" from a host that could not
  // take the request at all.
  let provedRequestId: string | null = null;
  const recoveries = new WeakMap<RemoteSession, ViewerIceRecovery>();
  // The connection and offer for the request that waits for the host's
  // decision, made while the host's user decides: creating the offer is the
  // slowest step of the viewer's start, and once approved the page is busy
  // showing the session. Nothing is sent and nothing gathered before the
  // approval (gathering starts with the local description).
  let prepared: PreparedSession | null = null;

  const isViewerSession = (session: RemoteSession | null): session is RemoteSession =>
    session !== null && session.role === "viewer";

  /** Puts one input event on the control channel, while the host allows input. */
  const sendInput = (event: RemoteInputEvent): void => {
    const session = runtime.current();
    if (!isViewerSession(session) || !session.controlEnabled) return;
    // A full or closed channel drops the event: stale input is worth nothing.
    runtime.sendControlMessage(session, inputMessage(session.requestId, event));
  };

  /**
   * An approval this computer cannot take up (another session runs, or the
   * offer could not be made) would leave the host capturing its screen for
   * an offer that never comes; telling it lets it stop the capture. Best
   * effort: the failure itself is what the user is shown.
   */
  const releaseApproval = (requestId: string, hostFingerprint: string): void => {
    runtime.sendPeerSignal(hostFingerprint, { type: "session-stop", requestId }).catch(() => {});
  };

  const recoveryFor = (session: RemoteSession): ViewerIceRecovery => {
    let recovery = recoveries.get(session);
    if (!recovery) {
      recovery = new ViewerIceRecovery(session, {
        timers: windowTimers,
        isCurrent: () => runtime.isCurrent(session),
        peer: () => session.peer,
        sendOffer: (sdp) =>
          runtime.sendPeerSignal(session.fingerprint, { type: "offer", requestId: session.requestId, sdp }),
        setStatusLine: (statusLine) => runtime.updateView({ statusLine }),
        showErrorNotice: (text) => runtime.showErrorNotice(text),
        stopSession: async () => {
          await runtime.stopSession(true);
          // The stop writes its own closing line; the reason is what the user needs to read.
          if (runtime.current() === null) runtime.updateView({ statusLine: RECOVERY_FAILED_TEXT });
        },
      });
      recoveries.set(session, recovery);
    }
    return recovery;
  };

  const viewerRecord = (requestId: string, hostFingerprint: string) =>
    createRemoteSession({
      requestId,
      fingerprint: hostFingerprint,
      displayName: VIEWER_PEER_NAME,
      role: "viewer",
      iceServers: runtime.context().iceServers,
    });

  /** The session's connection: receive-only video, the control channel and the clipboard channel. */
  const connect = (session: RemoteSession) => {
    const peer = runtime.createPeerConnection(session);
    const channel = peer.createDataChannel(CONTROL_CHANNEL_LABEL, { ordered: true });
    runtime.attachControlChannel(session, channel);
    runtime.attachClipboardChannel(session, peer.createDataChannel(CLIPBOARD_CHANNEL_LABEL, { ordered: true }));
    // The host answers nothing but receive-only video and the data channels (one SCTP section).
    peer.addTransceiver("video", { direction: "recvonly" });
    return peer;
  };

  const discardPrepared = () => {
    prepared?.peer.close();
    prepared = null;
  };

  const prepare = (requestId: string, hostFingerprint: string) => {
    discardPrepared();
    try {
      const session = viewerRecord(requestId, hostFingerprint);
      const peer = connect(session);
      const offer = peer.createOffer();
      offer.catch(() => {});  // a failed offer is made again on approval
      prepared = { session, peer, offer };
    } catch {
      // Made again on approval, where a failure is reported.
    }
  };

  /** The prepared session if it is this request's; any other is closed. */
  const takePrepared = (requestId: string, hostFingerprint: string) => {
    const ready = prepared;
    prepared = null;
    if (ready?.session.requestId === requestId && ready.session.fingerprint === hostFingerprint) return ready;
    ready?.peer.close();
    return null;
  };

  const requestView = async (fingerprint: string): Promise<void> => {
    const context = runtime.context();
    // One request at a time: a second one while the first is still on its
    // way would leave two requests that the host may both approve.
    if (
      context.connectionInfo === null ||
      runtime.pendingRequest() !== null ||
      runtime.inFlightTarget() !== "" ||
      runtime.current() !== null
    ) {
      return;
    }
    context.setBusy(true);
    context.showErrorNotice("");
    context.showStatusNotice("");
    const target = requestFingerprint(fingerprint);
    runtime.setInFlightTarget(target);
    try {
      const requestId = await runtime.invoke("request_remote_screen", { targetFingerprint: fingerprint.trim() });
      if (typeof requestId !== "string") throw new Error(UNEXPECTED_ANSWER_TEXT);
      // A service error or a lost connection cancelled the request meanwhile, and said so.
      if (runtime.inFlightTarget() !== target) return;
      runtime.setInFlightTarget("");
      if (!runtime.context().isStayingConnected()) {
        runtime.showStatusNotice(DISCONNECTED_BEFORE_CONFIRMED_TEXT);
        return;
      }
      runtime.setPendingRequest({ requestId, fingerprint: target });
      runtime.showStatusNotice(REQUEST_SENT_TEXT);
      prepare(requestId, target);
    } catch (error) {
      if (runtime.inFlightTarget() !== target) return;
      runtime.setInFlightTarget("");
      runtime.showErrorNotice(errorText(error));
    } finally {
      runtime.context().setBusy(false);
    }
  };

  /**
   * Opens the viewer session the host approved. Resolves true once the offer
   * went out, false when the session ended meanwhile; throws when it could
   * not start (the session, if one was begun, is already stopped then).
   */
  const startSession = async (
    requestId: string,
    hostFingerprint: string,
    ready: PreparedSession | null,
  ): Promise<boolean> => {
    if (runtime.current() !== null) {
      ready?.peer.close();
      releaseApproval(requestId, hostFingerprint);
      throw new Error(ANOTHER_SESSION_TEXT);
    }
    const session = ready?.session ?? viewerRecord(requestId, hostFingerprint);
    heldInput = new HeldInput();
    runtime.beginSession(session, hostFingerprint, NEGOTIATING_TEXT);

    try {
      const peer = ready?.peer ?? connect(session);
      // A prepared offer that failed is made again, so that its error is the one reported.
      const offer = await (ready?.offer.catch(() => peer.createOffer()) ?? peer.createOffer());
      if (!runtime.isCurrent(session)) return false;
      if (!offer.sdp) throw new Error(NO_OFFER_TEXT);
      // The offer goes out while it is applied here, not after: the page is
      // busy showing the new session, and the host's answer is applied after
      // the local description in any case (a connection's operations run in
      // order).
      const applied = peer.setLocalDescription(offer);
      const sent = runtime.sendPeerSignal(hostFingerprint, { type: "offer", requestId, sdp: offer.sdp });
      await Promise.all([applied, sent]);
      if (!runtime.isCurrent(session)) return false;

      recoveryFor(session).armNegotiationCheck();
      return true;
    } catch (error) {
      // A session that already ended is not ours to report on.
      if (!runtime.isCurrent(session)) return false;
      await runtime.stopSession(false);
      releaseApproval(requestId, hostFingerprint);
      throw error;
    }
  };

  const onVideoStateChange = (change: Partial<RemoteVideoState>): void => {
    // A late report from a stage whose session is gone must not show under the next one.
    if (!isViewerSession(runtime.current())) return;
    const update: Partial<SessionView> = {};
    if (change.hasData !== undefined) update.remoteVideoHasData = change.hasData;
    if (change.playbackError !== undefined) update.playbackError = change.playbackError;
    runtime.updateView(update);
  };

  return {
    requestView(fingerprint) {
      void requestView(fingerprint);
    },

    async onChallenge(fromFingerprint: string, message: RelayedMessage) {
      // The core signs only a challenge that names this device and a host it
      // trusts; whether it belongs to our request is its decision, not ours.
      const requestId = message.requestId as string;
      const signature = await runtime.invoke("sign_view_screen_challenge", {
        challenge: message.challenge,
        requestId,
        hostFingerprint: fromFingerprint,
      });
      if (typeof signature !== "string") throw new Error(UNEXPECTED_ANSWER_TEXT);
      await runtime.sendPeerSignal(fromFingerprint, { type: "authentication", requestId, signature });
      if (matchesPendingRequest(runtime.pendingRequest(), fromFingerprint, message)) provedRequestId = requestId;
      runtime.showStatusNotice(proofSentText(requestId));
    },

    async onDecision(fromFingerprint: string, message: RelayedMessage) {
      const ready = message.approved === true ? takePrepared(message.requestId as string, fromFingerprint) : null;
      // Whatever the host decided, this request is no longer waiting.
      runtime.setPendingRequest(null);
      const proved = provedRequestId === message.requestId;
      provedRequestId = null;
      if (message.approved !== true) {
        runtime.showStatusNotice(proved ? HOST_REJECTED_TEXT : REQUEST_REFUSED_TEXT);
        return;
      }
      if (await startSession(message.requestId as string, fromFingerprint, ready)) {
        runtime.showStatusNotice(HOST_APPROVED_TEXT);
      }
    },

    async onAnswer(session: RemoteSession, message: RelayedMessage) {
      const { peer } = session;
      if (!peer) return;
      await peer.setRemoteDescription({ type: "answer", sdp: message.sdp as string });
      if (!runtime.isCurrent(session)) return;
      session.iceRestartPending = false;
      await runtime.flushPendingCandidates(session);
    },

    restartIce(session: RemoteSession) {
      if (session.role !== "viewer") return;
      void recoveryFor(session).restart();
    },

    releaseHeldInput(session: RemoteSession) {
      const mayPress = runtime.isCurrent(session) && session.role === "viewer" && session.controlEnabled;
      heldInput.releaseAll(mayPress ? sendInput : null);
    },

    sessionEnded() {
      heldInput.clear();
    },

    requestEnded() {
      discardPrepared();
    },

    renderStage(view: SessionView) {
      const { session } = view;
      const current = runtime.current();
      const ask = (index: number) => {
        const display = view.hostDisplays?.displays[index];
        if (current?.role !== "viewer" || !display) return;
        if (runtime.sendControlMessage(current, displayRequestMessage(current.requestId, index))) {
          runtime.showStatusNotice(askedForDisplayText(display));
        }
      };
      return (
        <>
        <HostDisplayList displays={view.hostDisplays} onAsk={ask} />
        <RemoteVideoStage
          stream={view.remoteStream}
          peerLabel={view.peerLabel}
          isViewerSession={session?.role === "viewer"}
          iceState={session?.iceConnectionState ?? null}
          stats={view.stats}
          turnConfigured={hasTurnServer(runtime.context().iceServers)}
          controlEnabled={view.remoteInputEnabled}
          inputStatusText={view.remoteInputStatus}
          zoom={view.zoom}
          onZoomChange={(zoom) => runtime.updateView({ zoom })}
          hasData={view.remoteVideoHasData}
          playbackError={view.playbackError}
          onVideoStateChange={onVideoStateChange}
          heldInput={heldInput}
          sendInput={sendInput}
          showErrorNotice={(text) => runtime.showErrorNotice(text)}
        />
        </>
      );
    },
  };
}
