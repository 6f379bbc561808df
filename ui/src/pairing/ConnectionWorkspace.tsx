// The pairing workspace: "Connect to a computer" (enter the other computer's
// code) and "This computer" (this computer's own one-time code and identity).
// Only what is shown lives here: the state and its rules are PairingWorkspace's
// (pairingWorkspace.ts, ownCode.ts), made and started by usePairingWorkspace.

import { useEffect, useId, useRef, type FormEvent } from "react";
import { Fingerprint } from "../shared/Fingerprint";
import { focusIsLost } from "../shared/focusTargets";
import { TextNotice } from "../shared/notices";
import { failureText } from "./pairingFailures";
import { groupedVerificationCode } from "./verificationCode";
import {
  CODE_LIFETIME_SECONDS,
  codeSecondsLeft,
  codeShown,
  formatCountdown,
  NEAR_EXPIRY_SECONDS,
  newCodeNeeded,
  retrySecondsLeft,
  retryWaiting,
  type NoticeKind,
  type WorkspaceSnapshot,
} from "./workspaceState";
import { usePairingWorkspace, type PairingActions } from "./usePairingWorkspace";

export function ConnectionWorkspace() {
  const [s, workspace] = usePairingWorkspace();

  const notice = (kind: NoticeKind) => ({
    text: s[kind].text,
    serial: s[kind].serial,
    clear: (serial: number) => workspace.clearText(kind, serial),
  });

  return (
    <section className="workspace" aria-label="Connect and share pairing code">
      {/* Errors first: a cleared error must be gone before a status is offered. */}
      <TextNotice source={notice("errorText")} variant="error" />
      <TextNotice source={notice("statusText")} variant="status" />
      <TextNotice source={notice("copyText")} variant="status" />
      <JoinCard s={s} workspace={workspace} />
      <ThisComputerCard s={s} workspace={workspace} />
    </section>
  );
}

interface CardProps {
  s: WorkspaceSnapshot;
  workspace: PairingActions;
}

function JoinCard({ s, workspace }: CardProps) {
  const inputId = useId();
  const hintId = useId();
  const input = useRef<HTMLInputElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const waiting = retryWaiting(s, "join");
  const needsNewCode = newCodeNeeded(s);
  const digits = s.codeInput.length;
  const complete = digits === 8;
  const joinFailure = s.failures.join;
  // While the request is on its way the button keeps the focus (a disabled
  // button would drop it to the page); it only refuses a second press.
  const inProgress = s.loading || s.joining;
  const confirmable = s.joining && s.verificationCode !== "" && !s.joinConfirmed;
  const shownNumber = groupedVerificationCode(s.verificationCode);

  useEffect(() => {
    // The request ended (paired, refused, cancelled) and the button the user
    // pressed can no longer be pressed: the code field is where to go on.
    if (!s.joining && focusIsLost()) input.current?.focus();
  }, [s.joining]);

  useEffect(() => {
    // "The numbers match" is gone once pressed: what is left to do here is cancel.
    if (s.joinConfirmed && focusIsLost()) cancel.current?.focus();
  }, [s.joinConfirmed]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void workspace.submitJoin();
  };

  return (
    <article className="card" aria-labelledby={`${inputId}-title`}>
      <h2 id={`${inputId}-title`} className="card-title">
        Connect to a computer
      </h2>
      <p className="card-text">Use the code shared by the other computer.</p>
      <form className="join-form" onSubmit={submit}>
        <label htmlFor={inputId} className="field-label">
          Enter computer code
        </label>
        <input
          ref={input}
          id={inputId}
          className="code-input"
          // The first thing most people do here is type the other computer's code.
          autoFocus
          autoComplete="one-time-code"
          inputMode="numeric"
          // No maxLength: the browser would cut a pasted "2686 3582" before
          // the separator is taken out. Only digits are kept, at most 8.
          pattern="[0-9]{8}"
          placeholder="00000000"
          required
          value={s.codeInput}
          aria-invalid={digits > 0 && digits < 8}
          aria-describedby={hintId}
          onChange={(event) => workspace.setCodeInput(event.target.value)}
        />
        <p id={hintId} className="field-hint">
          {digits > 0 && digits < 8 ? `Enter all 8 digits (${digits}/8).` : "8 digits"}
        </p>
        <div className="button-row">
          <button
            type="submit"
            className="button primary"
            aria-disabled={inProgress || undefined}
            disabled={!inProgress && (!s.messagesReady || !s.connected || waiting || needsNewCode || !complete)}
            onClick={(event) => {
              if (inProgress) event.preventDefault();
            }}
          >
            {s.joining ? "Waiting for approval…" : s.loading ? "Sending request…" : "Request pairing"}
          </button>
          {s.joining && (
            <button ref={cancel} type="button" className="button secondary" onClick={workspace.cancelJoin}>
              Cancel
            </button>
          )}
        </div>
      </form>
      {s.joining && s.verificationCode !== "" && (
        <div className="verification" role="status">
          {s.joinConfirmed ? (
            <p>Waiting for the other computer to approve…</p>
          ) : s.joinApproved ? (
            <p>
              The other computer approved. Confirm that it shows{" "}
              <strong className="verification-code">{shownNumber}</strong> to finish.
            </p>
          ) : (
            <p>
              Check that the other computer shows <strong className="verification-code">{shownNumber}</strong>{" "}
              and approves
            </p>
          )}
          {/* Read the number first, then confirm it: the button follows the text. */}
          {confirmable && (
            <button type="button" className="button primary" onClick={workspace.confirmJoin}>
              The numbers match
            </button>
          )}
        </div>
      )}
      {joinFailure && (
        <div className="retry-panel" role="status">
          <p>{failureText(joinFailure.code, joinFailure.action)}</p>
          <button
            type="button"
            className="button secondary"
            disabled={s.loading || !s.connected || waiting || needsNewCode || !complete}
            onClick={() => void workspace.submitJoin()}
          >
            {waiting
              ? `Try again in ${formatCountdown(retrySecondsLeft(s, "join"))}`
              : needsNewCode
                ? "Enter the new code to retry"
                : "Try pairing again"}
          </button>
        </div>
      )}
      <p className="card-note">
        Pairing needs approval on that computer. Screen access is approved separately.
      </p>
    </article>
  );
}

