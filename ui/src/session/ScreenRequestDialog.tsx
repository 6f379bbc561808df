// The host's approval prompt for a view request that the core has
// authenticated. Always mounted at the top of the App: it listens for
// "incoming-screen-request", asks get_pending_screen_request once (a
// request may have arrived before the page did; see useIncomingRequest), and hands an approved
// capture to RemoteAccessPanel through the "corvane-host-share-started"
// window event. It never treats a request as authentic by itself: only the
// core raises one.

import { useRef, useState } from "react";
import { invoke, listen } from "../bridge";
import { Fingerprint } from "../shared/Fingerprint";
import { elementById, SESSION_PANEL_ID } from "../shared/focusTargets";
import { Modal } from "../shared/Modal";
import { errorText, isRecord } from "../shared/errorText";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";
import { useIncomingRequest } from "../shared/useIncomingRequest";
import {
  decideScreenRequest,
  type DecisionDeps,
  type ShownScreenRequest,
} from "./host/screenRequestDecision";
import { dispatchHostShareStarted } from "./host/shareHandover";
import { sendPeerSignal } from "../signaling/peerSignals";
import { sameFingerprint } from "./remoteSession";
import { captureDisplay, hasDisplayCapture } from "./webrtc";

export const PICKER_NOTE =
  "Allow opens the screen picker, where you choose a screen or a window. Only the source you choose will be shared, and you can stop sharing at any time.";
export const TRUST_REMOVED_TEXT = "This device's trust was removed; the pending request was cancelled.";

function readRequest(value: unknown): ShownScreenRequest | null {
  if (!isRecord(value)) return null;
  const { requestId, fingerprint, displayName } = value;
  if (typeof requestId !== "string" || typeof fingerprint !== "string" || typeof displayName !== "string") {
    return null;
  }
  return { requestId, fingerprint, displayName };
}

const decisionDeps: DecisionDeps = {
  invoke,
  hasDisplayCapture,
  captureDisplay,
  sendPeerSignal: (target, message) => sendPeerSignal(invoke, target, message),
  handOver: dispatchHostShareStarted,
};

export function ScreenRequestDialog() {
  const [busy, setBusy] = useState(false);
  const errorNotice = useNoticeText();
  const statusNotice = useNoticeText();
  const deciding = useRef(false);
  const rejectButton = useRef<HTMLButtonElement>(null);

  const setErrorText = errorNotice.set;
  const setStatusText = statusNotice.set;

  const { request, shown, mounted, show: showRequest } = useIncomingRequest<ShownScreenRequest>(
    (watch) => ({
      subscribe: () => {
        const onRequest = (payload: unknown) => {
          if (!watch.alive()) return;
          const next = readRequest(payload);
          if (!next) return;
          watch.decided();
          setErrorText("");
          setStatusText("");
          watch.present(next);
        };
        const onTrustRevoked = (payload: unknown) => {
          if (!watch.alive() || !isRecord(payload) || typeof payload.fingerprint !== "string") return;
          const current = shown.current;
          if (!current || !sameFingerprint(current.fingerprint, payload.fingerprint)) return;
          showRequest(null);
          setErrorText("");
          setStatusText(TRUST_REMOVED_TEXT);
        };
        const requests = listen("incoming-screen-request", onRequest);
        const revocations = listen("trusted-device-revoked", onTrustRevoked);
        requests.catch((error: unknown) => {
          if (watch.alive()) setErrorText(`Incoming request notifications unavailable: ${errorText(error)}`);
        });
        revocations.catch((error: unknown) => {
          if (watch.alive()) setErrorText(`Trust revocation notifications unavailable: ${errorText(error)}`);
        });
        return [requests, revocations];
      },
      pendingCommand: "get_pending_screen_request",
      pending: (value) => {
        const pending = readRequest(value);
        if (pending) watch.present(pending);
      },
      pendingFailed: (error) => setErrorText(`Could not load pending request: ${errorText(error)}`),
      alertFailedText: "Incoming request alert failed",
    }),
    setErrorText,
  );

  const decide = async (approve: boolean) => {
    const current = shown.current;
    if (!current || deciding.current) return;
    deciding.current = true;
    setBusy(true);
    setErrorText("");
    const outcome = await decideScreenRequest(decisionDeps, current, approve);
    deciding.current = false;
    if (!mounted.current) return;
    setBusy(false);
    // A newer request that arrived meanwhile stays on screen.
    if (shown.current === current) showRequest(null);
    if (outcome.errorText) setErrorText(outcome.errorText);
    if (outcome.statusText) setStatusText(outcome.statusText);
  };

  return (
    <>
      <TextNotice source={errorNotice} variant="error" />
      <TextNotice source={statusNotice} variant="status" />
      {request !== null && (
        <Modal
          // A newer request is a new dialog: focus starts again on its first button.
          key={request.requestId}
          labelledBy="screen-request-title"
          describedBy="screen-request-text"
          initialFocus={rejectButton}
          // Escape declines, as the dialog's way out; a stray click does not.
          onDismiss={() => void decide(false)}
          backdropDismisses={false}
          busy={busy}
          // After "Allow" the session panel is what the user looks at next.
          returnFocus={() => elementById(SESSION_PANEL_ID)}
        >
          <p className="eyebrow">HOST APPROVAL REQUIRED</p>
          <h2 id="screen-request-title" className="modal-title">
            Incoming view-only request
          </h2>
          <p id="screen-request-text">
            <strong>
              <bdi>{request.displayName}</bdi>
            </strong>{" "}
            is requesting permission to view this computer's screen.
          </p>
          <dl className="details-list">
            <div>
              <dt>Verified device fingerprint</dt>
              <dd>
                <Fingerprint value={request.fingerprint} label="verified device fingerprint" />
              </dd>
            </div>
            <div>
              <dt>Requested permission</dt>
              <dd>View screen only</dd>
            </div>
          </dl>
          <p className="card-note">{PICKER_NOTE}</p>
          <div className="button-row end">
            <button
              ref={rejectButton}
              type="button"
              className="button secondary"
              disabled={busy}
              onClick={() => void decide(false)}
            >
              Reject
            </button>
            <button
              type="button"
              className="button primary"
              disabled={busy}
              onClick={() => void decide(true)}
            >
              {busy ? "Waiting for screen selection…" : "Allow and choose screen"}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
