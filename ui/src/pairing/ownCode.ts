// This computer's own one-time code: asking the core for one (by the user,
// or automatically whenever none is shown and a connection could get one),
// taking it when the service sends it, copying it, and letting it go when
// it expires. The joiner's side is in pairingWorkspace.ts.

import { errorText } from "../shared/errorText";
import { withText } from "../shared/noticeText";
import { errorCodeOf } from "./pairingFailures";
import { readRequestId, type WorkspaceCore } from "./workspaceModel";
import { codeShown, TEXT, unixSecond, type LocalCode } from "./workspaceState";

export const CODE_PATTERN = /^\d{8}$/;
const MAX_EARLY_CODES = 4;

export class OwnCode {
  private expiryTimer: ReturnType<typeof setTimeout> | null = null;
  private expiryFor: LocalCode | null = null;

  constructor(private readonly core: WorkspaceCore) {}

  /** Asks for a code; `automatic` when the user did not ask (see quietCreate). */
  create = async (automatic = false): Promise<void> => {
    const { core } = this;
    const run = core.currentRun();
    const s = core.state;
    if (!run || s.createInFlight || s.createRequest !== "" || core.retryWaitRunning("create")) return;
    if (!core.deps.native) {
      core.setText("errorText", TEXT.pairingOutsideShell);
      return;
    }
    if (!s.connected) {
      core.setText("statusText", TEXT.connectBeforeCreate);
      return;
    }

    s.createInFlight = true;
    s.autoCreateStarted = true;
    s.quietCreate = automatic;
    s.failures = { ...s.failures, create: null };
    s.errorText = withText(s.errorText, "");
    s.copyText = withText(s.copyText, "");
    if (!automatic) s.statusText = withText(s.statusText, TEXT.creating);
    s.creating = true;
    core.changed();
    const lossesAtCall = s.losses;
    const stillCurrent = () => core.isCurrent(run) && s.losses === lossesAtCall;

    try {
      const requestId = readRequestId(await core.deps.invoke("create_device_pairing_code"));
      if (!stillCurrent()) return;
      const earlyError = s.earlyErrors.get(requestId);
      const earlyCode = s.earlyCodes.get(requestId);
      if (earlyError !== undefined) {
        s.earlyErrors.delete(requestId);
        s.creating = false;
        core.recordFailure(earlyError, "create");
      } else if (earlyCode !== undefined) {
        s.earlyCodes.delete(requestId);
        this.take(earlyCode);
      } else {
        s.createRequest = requestId;
      }
    } catch (error) {
      if (!stillCurrent()) return;
      s.creating = false;
      s.statusText = withText(s.statusText, "");
      core.recordFailure(errorCodeOf(errorText(error)), "create");
    } finally {
      if (core.isCurrent(run)) {
        s.createInFlight = false;
        core.changed();
      }
    }
  };

  copy = async (): Promise<void> => {
    const { core } = this;
    const run = core.currentRun();
    const code = core.state.localCode;
    if (!run || code === null || !codeShown({ localCode: code, clock: Date.now() })) return;
    try {
      await core.deps.writeClipboard(code.code);
      if (core.isCurrent(run)) core.setText("copyText", TEXT.copied);
    } catch (error) {
      if (core.isCurrent(run)) {
        core.setText("errorText", `Could not copy the pairing code: ${errorText(error)}`);
      }
    }
  };

  /** "pairing-code": ours if it names the request we wait for, else kept until an answer names it. */
  onPairingCode(requestId: string, payload: Record<string, unknown>): void {
    const s = this.core.state;
    const { code, expiresAt } = payload;
    const valid =
      typeof code === "string" &&
      CODE_PATTERN.test(code) &&
      typeof expiresAt === "number" &&
      expiresAt > unixSecond(Date.now());
    if (!valid) {
      if (requestId === s.createRequest) {
        s.createRequest = "";
        s.creating = false;
      }
      s.errorText = withText(s.errorText, TEXT.invalidCode);
      return;
    }
    const localCode: LocalCode = { requestId, code, expiresAt };
    if (requestId === s.createRequest) {
      s.createRequest = "";
      this.take(localCode);
    } else {
      if (s.earlyCodes.size >= MAX_EARLY_CODES) s.earlyCodes.clear();
      s.earlyCodes.set(requestId, localCode);
    }
  }

  /** The code this computer asked for arrived. */
  private take(code: LocalCode): void {
    const s = this.core.state;
    s.localCode = code;
    s.failures = { ...s.failures, create: null };
    s.creating = false;
    s.discardedText = "";
    if (!s.quietCreate) s.statusText = withText(s.statusText, TEXT.shareCode);
  }

  /** Starts a code when none is shown and one could be had, without the user asking. */
  maybeCreateAutomatically(): void {
    const s = this.core.state;
    if (
      this.core.currentRun() !== null &&
      s.identity !== null &&
      s.messagesReady &&
      s.connected &&
      !s.joining &&
      s.localCode === null &&
      !s.autoCreateStarted
    ) {
      void this.create(true);
    }
  }

  /** The expiry timer follows the shown code. */
  syncExpiryTimer(): void {
    const code = this.core.state.localCode;
    if (code === this.expiryFor || this.core.currentRun() === null) return;
    if (this.expiryTimer !== null) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    this.expiryFor = code;
    if (code === null) return;
    this.expiryTimer = setTimeout(
      () => {
        this.expiryTimer = null;
        const s = this.core.state;
        if (s.localCode !== code) return;
        s.localCode = null;
        s.statusText = withText(s.statusText, TEXT.codeExpired);
        s.autoCreateStarted = false;
        this.core.changed();
      },
      Math.max(0, code.expiresAt * 1000 - Date.now()),
    );
  }

  /** The mount ended. */
  stop(): void {
    if (this.expiryTimer !== null) clearTimeout(this.expiryTimer);
    this.expiryTimer = this.expiryFor = null;
  }
}
