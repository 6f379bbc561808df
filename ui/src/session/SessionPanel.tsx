// The session region of RemoteAccessPanel: the frame shared by both roles
// (title, status line, peer, the button that ends the session), the
// connection quality block, and below it the host's or the viewer's part.
// After a session ended only its last status line stays, so the user can
// read how it ended.

import type { ReactNode } from "react";
import { HostSessionView } from "./host/HostSessionView";
import { ConnectionQuality } from "./quality/ConnectionQuality";
import type { SessionView } from "./sessionView";

export interface SessionPanelProps {
  view: SessionView;
  /** Whether the service handed out a TURN relay. */
  turnConfigured: boolean;
  onEndSession(): void;
  onToggleRemoteInput(): void;
  renderViewerStage(view: SessionView): ReactNode;
}

export function SessionPanel({
  view,
  turnConfigured,
  onEndSession,
  onToggleRemoteInput,
  renderViewerStage,
}: SessionPanelProps) {
  const { session } = view;
  if (!session) {
    if (view.statusLine === "") return null;
    return (
      <p className="session-status ended" aria-live="polite">
        {view.statusLine}
      </p>
    );
  }
  const hosting = session.role === "host";
  return (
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
  );
}
