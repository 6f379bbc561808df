// The page's connection to the signaling service, kept by RemoteAccessPanel.
//
// The core owns the one connection; the page decides when to open it: at
// start (adopting a connection the core already holds), from "Retry
// connection", and again with back-off whenever the core reports that an
// established connection dropped. A connection that was replaced by a newer
// one of this device, or that the service ended with an error, is never
// reopened automatically: doing so would only fight the newer connection.
//
// A dropped connection is sought again for as long as the page is open: the
// first MAX_RECONNECT_ATTEMPTS attempts are counted out to the user, then the
// page says it could not reconnect, offers "Retry connection", and keeps
// trying quietly every 24–30 s (at once when the network comes back or the
// computer wakes, see resumeWatch.ts). "Retry connection" starts the count
// and the back-off afresh. At most one connect call is under way at a time.
//
// Each mount of the panel gets its own Run; every continuation checks that
// its Run is still alive (and that no newer status overtook it) before it
// changes anything.

import { errorText, isRecord } from "../shared/errorText";
import { SnapshotStore } from "../shared/snapshotStore";
import {
  ALREADY_CONNECTED_RETRY_DELAYS_MS,
  DEFAULT_SIGNAL_ENDPOINT,
  MAX_RECONNECT_ATTEMPTS,
  reconnectDelayMs,
} from "./config";
import { buildIceServerList } from "./iceServers";
import { watchForResume } from "./resumeWatch";
import { unlistenAll } from "../bridge/subscriptions";

export type ServiceState = "checking" | "connected" | "offline";
export type LostStatus = "disconnected" | "error" | "replaced";

/** What the core reports about an open connection (the page uses endpoint and iceServers). */
export interface SignalingConnectionInfo {
  endpoint: string;
  fingerprint: string;
  iceServers: unknown;
}

export interface ConnectionSnapshot {
  connectionInfo: SignalingConnectionInfo | null;
  /** "", "connecting", "connected", "reconnecting", "disconnected", or a status from the core. */
  status: string;
  busy: boolean;
  /** For new peer connections; empty while not connected. */
  iceServers: RTCIceServer[];
  /**
   * Why the service is not (or not yet again) available, kept beside the
   * status for as long as it holds, after any notice about it has gone;
   * "" while connected.
   */
  reason: string;
}

/** What the session half of the panel does when the connection changes. */
export interface ConnectionHooks {
  /** Before the panel's own handling of a lost connection. */
  onSignalingLost(status: LostStatus): void;
  onSignalingMessage(payload: unknown): void;
  onTrustRevoked(fingerprint: string): void;
  onRemoved(): void;
}

export interface ConnectionDeps {
  native: boolean;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  /** In [0, 1); spreads reconnect delays. */
  random(): number;
  showErrorNotice(text: string): void;
  showStatusNotice(text: string): void;
  /**
   * The one notice about the connection itself (reconnecting n/6, recovered,
   * refreshing): each replaces the last, so the user reads what is happening now.
   */
  showConnectionNotice(text: string): void;
  reportServiceState(state: ServiceState): void;
  hooks(): ConnectionHooks;
}

export const NO_CONNECTION_TEXT = "The secure service did not return a connection.";
export const REFRESHING_TEXT = "Refreshing this computer's secure connection…";
export const ALREADY_CONNECTED_TEXT =
  "This computer already has an active app connection. Close any other Corvane window on this computer, wait a few seconds, then retry.";
export const REPLACED_TEXT =
  "A newer Corvane app connection for this device replaced this session. This window will not reconnect automatically.";
export const GAVE_UP_TEXT = "Could not reconnect automatically. Check your internet, then retry.";
export const RECOVERED_TEXT =
  "Signaling recovered and device identity was reauthenticated. The previous screen session ended; start a new request for fresh host approval.";

const ALREADY_CONNECTED_CODE = "device-already-connected";

export function reconnectingText(attemptNumber: number): string {
  return `Connection lost. The active screen session stopped. Reconnecting securely… (${attemptNumber}/${MAX_RECONNECT_ATTEMPTS}).`;
}

/** The service's code is meaningless to the user; say what to do instead. */
function userFacing(text: string): string {
  return text.includes(ALREADY_CONNECTED_CODE) ? ALREADY_CONNECTED_TEXT : text;
}

