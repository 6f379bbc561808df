// The remote-access half of the page: keeps the signaling connection (see
// signalingConnection.ts), reports its state to the App, and holds the
// trusted computers list and the remote session.

import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { invoke, isNativeShell, listen } from "../bridge";
import { TRUSTED_COMPUTERS_TITLE_ID } from "../shared/focusTargets";
import { ConnectionStatus } from "./ConnectionStatus";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";
import type { RemoteAccessContext, TrustedComputersContext } from "./remoteAccessContext";
import { SignalingConnection, type ConnectionHooks, type ServiceState } from "../signaling/signalingConnection";
import { useRemoteSession } from "./useRemoteSession";
import { createViewerFlow } from "./viewer/viewerSession";

export interface RemoteAccessPanelProps {
  onServiceStateChange(state: ServiceState): void;
  /** The trusted computers list, placed under the section's heading row. */
  renderTrustedComputers?: (context: TrustedComputersContext) => ReactNode;
  /**
   * Where the connection's standing (why it is down, "Retry connection")
   * is shown: beside the service status in the top bar. In place when absent.
   */
  connectionStatusTarget?: HTMLElement | null;
}

export function RemoteAccessPanel({
  onServiceStateChange,
  renderTrustedComputers,
  connectionStatusTarget,
}: RemoteAccessPanelProps) {
  const statusNotice = useNoticeText();
  const errorNotice = useNoticeText();
  const connectionNotice = useNoticeText();

  const reportServiceState = useRef(onServiceStateChange);
  // Set before the connection starts (layout effects run before effects).
  const sessionHooks = useRef<ConnectionHooks | null>(null);
  useLayoutEffect(() => {
    reportServiceState.current = onServiceStateChange;
  });

  const [connection] = useState(
    () =>
      new SignalingConnection({
        native: isNativeShell(),
        invoke,
        listen,
        random: Math.random,
        showErrorNotice: errorNotice.set,
        showStatusNotice: statusNotice.set,
        showConnectionNotice: connectionNotice.set,
        reportServiceState: (state) => reportServiceState.current(state),
        hooks: () => sessionHooks.current!,
      }),
  );
  const snapshot = useSyncExternalStore(connection.subscribe, connection.getSnapshot);

  const context: RemoteAccessContext = {
    connectionInfo: snapshot.connectionInfo,
    iceServers: snapshot.iceServers,
    busy: snapshot.busy,
    setBusy: connection.setBusy,
    isStayingConnected: connection.isStayingConnected,
    showStatusNotice: statusNotice.set,
    showErrorNotice: errorNotice.set,
  };
  const session = useRemoteSession(context, { viewerFlow: createViewerFlow });
  useLayoutEffect(() => {
    sessionHooks.current = session;
  });

  useEffect(() => {
    connection.start();
    return () => connection.stop();
  }, [connection]);

  const showRetry =
    snapshot.connectionInfo === null &&
    snapshot.status !== "connecting" &&
    snapshot.status !== "reconnecting";

  const connectionStatus = (
    <ConnectionStatus
      reason={snapshot.reason}
      retry={showRetry ? { busy: snapshot.busy, run: () => void connection.connect() } : null}
    />
  );

  return (
    <div className="remote-access">
      {/* Errors first: a cleared error must be gone before a status is offered. */}
      <TextNotice source={errorNotice} variant="error" />
      <TextNotice source={statusNotice} variant="status" />
      <TextNotice source={connectionNotice} variant="status" progress />
      {connectionStatusTarget ? createPortal(connectionStatus, connectionStatusTarget) : connectionStatus}
      <section className="card trusted-computers" aria-labelledby={TRUSTED_COMPUTERS_TITLE_ID}>
        <div className="section-heading-row">
          <div>
            <h2 id={TRUSTED_COMPUTERS_TITLE_ID} className="card-title" tabIndex={-1}>
              Trusted computers
            </h2>
            <p className="card-text">
              Trusted devices can request view-only access. The host approves each session.
            </p>
          </div>
        </div>
        {renderTrustedComputers?.({
          ...context,
          sessionView: session.sessionView,
          requestView: session.requestView,
        })}
      </section>
      {session.view}
    </div>
  );
}
