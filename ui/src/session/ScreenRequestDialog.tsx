// The host's approval prompt for a view request that the core has
// authenticated. Always mounted at the top of the App: it listens for
// "incoming-screen-request", asks get_pending_screen_request once (a
// request may have arrived before the page did), and hands an approved
// capture to RemoteAccessPanel through the "corvane-host-share-started"
// window event. It never treats a request as authentic by itself: only the
// core raises one.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { unlistenAll } from "../bridge/subscriptions";
import { useDialogFocus } from "../shared/useDialogFocus";
import { errorText, isRecord } from "../shared/errorText";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";
import {
  decideScreenRequest,
  type DecisionDeps,
  type ShownScreenRequest,
} from "./host/screenRequestDecision";
import { dispatchHostShareStarted } from "./host/shareHandover";
import { sendPeerSignal } from "./peerSignals";
import { sameFingerprint } from "./remoteSession";
import { captureDisplay, hasDisplayCapture } from "./webrtc";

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
  const dialog = useRef<HTMLDivElement>(null);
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

  // Focus moves into the dialog when a request is shown and goes back when it closes.
  const requestId = request?.requestId;
  useDialogFocus(requestId, rejectButton);

  const decide = async (approve: boolean) => {
    const current = shown.current;
    if (!current || deciding.current) return;
    deciding.current = true;
    setBusy(true);
    dialog.current?.focus();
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

  // Keeps Tab inside the dialog while it is open.
  const trapFocus = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const focusable = [...dialog.current.querySelectorAll<HTMLElement>("button:not(:disabled)")];
    const first = focusable[0];
    const last = focusable.at(-1);
    if (!first || !last) {
      event.preventDefault();
      dialog.current.focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <>
      <TextNotice source={errorNotice} variant="error" />
      <TextNotice source={statusNotice} variant="status" />
      {request !== null && (
        <div className="modal-backdrop">
          <div
            ref={dialog}
            className="modal"
            role="dialog"
            aria-modal="true"
            aria-labelledby="screen-request-title"
            aria-describedby="screen-request-text"
            tabIndex={-1}
            onKeyDown={trapFocus}
          >
            <p className="eyebrow">HOST APPROVAL REQUIRED</p>
            <h2 id="screen-request-title" className="modal-title">
              Incoming view-only request
            </h2>
            <p id="screen-request-text">
              <strong>{request.displayName}</strong> is requesting permission to view this computer's
              screen.
            </p>
            <dl className="details-list">
              <div>
                <dt>Verified device fingerprint</dt>
                <dd>
                  <code className="fingerprint">{request.fingerprint}</code>
                </dd>
              </div>
              <div>
                <dt>Requested permission</dt>
                <dd>View screen only</dd>
              </div>
            </dl>
            <p className="card-note">
              Allow opens the Windows screen picker. Only the source you choose will be shared, and
              you can stop sharing at any time.
            </p>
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
          </div>
        </div>
      )}
    </>
  );
}
