// The pairing workspace: "Connect to a computer" (enter the other computer's
// code) and "This computer" (this computer's own one-time code and identity).

import { useEffect, useId, useState, useSyncExternalStore, type FormEvent } from "react";
import { invoke, isNativeShell, listen } from "../bridge";
import { TextNotice } from "../shared/notices";
import { failureText } from "./pairingFailures";
import {
  CODE_LIFETIME_SECONDS,
  codeSecondsLeft,
  codeShown,
  formatCountdown,
  NEAR_EXPIRY_SECONDS,
  newCodeNeeded,
  PairingWorkspace,
  retrySecondsLeft,
  retryWaiting,
  shortFingerprint,
  type NoticeKind,
  type WorkspaceSnapshot,
} from "./pairingWorkspace";

function writeClipboard(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) return Promise.reject(new Error("The clipboard is not available in this window."));
  return clipboard.writeText(text);
}

export function ConnectionWorkspace() {
  const [workspace] = useState(
    () => new PairingWorkspace({ native: isNativeShell(), invoke, listen, writeClipboard }),
  );
  useEffect(() => {
    workspace.start();
    return () => workspace.stop();
  }, [workspace]);
  const s = useSyncExternalStore(workspace.subscribe, workspace.getSnapshot);

  const notice = (kind: NoticeKind) => ({
    text: s[kind].text,
    serial: s[kind].serial,
    clear: (serial: number) => workspace.clearText(kind, serial),
  });

  return (
    <section className="workspace" aria-label="Connect and share pairing code">
      {/* Errors first: a cleared error must be gone before a status is offered.
          While a failure stands, its own panel says what went wrong. */}
      {s.failure === null && <TextNotice source={notice("errorText")} variant="error" />}
      <TextNotice source={notice("statusText")} variant="status" />
      <TextNotice source={notice("copyText")} variant="status" />
      <JoinCard s={s} workspace={workspace} />
      <ThisComputerCard s={s} workspace={workspace} />
    </section>
  );
}

interface CardProps {
  s: WorkspaceSnapshot;
  workspace: PairingWorkspace;
}

function JoinCard({ s, workspace }: CardProps) {
  const inputId = useId();
  const hintId = useId();
  const waiting = retryWaiting(s);
  const needsNewCode = newCodeNeeded(s);
  const digits = s.codeInput.length;
  const complete = digits === 8;
  const joinFailure = s.failure?.action === "join" ? s.failure : null;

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
          id={inputId}
          className="code-input"
          // The first thing most people do here is type the other computer's code.
          autoFocus
          autoComplete="one-time-code"
          inputMode="numeric"
          maxLength={8}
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
        <button
          type="submit"
          className="button primary"
          disabled={
            s.loading ||
            !s.messagesReady ||
            !s.connected ||
            s.joining ||
            waiting ||
            needsNewCode ||
            !complete
          }
        >
          {s.joining ? "Waiting for approval…" : s.loading ? "Sending request…" : "Request pairing"}
        </button>
      </form>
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
              ? `Try again in ${formatCountdown(retrySecondsLeft(s))}`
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
  const createFailure = s.failure?.action === "create" ? s.failure : null;
  const waiting = retryWaiting(s);

  const retryCreate = createFailure && (
    <button
      type="button"
      className="button secondary"
      disabled={s.loading || s.creating || waiting || !s.connected}
      onClick={() => void workspace.createCode()}
    >
      {waiting ? `Refresh code in ${formatCountdown(retrySecondsLeft(s))}` : "Refresh pairing code"}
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
    codeArea = <p className="muted">Connect to the secure service to get a code.</p>;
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
      <div className="code-area" aria-live="polite">
        {codeArea}
      </div>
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
              <code>{shortFingerprint(s.identity.fingerprint)}</code>
            </dd>
          </dl>
        </details>
      )}
    </article>
  );
}
