// The connection's standing beside the service status: why the service is
// unavailable (for as long as that holds, not only while a notice says so)
// and the way to try again.

import { useEffect, useRef } from "react";
import { elementById, focusIsLost, SERVICE_STATUS_ID } from "../shared/focusTargets";

export interface ConnectionStatusProps {
  /** Why the service is not available; "" when there is nothing to say. */
  reason: string;
  /** "Retry connection", when offered. */
  retry: { busy: boolean; run(): void } | null;
}

export function ConnectionStatus({ reason, retry }: ConnectionStatusProps) {
  const pressed = useRef(false);
  const offered = retry !== null;
  useEffect(() => {
    if (offered || !pressed.current) return;
    pressed.current = false;
    // The button the user pressed went away with the failure it answered;
    // the status it changed takes the focus.
    if (focusIsLost()) elementById(SERVICE_STATUS_ID)?.focus();
  }, [offered]);

  if (reason === "" && retry === null) return null;
  return (
    <div className="connection-status">
      {reason !== "" && <p className="connection-reason">{reason}</p>}
      {retry && (
        <button
          type="button"
          className="button secondary small"
          // Not disabled while connecting: a disabled button drops the focus.
          aria-disabled={retry.busy}
          onClick={() => {
            if (retry.busy) return;
            pressed.current = true;
            retry.run();
          }}
        >
          {retry.busy ? "Connecting…" : "Retry connection"}
        </button>
      )}
    </div>
  );
}
