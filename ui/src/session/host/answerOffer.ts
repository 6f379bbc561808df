// The host's answer to the viewer's offer: the first one creates the peer
// connection and adds the captured video, later ones (the viewer's ICE
// restarts) reuse both. Every step after a wait first checks that the
// session is still the current one; an ended session sends no answer.

import { errorText } from "../../shared/errorText";
import { qualityStep, applyVideoQualityStep } from "../quality/videoQuality";
import { iceIsConnected, type RemoteSession } from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";
import { checkViewerOffer } from "./offerCheck";

export const NO_ANSWER_TEXT = "WebRTC did not produce an answer.";

export function negotiatingText(displayName: string): string {
  return `Negotiating a view-only connection with ${displayName}…`;
}

/** The sender of the captured video: the one already on the connection, or a new one. */
function videoSenderOf(peer: RTCPeerConnection, stream: MediaStream): RTCRtpSender {
  const existing = peer.getSenders().find((sender) => sender.track?.kind === "video");
  if (existing) return existing;
  const [track] = stream.getVideoTracks();
  if (!track) throw new Error("The shared screen has no video track.");
  return peer.addTrack(track, stream);
}

export async function answerOffer(
  runtime: SessionRuntime,
  session: RemoteSession,
  sdp: unknown,
): Promise<void> {
  checkViewerOffer(sdp);
  const stream = session.stream;
  if (!stream) return;
  const peer = session.peer ?? runtime.createPeerConnection(session);

  // A new offer is the viewer's recovery under way: the wait for it is over.
  if (session.iceRecoveryTimer !== null) {
    clearTimeout(session.iceRecoveryTimer);
    session.iceRecoveryTimer = null;
  }

  await peer.setRemoteDescription({ type: "offer", sdp });
  if (!runtime.isCurrent(session)) return;
  session.iceRestartPending = false;
  await runtime.flushPendingCandidates(session);
  if (!runtime.isCurrent(session)) return;

  const sender = videoSenderOf(peer, stream);
  session.videoSender = sender;
  try {
    await applyVideoQualityStep(sender, qualityStep(session.videoBitrateTier));
  } catch (error) {
    // The video still goes out, only without the caps; the answer goes on.
    session.bitrateAdaptationUnavailable = true;
    if (runtime.isCurrent(session)) {
      runtime.updateView({ adaptationText: `Automatic bitrate adjustment unavailable: ${errorText(error)}` });
    }
  }
  if (!runtime.isCurrent(session)) return;

  const answer = await peer.createAnswer();
  if (!runtime.isCurrent(session)) return;
  await peer.setLocalDescription(answer);
  if (!runtime.isCurrent(session)) return;
  const answerSdp = answer.sdp ?? peer.localDescription?.sdp;
  if (!answerSdp) throw new Error(NO_ANSWER_TEXT);

  await runtime.sendPeerSignal(session.fingerprint, {
    type: "answer",
    requestId: session.requestId,
    sdp: answerSdp,
  });
  if (!runtime.isCurrent(session)) return;

  if (!iceIsConnected(peer.iceConnectionState)) runtime.scheduleIceRecovery(session);
  runtime.updateView({ statusLine: negotiatingText(session.displayName) });
}
