// Asks before a computer loses its trust. While the removal runs the dialog
// cannot be closed: the user must see whether it worked.

import { useEffect, useRef, type KeyboardEvent, type MouseEvent } from "react";
import type { TrustedDevice } from "./trustedDevices";

export interface RemoveTrustDialogProps {
  device: TrustedDevice;
  removing: boolean;
  /** The last removal's failure, shown in the dialog; "" when none. */
  error: string;
  /** Keep the trust (also Escape and a press on the backdrop); ignored while removing. */
  onKeep(): void;
  onRemove(): void;
}

export function RemoveTrustDialog({ device, removing, error, onKeep, onRemove }: RemoveTrustDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const keepButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    keepButton.current?.focus();
  }, []);

  useEffect(() => {
    // The focused button is about to be disabled; keep the focus (and
    // with it Escape and Tab) inside the dialog.
    if (removing) dialog.current?.focus();
  }, [removing]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onKeep();
      return;
    }
    if (event.key !== "Tab" || !dialog.current) return;
    // The focus never leaves the dialog: Tab from the last button goes to
    // the first, Shift+Tab from the first to the last.
    const buttons = [...dialog.current.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
    const first = buttons[0];
    const last = buttons.at(-1);
    const active = document.activeElement;
    if (!first || !last) {
      event.preventDefault();
      dialog.current.focus();
    } else if (event.shiftKey && (active === first || active === dialog.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || active === dialog.current)) {
      event.preventDefault();
      first.focus();
    }
  };

  const onBackdropMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onKeep();
  };

  return (
    <div className="modal-backdrop" onMouseDown={onBackdropMouseDown}>
      <div
        ref={dialog}
        className="modal remove-trust-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="remove-trust-title"
        aria-describedby="remove-trust-text"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <span className="danger-mark" aria-hidden="true">
          !
        </span>
        <p className="eyebrow danger-eyebrow">TRUSTED DEVICE</p>
        <h2 id="remove-trust-title" className="modal-title">
          Remove this computer?
        </h2>
        <p id="remove-trust-text">
          <strong>{device.displayName}</strong> will no longer be trusted on this device and won’t be
          able to request sessions here. You can pair again later.
        </p>
        {error !== "" && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="button-row end">
          <button ref={keepButton} type="button" className="button secondary" disabled={removing} onClick={onKeep}>
            Keep trusted
          </button>
          <button type="button" className="button danger" disabled={removing} onClick={onRemove}>
            {removing ? "Removing…" : "Remove trust"}
          </button>
        </div>
      </div>
    </div>
  );
}
