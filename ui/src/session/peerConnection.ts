// The session's RTCPeerConnection and what its events do. The connection is
// configured with the session's own copy of the ICE servers and nothing
// else; every handler is inert once the session is no longer current, so a
// closing connection of an ended session cannot touch the next one.

import type { RemoteSession } from "./remoteSession";
import type { WebRtcApi } from "./webrtc";

export interface PeerConnectionHandlers {
  isCurrent(session: RemoteSession): boolean;
  /** A local candidate to send to the peer. */
  localCandidate(session: RemoteSession, candidate: RTCIceCandidate): void;
  remoteStream(session: RemoteSession, stream: MediaStream): void;
  dataChannel(session: RemoteSession, channel: RTCDataChannel): void;
  connectionStateChanged(session: RemoteSession, peer: RTCPeerConnection): void;
  iceConnectionStateChanged(session: RemoteSession, peer: RTCPeerConnection): void;
  /** Any other change worth showing (gathering, signaling state). */
  stateChanged(session: RemoteSession): void;
}

/**
 * A remote screen is something the viewer acts on: each frame is shown as
 * soon as it is decoded rather than held for smooth playback (in a paired
 * run on loopback the default jitter buffer added about 30 ms between a
 * change on the host's screen and the viewer seeing it). Engines without
 * the setting keep their default.
 */
export function playAsSoonAsDecoded(receiver: RTCRtpReceiver | undefined): void {
  if (receiver && "jitterBufferTarget" in receiver) receiver.jitterBufferTarget = 0;
}

export function createPeerConnection(
  session: RemoteSession,
  webrtc: WebRtcApi,
  handlers: PeerConnectionHandlers,
): RTCPeerConnection {
  const peer = webrtc.createPeerConnection({ iceServers: session.iceServers });
  session.peer = peer;
  const whileCurrent =
    <E extends Event>(handle: (event: E) => void) =>
    (event: E) => {
      if (handlers.isCurrent(session)) handle(event);
    };

  peer.addEventListener(
    "icecandidate",
    whileCurrent((event: RTCPeerConnectionIceEvent) => {
      // The end of gathering (no candidate) is not signalled to the peer.
      if (event.candidate) handlers.localCandidate(session, event.candidate);
    }),
  );
  peer.addEventListener(
    "track",
    whileCurrent((event: RTCTrackEvent) => {
      playAsSoonAsDecoded(event.receiver);
      const stream = event.streams[0] ?? webrtc.createMediaStream([event.track]);
      handlers.remoteStream(session, stream);
    }),
  );
  peer.addEventListener(
    "datachannel",
    whileCurrent((event: RTCDataChannelEvent) => handlers.dataChannel(session, event.channel)),
  );
  peer.addEventListener(
    "connectionstatechange",
    whileCurrent(() => handlers.connectionStateChanged(session, peer)),
  );
  peer.addEventListener(
    "iceconnectionstatechange",
    whileCurrent(() => handlers.iceConnectionStateChanged(session, peer)),
  );
  for (const type of ["icegatheringstatechange", "signalingstatechange"] as const) {
    peer.addEventListener(type, whileCurrent(() => handlers.stateChanged(session)));
  }
  return peer;
}
