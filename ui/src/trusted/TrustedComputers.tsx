// The trusted computers list inside RemoteAccessPanel: one row per paired
// device with its connect button and "Remove trust".
//
// The list knows nothing of sessions. The viewer flow tells it, through
// `viewer`, which device is the session's peer and which one has a request
// waiting, and receives the connect button's press through `onRequestView`.

import { useRef, useState } from "react";
import { invoke } from "../bridge";
import type { RemoteAccessContext } from "../session/remoteAccessContext";
import { errorText, UNEXPECTED_ANSWER_TEXT } from "../shared/errorText";
import { elementById, TRUSTED_COMPUTERS_TITLE_ID } from "../shared/focusTargets";
import { RemoveTrustDialog } from "./RemoveTrustDialog";
import { connectButton, NO_SESSION, readTrustedDevices, type TrustedDevice, type ViewerRequestState } from "./trustedDevices";
import { useTrustedDevices } from "./useTrustedDevices";

export const EMPTY_LIST_TEXT =
  "No trusted computers yet. Enter another computer’s code above to request pairing.";

export interface TrustedComputersProps {
  /** The panel's connection information, busy flag and notices. */
  context: RemoteAccessContext;
  /** The remote session and the waiting access request; no session and nothing waiting when omitted. */
  viewer?: ViewerRequestState;
  /**
   * Requests a view of the device (the viewer flow's "Request view"). Until
   * a viewer flow is connected there is nothing to ask, and the connect
   * buttons stay disabled.
   */
  onRequestView?: (device: TrustedDevice) => void;
}

export function TrustedComputers({ context, viewer = NO_SESSION, onRequestView }: TrustedComputersProps) {
  const { connectionInfo, busy, showErrorNotice } = context;
  const { devices, replace } = useTrustedDevices(showErrorNotice);
  const [confirming, setConfirming] = useState<TrustedDevice | null>(null);
  const [removing, setRemoving] = useState(false);
  const [removalError, setRemovalError] = useState("");
  // The "Remove trust" button that opened the dialog gets the focus back.
  const opener = useRef<HTMLButtonElement | null>(null);
  const removingNow = useRef(false);

  const connectDisabled =
    !onRequestView ||
    connectionInfo === null ||
    busy ||
    viewer.session !== null ||
    viewer.pendingFingerprint !== null;

  const close = () => {
    setConfirming(null);
    setRemovalError("");
  };

  // Back to the "Remove trust" that opened the dialog; when its row is gone
  // (the removal worked), to the list's heading.
  const focusAfterDialog = () => {
    const button = opener.current;
    opener.current = null;
    return button?.isConnected ? button : elementById(TRUSTED_COMPUTERS_TITLE_ID);
  };

  const keep = () => {
    if (!removingNow.current) close();
  };

  const remove = async () => {
    const device = confirming;
    if (!device || removingNow.current) return;
    removingNow.current = true;
    setRemoving(true);
    showErrorNotice("");
    setRemovalError("");
    try {
      const answer = await invoke("revoke_trusted_device", { fingerprint: device.fingerprint });
      const next = readTrustedDevices(answer);
      if (!next) throw new Error(UNEXPECTED_ANSWER_TEXT);
      replace(next);
      close();
    } catch (error) {
      const text = errorText(error);
      showErrorNotice(text);
      setRemovalError(text);
    } finally {
      removingNow.current = false;
      setRemoving(false);
    }
  };

  return (
    <>
      {devices.length === 0 ? (
        <p className="card-text">{EMPTY_LIST_TEXT}</p>
      ) : (
        <ul className="trusted-list" aria-label="Trusted computers" aria-live="polite">
          {devices.map((device) => {
            const button = connectButton(device, viewer);
            return (
              <li key={device.fingerprint} className="trusted-row">
                <div className="trusted-device">
                  <strong>
                    <bdi>{device.displayName}</bdi>
                  </strong>
                  <span className="muted">Trusted device</span>
                </div>
                <div className="trusted-actions">
                  <button
                    type="button"
                    className={button.connected ? "button primary connected" : "button primary"}
                    aria-label={button.label}
                    disabled={connectDisabled}
                    onClick={() => onRequestView?.(device)}
                  >
                    {button.text}
                  </button>
                  <button
                    type="button"
                    className="text-button"
                    disabled={busy}
                    onClick={(event) => {
                      opener.current = event.currentTarget;
                      setRemovalError("");
                      setConfirming(device);
                    }}
                  >
                    Remove trust
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {confirming && (
        <RemoveTrustDialog
          device={confirming}
          removing={removing}
          error={removalError}
          onKeep={keep}
          onRemove={() => void remove()}
          returnFocus={focusAfterDialog}
        />
      )}
    </>
  );
}
