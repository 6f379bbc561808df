// Asks before a computer loses its trust. While the removal runs the dialog
// cannot be closed: the user must see whether it worked.

import { useRef } from "react";
import { Modal } from "../shared/Modal";
import type { TrustedDevice } from "./trustedDevices";

export interface RemoveTrustDialogProps {
  device: TrustedDevice;
  removing: boolean;
  /** The last removal's failure, shown in the dialog; "" when none. */
  error: string;
  /** Keep the trust (also Escape and a press on the backdrop); ignored while removing. */
  onKeep(): void;
  onRemove(): void;
  /** Where the focus goes when the dialog closes. */
  returnFocus(): HTMLElement | null;
}

export function RemoveTrustDialog({ device, removing, error, onKeep, onRemove, returnFocus }: RemoveTrustDialogProps) {
  const keepButton = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      role="alertdialog"
      className="remove-trust-dialog"
      labelledBy="remove-trust-title"
      describedBy="remove-trust-text"
      initialFocus={keepButton}
      onDismiss={onKeep}
      busy={removing}
      returnFocus={returnFocus}
    >
      <span className="danger-mark" aria-hidden="true">
        !
      </span>
      <p className="eyebrow danger-eyebrow">TRUSTED DEVICE</p>
      <h2 id="remove-trust-title" className="modal-title">
        Remove this computer?
      </h2>
      <p id="remove-trust-text">
        <strong>
          <bdi>{device.displayName}</bdi>
        </strong>{" "}
        will no longer be trusted on this device and won’t be able to request sessions here. You can
        pair again later.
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
    </Modal>
  );
}
