// The remote session half of RemoteAccessPanel as a hook: it keeps one
// RemoteSessionController for the panel's life, hands the panel the hooks
// its signaling connection calls, receives approved captures from
// ScreenRequestDialog, and renders the session region.
//
// Who ends a session, and how (see stopSession.ts):
//
//   trigger                                          notifyPeer  revokeCapture
//   "Stop sharing" / "End session"                   yes         yes
//   the host's capture track ended                   yes         yes
//   peer connection state became "closed"            yes         yes
//   handling a relayed message of the session failed yes         yes
//   the viewer used up its ICE restarts              yes         yes
//   the host's 95 s recovery wait expired            yes         yes
//   the peer sent "session-stop"                     no          yes
//   a local ICE candidate could not be sent          no          yes
//   starting a viewer session failed                 no          yes
//   signaling "disconnected", "error", "replaced"    no          yes
//   the panel went away                              no          yes
//   "trusted-device-revoked" names the peer          no          no
//
// The viewer's own steps (asking for a view, signing the challenge, the
// offer, ICE restarts, the video stage) plug in as a ViewerFlow; see
// viewer/viewerFlow.ts.

import { createElement, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { unlistenAll } from "../bridge/subscriptions";
import { errorText } from "../shared/errorText";
import { ClipboardSharingView } from "./clipboard/ClipboardSharingView";
import { peerName } from "./clipboard/clipboardSharing";
import { HOST_SHARE_STARTED_EVENT, readHostShareStarted } from "./host/shareHandover";
import type { RemoteAccessContext } from "./remoteAccessContext";
import { RemoteSessionController } from "./remoteSessionController";
import { hasTurnServer } from "./remoteSession";
import { SessionPanel } from "./SessionPanel";
import type { SessionView } from "./sessionView";
import type { ConnectionHooks } from "../signaling/signalingConnection";
import type { ViewerFlowFactory } from "./viewer/viewerFlow";
import { browserWebRtc, type WebRtcApi } from "./webrtc";

export interface RemoteSessionControl extends ConnectionHooks {
  /** The session region, shown below the trusted computers. */
  view: ReactNode;
  /** What the rest of the panel may show about the session and the waiting request. */
  sessionView: SessionView;
  /** A trusted computer's "Connect" button. */
  requestView(fingerprint: string): void;
}

export interface RemoteSessionOptions {
  webrtc?: WebRtcApi;
  viewerFlow?: ViewerFlowFactory;
}

export function useRemoteSession(
  context: RemoteAccessContext,
  options: RemoteSessionOptions = {},
): RemoteSessionControl {
  const latestContext = useRef(context);
  useLayoutEffect(() => {
    latestContext.current = context;
  });
  const [controller] = useState(
    () =>
      new RemoteSessionController({
        invoke,
        webrtc: options.webrtc ?? browserWebRtc,
        context: () => latestContext.current,
        viewerFlow: options.viewerFlow,
      }),
  );
  const sessionView = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  useEffect(() => {
    controller.activate();
    return () => controller.dispose();
  }, [controller]);

  // The panel takes approved captures for as long as it is shown.
  useEffect(() => {
    const onShare = (event: Event) => {
      const share = readHostShareStarted(event);
      if (share) controller.hostShareStarted(share);
    };
    window.addEventListener(HOST_SHARE_STARTED_EVENT, onShare);
    return () => window.removeEventListener(HOST_SHARE_STARTED_EVENT, onShare);
  }, [controller]);

  // The core tells the page about copies to send and items it placed.
  useEffect(() => {
    if (!isNativeShell()) return;
    const subscriptions = [
      listen("clipboard-copied", controller.clipboard.onCopied),
      listen("clipboard-received", controller.clipboard.onReceived),
    ];
    for (const subscription of subscriptions) {
      subscription.catch((error: unknown) =>
        latestContext.current.showErrorNotice(`Could not subscribe to clipboard events: ${errorText(error)}`),
      );
    }
    return () => unlistenAll(subscriptions);
  }, [controller]);

  return {
    onSignalingMessage: controller.onSignalingMessage,
    onTrustRevoked: controller.onTrustRevoked,
    onSignalingLost: controller.onSignalingLost,
    onRemoved: controller.onRemoved,
    requestView: controller.requestView,
    sessionView,
    view: createElement(SessionPanel, {
      view: sessionView,
      turnConfigured: hasTurnServer(context.iceServers),
      onEndSession: controller.endSession,
      onCancelRequest: controller.cancelRequest,
      onToggleRemoteInput: () => void controller.toggleRemoteInput(),
      onShareAnotherScreen: () => void controller.shareAnotherScreen(),
      renderViewerStage: (view: SessionView) => controller.viewer.renderStage(view),
      renderClipboard: (view: SessionView) =>
        view.session &&
        createElement(ClipboardSharingView, {
          role: view.session.role,
          clipboard: view.clipboard,
          peerName: peerName(view.session),
          onChange: (direction, on) => controller.clipboard.setDirection(direction, on),
          onStop: () => controller.clipboard.stop(),
        }),
    }),
  };
}
