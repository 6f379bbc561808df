// The host's monitors as the viewer sees them: which one the picture shows,
// and for each other one a way to ask the host to show it. Asking only puts
// a line in the host's panel; the host chooses in its own screen picker.

import { displayLabel, type HostDisplay, type HostDisplays } from "../displays";

export const ASK_FOR_DISPLAY_LABEL = "Ask to show this monitor";
export const SHOWING_NO_MONITOR_TEXT = "The host is sharing a window or a screen that is not one of its monitors listed here.";

export function askedForDisplayText(display: HostDisplay): string {
  return `Asked the host to show ${displayLabel(display)}. The host chooses what to share.`;
}

export function showingText(displays: HostDisplays): string {
  const shown = displays.shown === null ? undefined : displays.displays[displays.shown];
  return shown ? `Showing ${displayLabel(shown)}.` : SHOWING_NO_MONITOR_TEXT;
}

export interface HostDisplayListProps {
  displays: HostDisplays | null;
  onAsk(index: number): void;
}

export function HostDisplayList({ displays, onAsk }: HostDisplayListProps) {
  if (!displays || displays.displays.length === 0) return null;
  return (
    <div className="host-displays" role="group" aria-label="Host monitors">
      <p className="session-note" aria-live="polite">
        {showingText(displays)}
      </p>
      {displays.displays.length > 1 && (
        <ul className="host-display-list">
          {displays.displays.map((display, index) => (
            <li key={index}>
              <span>{displayLabel(display)}</span>{" "}
              {index === displays.shown ? (
                <span className="session-note">(shown)</span>
              ) : (
                <button
                  type="button"
                  className="button secondary"
                  aria-label={`${ASK_FOR_DISPLAY_LABEL}: ${display.name}`}
                  onClick={() => onAsk(index)}
                >
                  {ASK_FOR_DISPLAY_LABEL}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
