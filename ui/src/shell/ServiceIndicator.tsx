import type { ServiceState } from "../signaling/signalingConnection";
import { SERVICE_STATUS_ID } from "../shared/focusTargets";

const LABELS: Record<ServiceState, string> = {
  checking: "Connecting",
  connected: "Secure service ready",
  offline: "Service unavailable",
};

/** The top bar's summary of the signaling connection. */
export function ServiceIndicator({ state }: { state: ServiceState }) {
  return (
    <div
      id={SERVICE_STATUS_ID}
      className={`service-indicator service-${state}`}
      role="status"
      aria-live="polite"
      tabIndex={-1}
    >
      <span className="service-dot" aria-hidden="true" />
      {LABELS[state]}
    </div>
  );
}
