// The clipboard block of the session panel. The host has a switch for each
// direction (both off at the start of every session) and, beside them, what
// it allowed with this computer last time; the viewer reads which directions
// the host turned on. Either side can stop both at once.

import { anyDirectionOn } from "./clipboardProtocol";
import { clipboardHintText } from "./clipboardHint";
import type { ClipboardDirection, ClipboardView } from "./clipboardSharing";

export const CLIPBOARD_TITLE = "Clipboard";
export const PASTE_INTO_THIS_LABEL = "The other computer may paste into this computer";
export const COPIES_GO_OUT_LABEL = "This computer's copies go to the other computer";
export const STOP_CLIPBOARD_LABEL = "Stop clipboard sharing";
export const HOST_OFF_TEXT = "Clipboard sharing is off. Allow each direction for this session only.";
export const VIEWER_OFF_TEXT = "Clipboard sharing is off. The other computer's user can allow it for this session.";
export const VIEWER_SENDS_TEXT = "This computer's copies go to the other computer.";
export const VIEWER_RECEIVES_TEXT = "The other computer's copies come to this computer.";

export interface ClipboardSharingViewProps {
  role: "host" | "viewer";
  clipboard: ClipboardView;
  /** The other computer's trusted name, for the hint. */
  peerName: string;
  onChange(direction: ClipboardDirection, on: boolean): void;
  onStop(): void;
}

export function ClipboardSharingView({ role, clipboard, peerName, onChange, onStop }: ClipboardSharingViewProps) {
  const { busy } = clipboard;
  const on = anyDirectionOn(clipboard);
  const stop = on && (
    <button
      type="button"
      className="button secondary"
      // Not disabled while the core answers: a disabled control drops the focus to the page.
      aria-disabled={busy || undefined}
      onClick={() => {
        if (!busy) onStop();
      }}
    >
      {STOP_CLIPBOARD_LABEL}
    </button>
  );
  const switchFor = (direction: ClipboardDirection, label: string) => (
    <label className="clipboard-switch">
      <input
        type="checkbox"
        role="switch"
        checked={clipboard[direction]}
        aria-disabled={busy || undefined}
        onChange={(event) => {
          if (!busy) onChange(direction, event.target.checked);
        }}
      />
      {label}
    </label>
  );

  return (
    <div className="clipboard-sharing" role="group" aria-label={CLIPBOARD_TITLE}>
      <h3 className="quality-title">{CLIPBOARD_TITLE}</h3>
      {role === "host" ? (
        <>
          {!on && <p className="card-text">{HOST_OFF_TEXT}</p>}
          {switchFor("viewerToHost", PASTE_INTO_THIS_LABEL)}
          {switchFor("hostToViewer", COPIES_GO_OUT_LABEL)}
          {clipboard.lastAllowed && (
            <p className="session-note">{clipboardHintText(clipboard.lastAllowed, peerName)}</p>
          )}
        </>
      ) : (
        <ul className="clipboard-directions" aria-live="polite">
          {!on && <li>{VIEWER_OFF_TEXT}</li>}
          {clipboard.viewerToHost && <li>{VIEWER_SENDS_TEXT}</li>}
          {clipboard.hostToViewer && <li>{VIEWER_RECEIVES_TEXT}</li>}
        </ul>
      )}
      {stop}
    </div>
  );
}
