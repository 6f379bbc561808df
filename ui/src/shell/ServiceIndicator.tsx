import type { ServiceState } from "../session/signalingConnection";

const LABELS: Record<ServiceState, string> = {
  checking: "Connecting",
  connected: "Secure service ready",
  offline: "Service unavailable",
};

/** The top bar's summary of the signaling connection. */
export function ServiceIndicator({ state }: { state: ServiceState }) {
  return (
    <div className={`service-indicator service-${state}`} role="status" aria-live="polite">
      <span className="service-dot" aria-hidden="true" />
      {LABELS[state]}
    </div>
  );
}
