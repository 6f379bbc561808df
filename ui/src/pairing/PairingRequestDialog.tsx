// The code owner's approval of an incoming pairing: the service tells us
// which authenticated device entered our code, and the user decides.
// The dialog stays until the service reports the outcome (result, error) or
// the connection is gone; an answer sent is not yet a pairing.

import { useRef, useState } from "react";
import { invoke, listen } from "../bridge";
import { Fingerprint } from "../shared/Fingerprint";
import { elementById, TRUSTED_COMPUTERS_TITLE_ID } from "../shared/focusTargets";
import { Modal } from "../shared/Modal";
import { errorText, isRecord } from "../shared/errorText";
import { TextNotice } from "../shared/notices";
import { useNoticeText } from "../shared/noticeText";
import { useIncomingRequest } from "../shared/useIncomingRequest";
import { groupedVerificationCode, readVerification, readVerificationFailure } from "./verificationCode";

interface ShownRequest {
  requestId: string;
  peer: { displayName: string; fingerprint: string };
}

/** Numbers kept for requests not (yet) shown; a few are plenty. */
const MAX_KEPT_NUMBERS = 8;

/** A request with `requestId` and a usable `peer`, from an event or the core's answer. */
function readRequest(value: unknown): ShownRequest | null {
  if (!isRecord(value) || typeof value.requestId !== "string" || value.requestId === "") return null;
  const { peer } = value;
  if (!isRecord(peer) || typeof peer.displayName !== "string" || typeof peer.fingerprint !== "string") {
    return null;
  }
  return {
    requestId: value.requestId,
    peer: { displayName: peer.displayName, fingerprint: peer.fingerprint },
  };
}

function resultText(status: unknown): string {
  if (status === "approved") return "Pairing approved. Both devices are being added as trusted.";
  if (status === "rejected") return "Pairing rejected. No trust was added.";
  return "Pairing expired or disconnected. No trust was added.";
}

/** What the owner reads when the service ends the exchange with an error code. */
export function pairingErrorText(code: string): string {
  if (code === "pairing-expired") return "The pairing request expired.";
  if (code === "pairing-not-pending") return "The pairing request is no longer active.";
  return code === "" ? "Pairing could not be completed." : `Pairing could not be completed (${code}).`;
}

type Answer = "approve" | "reject";