export function serviceStateOf(status: string): ServiceState {
  if (status === "connected") return "connected";
  if (status === "connecting" || status === "reconnecting") return "checking";
  return "offline";
}

/** null for "no connection"; throws for an answer of the wrong shape. */
function readConnectionInfo(value: unknown): SignalingConnectionInfo | null {
  if (value === null || value === undefined) return null;
  if (!isRecord(value) || typeof value.endpoint !== "string") throw new Error(NO_CONNECTION_TEXT);
  return {
    endpoint: value.endpoint,
    fingerprint: typeof value.fingerprint === "string" ? value.fingerprint : "",
    iceServers: value.iceServers,
  };
}

function isLost(status: string | undefined): status is LostStatus {
  return status === "disconnected" || status === "error" || status === "replaced";
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

class Run {
  alive = true;
  stayConnected = false;
  endpoint = "";
  attempts = 0;
  reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  attemptInFlight = false;
  connectInFlight = false;
  /**
   * An established connection was lost and the page keeps seeking it until
   * it is back; a failed "Retry connection" does not end that.
   */
  recovering = false;
  stopResumeWatch: (() => void) | null = null;
  /** Status events seen, so an older answer cannot undo a newer event. */
  statusEvents = 0;
  /** Lost-connection events seen, so a success that arrives after its loss is not believed. */
  losses = 0;
  subscriptions: Promise<() => void>[] = [];
}

export class SignalingConnection {
  private readonly store = new SnapshotStore<ConnectionSnapshot>({
    connectionInfo: null,
    status: "",
    busy: false,
    iceServers: [],
    reason: "",
  });
  private run: Run | null = null;

  constructor(private readonly deps: ConnectionDeps) {}

  // --- for useSyncExternalStore -------------------------------------------

  readonly subscribe = this.store.subscribe;
  readonly getSnapshot = this.store.getSnapshot;

  // --- for the session half of the panel ----------------------------------

  setBusy = (busy: boolean): void => {
    if (this.run?.alive) this.update({ busy });
  };

  /** Whether the panel still wants the connection kept (a request re-checks this after its wait). */
  isStayingConnected = (): boolean => this.run?.alive === true && this.run.stayConnected;

  // --- lifecycle ----------------------------------------------------------

  start(): void {
    const run = new Run();
    this.run = run;
    const { deps } = this;
    if (!deps.native) {
      this.setStatus(run, "disconnected");
      return;
    }

    this.subscribe_(run, "trusted-device-revoked", "Could not subscribe to trust revocation events: ", (payload) => {
      if (isRecord(payload) && typeof payload.fingerprint === "string") {
        deps.hooks().onTrustRevoked(payload.fingerprint);
      }
    });
    this.subscribe_(run, "signaling-status", "Could not subscribe to connection status: ", (payload) =>
      this.onStatus(run, payload),
    );
    this.subscribe_(run, "signaling-message", "Could not subscribe to signaling messages: ", (payload) =>
      deps.hooks().onSignalingMessage(payload),
    );
    run.stopResumeWatch = watchForResume(() => this.reconnectNow(run));

    const statusEventsAtCall = run.statusEvents;
    deps
      .invoke("get_signaling_connection")
      .then((value) => {
        if (!run.alive || run.statusEvents !== statusEventsAtCall) return;
        const info = readConnectionInfo(value);
        if (info === null) {
          deps.reportServiceState("checking");
          void this.connect();
          return;
        }
        const iceServers = buildIceServerList(info.iceServers);
        run.endpoint = info.endpoint;
        run.stayConnected = true;
        this.update({ connectionInfo: info, iceServers, reason: "" });
        this.setStatus(run, "connected");
      })
      .catch((error: unknown) => {
        if (!run.alive) return;
        deps.reportServiceState("offline");
        this.update({ reason: errorText(error) });
        deps.showErrorNotice(errorText(error));
      });
  }

  stop(): void {
    const run = this.run;
    if (!run || !run.alive) return;
    run.alive = false;
    run.stayConnected = false;
    run.recovering = false;
    this.cancelReconnectTimer(run);
    run.stopResumeWatch?.();
    unlistenAll(run.subscriptions);
    this.deps.hooks().onRemoved();
  }

  /** Connect with the default endpoint (at start and from "Retry connection"). */
  connect = async (): Promise<void> => {
    const run = this.run;
    // A reconnect attempt under way answers first (the button shows it busy).
    if (!run?.alive || run.connectInFlight || run.attemptInFlight) return;
    const { deps } = this;
    if (!deps.native) {
      this.setStatus(run, "disconnected");
      return;
    }

    run.connectInFlight = true;
    this.update({ busy: true });
    deps.showErrorNotice("");
    this.cancelReconnectTimer(run);
    run.attempts = 0;
    run.endpoint = DEFAULT_SIGNAL_ENDPOINT;
    run.stayConnected = true;
    this.setStatus(run, "connecting");
    const lossesAtStart = run.losses;
    let reconnectAfter = false;

    try {
      let value: unknown;
      for (let call = 0; ; call++) {
        try {
          value = await deps.invoke("connect_signaling", { endpoint: DEFAULT_SIGNAL_ENDPOINT });
          break;
        } catch (error) {
          const delay = ALREADY_CONNECTED_RETRY_DELAYS_MS[call];
          if (!run.alive || delay === undefined || !errorText(error).includes(ALREADY_CONNECTED_CODE)) {
            throw error;
          }
          // Another window of this app let go moments ago; the service needs a little time.
          deps.showConnectionNotice(REFRESHING_TEXT);
          await sleep(delay);
          if (!run.alive) return;
        }
      }
      if (!run.alive) return;
      const info = readConnectionInfo(value);
      if (info === null) throw new Error(NO_CONNECTION_TEXT);
      const iceServers = buildIceServerList(info.iceServers);
      if (run.losses !== lossesAtStart) {
        // Lost again before its answer arrived: the status event has already
        // said so, and the reconnect follows once this call is done.
        reconnectAfter = true;
        return;
      }
      run.endpoint = info.endpoint;
      run.recovering = false;
      this.update({ connectionInfo: info, iceServers, reason: "" });
      this.setStatus(run, "connected");
      deps.showConnectionNotice("");
    } catch (error) {
      if (!run.alive) return;
      // A retry while recovering that fails goes back to reconnecting, the
      // back-off started afresh; any other failed connect waits for the user.
      reconnectAfter = run.recovering;
      if (!run.recovering) run.stayConnected = false;
      this.cancelReconnectTimer(run);
      const text = userFacing(errorText(error));
      this.update({ connectionInfo: null, iceServers: [], reason: text });
      this.setStatus(run, "disconnected");
      deps.showConnectionNotice("");
      deps.showErrorNotice(text);
    } finally {
      run.connectInFlight = false;
      if (run.alive) this.update({ busy: false });
      if (reconnectAfter) this.scheduleReconnect(run);
    }
  };

  // --- internals ----------------------------------------------------------

  private subscribe_(
    run: Run,
    event: string,
    failurePrefix: string,
    handler: (payload: unknown) => void,
  ): void {
    const subscription = this.deps.listen(event, (payload: unknown) => {
      if (run.alive) handler(payload);
    });
    subscription.catch((error: unknown) => {
      if (run.alive) this.deps.showErrorNotice(failurePrefix + errorText(error));
    });
    run.subscriptions.push(subscription);
  }

  private onStatus(run: Run, payload: unknown): void {
    if (!isRecord(payload)) return;
    const { deps } = this;
    const status = typeof payload.status === "string" ? payload.status : undefined;
    const message =
      typeof payload.message === "string" && payload.message !== "" ? payload.message : undefined;
    run.statusEvents++;

    if (isLost(status)) {
      run.losses++;
      this.update({ connectionInfo: null, iceServers: [] });
      deps.hooks().onSignalingLost(status);
      if (status !== "disconnected") {
        run.stayConnected = false;
        run.recovering = false;
        this.cancelReconnectTimer(run);
      } else if (run.stayConnected) {
        run.recovering = true;
      }
    }
    if (status !== undefined) this.setStatus(run, status);
    if (status === "disconnected" && run.stayConnected) this.scheduleReconnect(run);

    if (status === "disconnected" && run.stayConnected) {
      // The page is already reconnecting, and its notice says so; the core's
      // words about the loss (which cannot know that) stay beside the status.
      if (message !== undefined) this.update({ reason: message });
      return;
    }
    const text = message ?? (status === "replaced" ? REPLACED_TEXT : undefined);
    if (text !== undefined) {
      deps.showConnectionNotice("");
      this.update({ reason: text });
      deps.showErrorNotice(text);
    } else if (status === "connected") {
      this.update({ reason: "" });
      deps.showErrorNotice("");
    }
  }

  private scheduleReconnect(run: Run): void {
    if (
      !run.alive ||
      !run.stayConnected ||
      run.reconnectTimer !== null ||
      run.attemptInFlight ||
      run.connectInFlight
    ) {
      return;
    }
    if (run.attempts < MAX_RECONNECT_ATTEMPTS) {
      this.setStatus(run, "reconnecting");
      this.deps.showConnectionNotice(reconnectingText(run.attempts + 1));
    } else {
      // Past the counted attempts the status says the service is
      // unavailable and offers "Retry connection", while the page keeps
      // trying; the user is told once, and the reason stays current.
      this.setStatus(run, "disconnected");
      const lastFailure = this.store.getSnapshot().reason;
      this.update({ reason: lastFailure === "" ? GAVE_UP_TEXT : `${GAVE_UP_TEXT} ${lastFailure}` });
      if (run.attempts === MAX_RECONNECT_ATTEMPTS) {
        this.deps.showConnectionNotice("");
        this.deps.showErrorNotice(GAVE_UP_TEXT);
      }
    }
    const delay = reconnectDelayMs(run.attempts, this.deps.random());
    run.reconnectTimer = setTimeout(() => {
      run.reconnectTimer = null;
      void this.reconnectAttempt(run);
    }, delay);
  }

  /** Cuts a pending reconnect's wait short (the network is back, or the computer woke). */
  private reconnectNow(run: Run): void {
    // Only a reconnect waiting for its timer: one under way, a connect, an
    // established connection or one nobody wants stays as it is.
    if (!run.alive || run.reconnectTimer === null) return;
    this.cancelReconnectTimer(run);
    void this.reconnectAttempt(run);
  }

  private async reconnectAttempt(run: Run): Promise<void> {
    if (!run.stayConnected || run.attemptInFlight || run.connectInFlight || run.endpoint === "") return;
    const { deps } = this;
    run.attemptInFlight = true;
    // Shown on "Retry connection" once it is offered: this attempt answers first.
    this.update({ busy: true });
    run.attempts++;
    const attemptNumber = run.attempts;
    const lossesAtStart = run.losses;
    let tryAgain = false;

    try {
      const value = await deps.invoke("connect_signaling", { endpoint: run.endpoint });
      if (!run.stayConnected) {
        // Nobody wants this connection any more (the panel went away, or the
        // service reported an error or a newer connection): close it again.
        deps.invoke("disconnect_signaling").catch((error: unknown) => {
          if (run.alive) {
            deps.showErrorNotice(
              `Recovery was canceled, but the signaling connection could not be closed: ${errorText(error)}`,
            );
          }
        });
      } else {
        const info = readConnectionInfo(value);
        if (info === null) throw new Error(NO_CONNECTION_TEXT);
        const iceServers = buildIceServerList(info.iceServers);
        if (run.losses !== lossesAtStart) {
          // It dropped again before its answer came; the next attempt follows.
          tryAgain = true;
        } else {
          run.attempts = 0;
          run.recovering = false;
          this.update({ connectionInfo: info, iceServers, reason: "" });
          this.setStatus(run, "connected");
          deps.showErrorNotice("");
          deps.showConnectionNotice(RECOVERED_TEXT);
        }
      }
    } catch (error) {
      if (run.alive && run.stayConnected) {
        // Said beside the status: an error notice here would refuse the
        // next "Reconnecting… (n/6)", and the user would lose track.
        this.update({
          reason: `Secure reconnect attempt ${attemptNumber} failed: ${userFacing(errorText(error))}`,
        });
        tryAgain = true;
      }
    }
    // Scheduled only now that this attempt no longer counts as in flight.
    run.attemptInFlight = false;
    if (run.alive) this.update({ busy: false });
    if (tryAgain) this.scheduleReconnect(run);
  }

  private cancelReconnectTimer(run: Run): void {
    if (run.reconnectTimer !== null) {
      clearTimeout(run.reconnectTimer);
      run.reconnectTimer = null;
    }
  }

  private setStatus(run: Run, status: string): void {
    if (!run.alive) return;
    this.update({ status });
    this.deps.reportServiceState(serviceStateOf(status));
  }

  private update(change: Partial<ConnectionSnapshot>): void {
    this.store.update(change);
  }
}
