// The host's part of the session panel: the remote-input grant and the
// captured screen as it is being shared.

import { useEffect, useRef } from "react";
import type { SessionView } from "../sessionView";
import { SHARE_ANOTHER_SCREEN_LABEL } from "./screenSwitch";

export const INPUT_OFF_TEXT =
  "Remote input is off by default. To enable it, select one full monitor (not a window) when starting screen sharing, then approve below.";
export const INPUT_ON_TEXT =
  "The viewer can use this computer's mouse and keyboard on the shared monitor. Revoke remote input to return to view-only.";

export interface HostSessionViewProps {
  view: SessionView;
  onToggleRemoteInput(): void;
  /** Runs the screen picker again; the session goes on with what is chosen. */
  onShareAnotherScreen(): void;
}

/** A muted, inline video showing `stream` (the element's srcObject cannot be set as an attribute). */
export function StreamVideo({ stream, label, className }: { stream: MediaStream | null; label: string; className?: string }) {
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const element = video.current;
    if (!element) return;
    element.srcObject = stream;
    return () => {
      element.srcObject = null;
    };
  }, [stream]);
  return <video ref={video} className={className} aria-label={label} muted autoPlay playsInline />;
}

export function HostSessionView({ view, onToggleRemoteInput, onShareAnotherScreen }: HostSessionViewProps) {
  const { remoteInputEnabled, remoteInputError, remoteInputStatus, remoteInputBusy } = view;
  return (
    <div className="host-session">
      <div className="screen-choice" role="group" aria-label="Shared screen">
        {view.displayRequest !== "" && (
          <p className="session-note" role="status">
            {view.displayRequest}
          </p>
        )}
        <button
          type="button"
          className="button secondary"
          aria-disabled={view.screenSwitching || undefined}
          onClick={() => {
            if (!view.screenSwitching) onShareAnotherScreen();
          }}
        >
          {SHARE_ANOTHER_SCREEN_LABEL}
        </button>
      </div>
      <div className="remote-input">
        <p className="card-text">{remoteInputEnabled ? INPUT_ON_TEXT : INPUT_OFF_TEXT}</p>
        <button
          type="button"
          className={remoteInputEnabled ? "button danger" : "button secondary"}
          aria-describedby={remoteInputError ? "remote-input-error" : undefined}
          // Not disabled while the core answers: a disabled button drops the focus to the page.
          aria-disabled={remoteInputBusy || undefined}
          onClick={() => {
            if (!remoteInputBusy) onToggleRemoteInput();
          }}
        >
          {remoteInputEnabled ? "Revoke remote input" : "Allow mouse and keyboard"}
        </button>
        {remoteInputError !== "" && (
          <p id="remote-input-error" className="session-error" role="alert">
            {remoteInputError}
          </p>
        )}
        {remoteInputStatus !== "" && <p className="session-note">{remoteInputStatus}</p>}
      </div>
      <StreamVideo
        stream={view.localStream}
        label="Your selected screen being shared"
        className="local-preview-video"
      />
    </div>
  );
}
