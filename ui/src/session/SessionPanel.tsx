// The session region of RemoteAccessPanel: the frame shared by both roles
// (title, status line, peer, the button that ends the session), the
// connection quality block, and below it the host's or the viewer's part.
// After a session ended only its last status line stays, so the user can
// read how it ended. While this computer's own access request waits for the
// host, a line says so and offers to withdraw it.

import { useEffect, useRef, type ReactNode } from "react";
import { focusIsLost, SESSION_PANEL_ID } from "../shared/focusTargets";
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
  onShareAnotherScreen(): void;
  renderViewerStage(view: SessionView): ReactNode;
  /** The clipboard block, beside the remote-input grant. */
  renderClipboard?(view: SessionView): ReactNode;
}

/** The session's title and region label: they say whether the peer may also control. */
export function sessionTitle(remoteInputEnabled: boolean): string {
  return remoteInputEnabled ? "Remote control session" : "View-only session";
}

/** `text` with each occurrence of `name` isolated from the direction of the words around it. */
function WithName({ text, name }: { text: string; name: string }) {
  if (name === "" || !text.includes(name)) return <>{text}</>;
  const parts = text.split(name);
  return (
    <>
      {parts.map((part, index) => (
        <span key={index}>
          {index > 0 && <bdi>{name}</bdi>}
          {part}
        </span>
      ))}
    </>
  );
}

export function SessionPanel({
  view,
  turnConfigured,
  onEndSession,
  onCancelRequest,
  onToggleRemoteInput,
  onShareAnotherScreen,
  renderViewerStage,
  renderClipboard,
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
  const requestId = session?.requestId ?? null;
  const panel = useRef<HTMLElement>(null);
  const endedLine = useRef<HTMLParagraphElement>(null);
  const hadSession = useRef(false);
  useEffect(() => {
    if (requestId !== null) {
      hadSession.current = true;
      // A new session is what the user waits for: bring it into view, and
      // the focus with it unless a dialog or a control still holds it.
      const element = panel.current;
      // After the frame: the notice that comes with the session has taken its place by then.
      requestAnimationFrame(() => element?.scrollIntoView?.({ block: "start", behavior: "smooth" }));
      if (focusIsLost() || element?.contains(document.activeElement) === false) {
        if (!document.querySelector(".modal-layer")) element?.focus({ preventScroll: true });
      }
    } else if (hadSession.current) {
      hadSession.current = false;
      // "Stop sharing" went away with the panel; its last line takes the focus.
      if (focusIsLost()) endedLine.current?.focus();
    }
  }, [requestId]);

  if (!session) {
    if (view.statusLine === "" && !waiting) return null;
    return (
      <>
        {waiting}
        {view.statusLine !== "" && (
          <p ref={endedLine} className="session-status ended" aria-live="polite" tabIndex={-1}>
            {view.statusLine}
          </p>
        )}
      </>
    );
  }
  const hosting = session.role === "host";
  const title = sessionTitle(view.remoteInputEnabled);
  return (
    <>
      {waiting}
    <section
      ref={panel}
      id={SESSION_PANEL_ID}
      className="card session-panel"
      aria-label={`Active ${title.toLowerCase()}`}
      tabIndex={-1}
    >
      <div className="section-heading-row">
        <div>
          <h2 className="card-title">{title}</h2>
          <p className="session-status" aria-live="polite">
            <WithName text={view.statusLine} name={hosting ? session.displayName : ""} />
          </p>
          <p className="session-peer">
            Peer:{" "}
            <code className="fingerprint">
              <bdi>{view.peerLabel}</bdi>
            </code>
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
      {renderClipboard?.(view)}
      {hosting ? (
        <HostSessionView
          view={view}
          onToggleRemoteInput={onToggleRemoteInput}
          onShareAnotherScreen={onShareAnotherScreen}
        />
      ) : (
        renderViewerStage(view)
      )}
    </section>
    </>
  );
}