export function PairingRequestDialog() {
  // The six digits for the shown request; approving waits for them.
  const [verification, setVerification] = useState<string | null>(null);
  const [sending, setSending] = useState<Answer | null>(null);
  const errorNotice = useNoticeText();
  const statusNotice = useNoticeText();
  // Event handlers and continuations need the values as of now.
  const busy = useRef(false);
  const rejectButton = useRef<HTMLButtonElement>(null);
  // A pairing that went through puts the new device in the trusted list: the focus goes there.
  const paired = useRef(false);

  const setErrorText = errorNotice.set;
  const setStatusText = statusNotice.set;

  const { request, shown, mounted, show: showRequest } = useIncomingRequest<ShownRequest>(
    (watch) => {
      // The number may be told before the request is shown (the start-up
      // question's answer can come late): kept by request until then.
      const numbers = new Map<string, string>();

      const show = (next: ShownRequest, number?: string) => {
        paired.current = false;
        busy.current = false;
        setVerification(number ?? numbers.get(next.requestId) ?? null);
        setSending(null);
        watch.present(next);
      };
      const drop = () => {
        busy.current = false;
        numbers.clear();
        showRequest(null);
        setVerification(null);
        setSending(null);
      };

      const onMessage = (payload: unknown) => {
        if (!watch.alive() || !isRecord(payload)) return;
        const { type } = payload;
        if (type === "pairing-request") {
          const next = readRequest(payload);
          if (!next) return;
          watch.decided();
          setErrorText("");
          setStatusText("");
          show(next);
          return;
        }
        const told = readVerification(payload);
        if (told) {
          if (shown.current?.requestId === told.requestId) {
            setVerification(told.code);
          } else {
            if (numbers.size >= MAX_KEPT_NUMBERS) numbers.clear();
            numbers.set(told.requestId, told.code);
          }
          return;
        }
        const failed = readVerificationFailure(payload);
        if (failed) {
          // The core rejected it itself: the request could not be verified,
          // or the service named another identity than the verified one.
          watch.decided();
          if (shown.current?.requestId !== failed.requestId) return;
          drop();
          setErrorText(failed.message);
          return;
        }
        if (type !== "pairing-result" && type !== "pairing-error") return;
        watch.decided();
        const current = shown.current;
        if (!current || payload.requestId !== current.requestId) return;
        paired.current = type === "pairing-result" && payload.status === "approved";
        drop();
        if (type === "pairing-result") {
          setStatusText(resultText(payload.status));
        } else {
          setErrorText(pairingErrorText(typeof payload.code === "string" ? payload.code : ""));
        }
      };

      const onStatus = (payload: unknown) => {
        if (!watch.alive() || !isRecord(payload)) return;
        const { status } = payload;
        // Any end of the connection ends the exchange: the core forgets the
        // request, so no outcome will ever come for it.
        if (status !== "disconnected" && status !== "error" && status !== "replaced") return;
        watch.decided();
        if (!shown.current) return;
        drop();
        setStatusText("Signaling disconnected. No pairing was completed.");
      };

      return {
        subscribe: () => {
          const subscriptions = [listen("signaling-message", onMessage), listen("signaling-status", onStatus)];
          for (const subscription of subscriptions) subscription.catch(() => {});
          return subscriptions;
        },
        pendingCommand: "get_pending_device_pairing_request",
        pending: (value) => {
          const pending = readRequest(value);
          const number =
            isRecord(value) && typeof value.verificationCode === "string" && /^[0-9]{6}$/.test(value.verificationCode)
              ? value.verificationCode
              : undefined;
          if (pending) show(pending, number);
        },
        pendingFailed: (error) => setErrorText(errorText(error)),
        alertFailedText: "Incoming pairing alert failed",
      };
    },
    setErrorText,
  );

  const respond = async (answer: Answer) => {
    const current = shown.current;
    if (!current || busy.current) return;
    // Only a number both computers can compare makes an approval mean anything.
    if (answer === "approve" && verification === null) return;
    busy.current = true;
    setSending(answer);
    setErrorText("");
    try {
      await invoke("respond_to_device_pairing", {
        requestId: current.requestId,
        approved: answer === "approve",
      });
      if (!mounted.current) return;
      // Still busy: one answer per request; the outcome arrives as an event.
      setStatusText(
        answer === "approve"
          ? "Approval sent. Waiting for the signaling service to confirm pairing."
          : "Rejection sent.",
      );
    } catch (error) {
      if (!mounted.current) return;
      setErrorText(errorText(error));
      if (shown.current === current) {
        busy.current = false;
        setSending(null);
      }
    }
  };

  return (
    <>
      <TextNotice source={errorNotice} variant="error" />
      {request === null && <TextNotice source={statusNotice} variant="status" />}
      {request !== null && (
        <Modal
          key={request.requestId}
          labelledBy="pairing-request-title"
          describedBy="pairing-request-text"
          initialFocus={rejectButton}
          // Escape declines, as the dialog's way out; a stray click does not.
          onDismiss={() => void respond("reject")}
          backdropDismisses={false}
          busy={sending !== null}
          returnFocus={() => (paired.current ? elementById(TRUSTED_COMPUTERS_TITLE_ID) : null)}
        >
          <p className="eyebrow">ONE-TIME PAIRING APPROVAL</p>
          <h2 id="pairing-request-title" className="modal-title">
            Incoming device pairing
          </h2>
          <p id="pairing-request-text">
            <strong>
              <bdi>{request.peer.displayName}</bdi>
            </strong>{" "}
            entered your short-lived code. This identity was authenticated by the signaling service.
            Approving trusts each device on the other—no second code is needed.
          </p>
          <dl className="details-list">
            <div>
              <dt>Authenticated device fingerprint</dt>
              <dd>
                <Fingerprint value={request.peer.fingerprint} label="authenticated device fingerprint" />
              </dd>
            </div>
            <div>
              <dt>Requested permission</dt>
              <dd>Pair devices only. Screen sharing remains separately approval-gated.</dd>
            </div>
          </dl>
          <div className="verification" role="status">
            {verification === null ? (
              <p>Waiting for the other computer's verification number…</p>
            ) : (
              <p>
                Approve only if the other computer shows{" "}
                <strong className="verification-code">{groupedVerificationCode(verification)}</strong>
              </p>
            )}
          </div>
          <p className="warning">
            The numeric code is not authentication. Only approve if you intended to pair with the
            device shown above.
          </p>
          {/* The page's notices sit behind the dialog; its own failure is said here. */}
          {errorNotice.text !== "" && (
            <p className="dialog-error" role="alert">
              {errorNotice.text}
            </p>
          )}
          <div className="button-row end">
            <button
              ref={rejectButton}
              type="button"
              className="button secondary"
              disabled={sending !== null}
              onClick={() => void respond("reject")}
            >
              {sending === "reject" ? "Sending…" : "Reject"}
            </button>
            <button
              type="button"
              className="button primary"
              disabled={sending !== null || verification === null}
              onClick={() => void respond("approve")}
            >
              {sending === "approve" ? "Sending…" : "Approve pairing"}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
