// The session region of RemoteAccessPanel: the frame shared by both roles
// (title, status line, peer, the button that ends the session), the
// connection quality block, and below it the host's or the viewer's part.
// After a session ended only its last status line stays, so the user can
// read how it ended. While this computer's own access request waits for the
// host, a line says so and offers to withdraw it.

import type { ReactNode } from "react";
import { HostSessionView } from "./host/HostSessionView";
import { ConnectionQuality } from "./quality/ConnectionQuality";
import type { SessionView } from "./sessionView";

export const REQUEST_WAITING_TEXT = "Waiting for the other computer to answer the access request…";
export const CANCEL_REQUEST_LABEL = "Cancel request";

export interface SessionPanelProps {
  view: SessionView;
  /** Whether the service handed out a TURN relay. */
  turnConfigured: boolean;
  onEndSession(): void;
  /** Withdraws the access request that waits for the host. */
  onCancelRequest(): void;
  onToggleRemoteInput(): void;
  renderViewerStage(view: SessionView): ReactNode;
}

export function SessionPanel({
  view,
  turnConfigured,
  onEndSession,
  onCancelRequest,
  onToggleRemoteInput,
  renderViewerStage,
}: SessionPanelProps) {
  const { session } = view;
  const waiting = view.pendingRequest !== null && (
    <div className="section-heading-row pending-request" role="group" aria-label="Waiting access request">
      <p className="session-status" aria-live="polite">
        {REQUEST_WAITING_TEXT}
      </p>
      <button type="button" className="button secondary" onClick={onCancelRequest}>
        {CANCEL_REQUEST_LABEL}
      </button>
    </div>
  );
  if (!session) {
    if (view.statusLine === "" && !waiting) return null;
    return (
      <>
        {waiting}
        {view.statusLine !== "" && (
          <p className="session-status ended" aria-live="polite">
            {view.statusLine}
          </p>
        )}
      </>
    );
  }
  const hosting = session.role === "host";
  return (
    <>
      {waiting}
      <section className="card session-panel" aria-label="Active view-only session">
        <div className="section-heading-row">
          <div>
            <h2 className="card-title">View-only session</h2>
            <p className="session-status" aria-live="polite">
              {view.statusLine}
            </p>
            <p className="session-peer">
              Peer: <code className="fingerprint">{view.peerLabel}</code>
            </p>
          </div>
          <button type="button" className="button danger" onClick={onEndSession}>
            {hosting ? "Stop sharing" : "End session"}
          </button>
        </div>
        <ConnectionQuality
          role={session.role}
          stats={view.stats}
          connectionState={session.connectionState}
          iceConnectionState={session.iceConnectionState}
          iceGatheringState={session.iceGatheringState}
          turnConfigured={turnConfigured}
          statsError={view.statsError}
          adaptationText={view.adaptationText}
        />
        {hosting ? (
          <HostSessionView view={view} onToggleRemoteInput={onToggleRemoteInput} />
        ) : (
          renderViewerStage(view)
        )}
      </section>
    </>
  );
}
