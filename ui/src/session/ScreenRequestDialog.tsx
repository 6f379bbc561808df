// The host's approval prompt for a view request that the core has
// authenticated. Always mounted at the top of the App: it listens for
// "incoming-screen-request", asks get_pending_screen_request once (a
// request may have arrived before the page did), and hands an approved
// capture to RemoteAccessPanel through the "corvane-host-share-started"
// window event. It never treats a request as authentic by itself: only the
// core raises one.

import { useEffect, useRef, useState } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { unlistenAll } from "../bridge/subscriptions";
import { Fingerprint } from "../shared/Fingerprint";
import { elementById, SESSION_PANEL_ID } from "../shared/focusTargets";
import { Modal } from "../shared/Modal";
import { errorText, isRecord } from "../shared/errorText";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";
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
  const [request, setRequest] = useState<ShownScreenRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const errorNotice = useNoticeText();
  const statusNotice = useNoticeText();
  // Event handlers and continuations need the values as of now.
  const shown = useRef<ShownScreenRequest | null>(null);
  const deciding = useRef(false);
  const mounted = useRef(false);
  const rejectButton = useRef<HTMLButtonElement>(null);

  const setErrorText = errorNotice.set;
  const setStatusText = statusNotice.set;

  const showRequest = (next: ShownScreenRequest | null) => {
    shown.current = next;
    setRequest(next);
  };

  useEffect(() => {
    mounted.current = true;
    if (!isNativeShell()) {
      return () => {
        mounted.current = false;
      };
    }
    let alive = true;
    // Counts requests that arrived as events, so the answer to the start-up
    // question cannot replace a newer request with an older one.
    let requestEvents = 0;

    const present = (next: ShownScreenRequest) => {
      shown.current = next;
      setRequest(next);
      // Sound and a flashing window: the user may be elsewhere.
      invoke("notify_incoming_request").catch((error: unknown) => {
        if (alive) setErrorText(`Incoming request alert failed: ${errorText(error)}`);
      });
    };

    const onRequest = (payload: unknown) => {
      if (!alive) return;
      const next = readRequest(payload);
      if (!next) return;
      requestEvents++;
      setErrorText("");
      setStatusText("");
      present(next);
    };

    const onTrustRevoked = (payload: unknown) => {
      if (!alive || !isRecord(payload) || typeof payload.fingerprint !== "string") return;
      const current = shown.current;
      if (!current || !sameFingerprint(current.fingerprint, payload.fingerprint)) return;
      shown.current = null;
      setRequest(null);
      setErrorText("");
      setStatusText(TRUST_REMOVED_TEXT);
    };

    const subscriptions = [
      listen("incoming-screen-request", onRequest),
      listen("trusted-device-revoked", onTrustRevoked),
    ];
    subscriptions[0]!.catch((error: unknown) => {
      if (alive) setErrorText(`Incoming request notifications unavailable: ${errorText(error)}`);
    });
    subscriptions[1]!.catch((error: unknown) => {
      if (alive) setErrorText(`Trust revocation notifications unavailable: ${errorText(error)}`);
    });

    const eventsAtCall = requestEvents;
    invoke("get_pending_screen_request").then(
      (value) => {
        if (!alive || requestEvents !== eventsAtCall) return;
        const pending = readRequest(value);
        if (pending) present(pending);
      },
      (error: unknown) => {
        if (alive) setErrorText(`Could not load pending request: ${errorText(error)}`);
      },
    );

    return () => {
      alive = false;
      mounted.current = false;
      unlistenAll(subscriptions);
    };
  }, [setErrorText, setStatusText]);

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