function ThisComputerCard({ s, workspace }: CardProps) {
  const titleId = useId();
  const createFailure = s.failures.create;
  const waiting = retryWaiting(s, "create");

  const retryCreate = createFailure && (
    <button
      type="button"
      className="button secondary"
      disabled={s.loading || s.creating || waiting || !s.connected}
      onClick={() => void workspace.createCode()}
    >
      {waiting ? `Refresh code in ${formatCountdown(retrySecondsLeft(s, "create"))}` : "Refresh pairing code"}
    </button>
  );

  let codeArea;
  if (s.localCode !== null && codeShown(s)) {
    const remaining = codeSecondsLeft(s.localCode.expiresAt, s.clock);
    const nearExpiry = remaining <= NEAR_EXPIRY_SECONDS;
    const countdown = formatCountdown(remaining);
    const barValue = Math.min(CODE_LIFETIME_SECONDS, remaining);
    codeArea = (
      <>
        <p className="code-label">Your pairing code</p>
        <code className="pairing-code">{s.localCode.code}</code>
        <p className={nearExpiry ? "countdown near-expiry" : "countdown"}>
          <span>{nearExpiry ? "Refreshing soon" : "New code in"}</span>{" "}
          <span className="countdown-time">{countdown}</span>
        </p>
        <div
          className={nearExpiry ? "progress near-expiry" : "progress"}
          role="progressbar"
          aria-label="Pairing code time remaining"
          aria-valuemin={0}
          aria-valuemax={CODE_LIFETIME_SECONDS}
          aria-valuenow={barValue}
          aria-valuetext={`${countdown} remaining`}
        >
          <div
            className="progress-fill"
            style={{ width: `${Math.min(100, (remaining / CODE_LIFETIME_SECONDS) * 100)}%` }}
          />
        </div>
        <div className="button-row">
          <button type="button" className="button secondary" onClick={() => void workspace.copyCode()}>
            Copy code
          </button>
          <button
            type="button"
            className="button secondary"
            disabled={s.loading || s.creating || !s.connected || !s.messagesReady || waiting}
            onClick={() => void workspace.createCode()}
          >
            {s.loading || s.creating ? "Refreshing…" : "Refresh pairing code"}
          </button>
        </div>
        {createFailure && (
          <div className="retry-panel" role="alert">
            <p>{failureText(createFailure.code, createFailure.action)}</p>
            {retryCreate}
          </div>
        )}
      </>
    );
  } else if (s.creating) {
    codeArea = <p className="muted">Getting a secure pairing code…</p>;
  } else if (createFailure) {
    codeArea = (
      <div className="retry-panel" role="alert">
        <p>{failureText(createFailure.code, createFailure.action)}</p>
        {s.connected && s.messagesReady && retryCreate}
      </div>
    );
  } else {
    codeArea = <p className="muted">{s.discardedText || "Connect to the secure service to get a code."}</p>;
  }

  const identityLine =
    s.identity !== null
      ? s.identity.displayName
      : s.loading
        ? "Loading device name…"
        : "Device name unavailable";

  return (
    <article className="card" aria-labelledby={titleId}>
      <h2 id={titleId} className="card-title">
        This computer
      </h2>
      <p className="device-name">{identityLine}</p>
      {/* Not a live region: its countdown would be read out every second. */}
      <div className="code-area">{codeArea}</div>
      <p className="visually-hidden" aria-live="polite">
        {codeAnnouncement(s)}
      </p>
      {/* Offered as long as the failure stands, not only while its notice is up. */}
      {s.identity === null && (s.errorText.text !== "" || s.identityFailed) && (
        <button
          type="button"
          className="button secondary"
          disabled={s.loading}
          onClick={() => void workspace.loadIdentity()}
        >
          Retry device details
        </button>
      )}
      {s.identity !== null && (
        <details className="security-details">
          <summary>Device security details</summary>
          <dl>
            <dt>Device fingerprint</dt>
            <dd>
              <Fingerprint value={s.identity.fingerprint} label="device fingerprint" />
            </dd>
          </dl>
        </details>
      )}
    </article>
  );
}

/** Seconds before expiry at which the code's end is announced. */
const ANNOUNCE_ENDING_SECONDS = 30;

/**
 * What assistive technology hears of the code: that a new one is there, that
 * it is about to run out, and (through the expiry notice) that it did. The
 * text changes only at those moments, so it is read only then.
 */
export function codeAnnouncement(s: WorkspaceSnapshot): string {
  if (s.localCode === null || !codeShown(s)) return "";
  if (codeSecondsLeft(s.localCode.expiresAt, s.clock) <= ANNOUNCE_ENDING_SECONDS) {
    return "Your pairing code expires in 30 seconds.";
  }
  return `Your new pairing code is ${s.localCode.code.split("").join(" ")}.`;
}
