// The bridge between the page and the Corvane core.
//
// The core serves this page from a loopback HTTP server and hands it a
// per-launch secret in the URL fragment (#token=<64 hex>). The page opens the
// server's /bridge WebSocket, proves itself with that secret as the first
// message and then speaks the core's command/event protocol:
//
//   page -> core   {"token": "<hex>"}                      once, first
//   core -> page   {"ready": true, "token": "<hex>"}        secret accepted
//
// Each secret works once. The one in the fragment (which other local users
// can read on the browser's command line) is spent by the first connection;
// the core hands over the next one with "ready", and the page keeps it in
// its session storage, where a reload of this window finds it.
//   page -> core   {"id": n, "cmd": "<name>", "args": {...}}
//   core -> page   {"id": n, "ok": true, "value": <json>}
//                  {"id": n, "ok": false, "error": "<text>"}
//   core -> page   {"event": "<name>", "payload": <json>}
//   page -> core   {"selfCheck": {...}}                     self-check report
//
// Nothing else in the page knows about sockets or URLs; components only see
// invoke(), listen(), isNativeShell() and reportSelfCheck().

export const CONNECTION_LOST_TEXT = "The connection to the Corvane core was lost.";
export const NOT_IN_SHELL_TEXT =
  "The Corvane core is not available: this page is not running inside the Corvane app.";

/** What the bridge needs to hear from its socket. */
export interface SocketHandlers {
  onOpen(): void;
  onMessage(data: unknown): void;
  /** The socket is closed for good (an error is always followed by this). */
  onClose(): void;
}

/** The part of a WebSocket the bridge drives; a fake stands in for it in tests. */
export interface BridgeSocket {
  send(data: string): void;
}

export type SocketFactory = (url: string, handlers: SocketHandlers) => BridgeSocket;

/** Opens a real WebSocket. */
export function openWebSocket(url: string, handlers: SocketHandlers): BridgeSocket {
  const socket = new WebSocket(url);
  socket.onopen = () => handlers.onOpen();
  socket.onmessage = (event) => handlers.onMessage(event.data);
  socket.onclose = () => handlers.onClose();
  return socket;
}

/** What the bridge reads from the page's address. */
export interface PageLocation {
  protocol: string;
  hostname: string;
  host: string;
  hash: string;
}

/** Where the page keeps the next secret: the window's session storage. */
export type TokenStore = Pick<Storage, "getItem" | "setItem">;

export const TOKEN_STORAGE_KEY = "corvane-bridge-token";

export interface BridgeOptions {
  location: PageLocation;
  createSocket: SocketFactory;
  tokenStore?: TokenStore | null;
  /**
   * Receives an exception thrown by an event handler, after the other
   * handlers have run. Defaults to the browser's reportError, so a faulty
   * handler shows up like any uncaught error without silencing its siblings.
   */
  reportHandlerError?: (error: unknown) => void;
}

export type Unlisten = () => void;

export interface Bridge {
  /** True when the page was loaded by the Corvane core and can reach it. */
  isNativeShell(): boolean;
  /**
   * Runs a core command. Resolves with the command's value, rejects with the
   * core's error text (a string, unchanged) or with a text of the bridge's
   * own when the core cannot be reached.
   */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /**
   * Subscribes to a core event. Resolves with the unlisten function once the
   * subscription is active (the handler is registered at once, so nothing
   * the core sends after "ready" is missed); rejects when the core cannot be
   * reached. Handlers of one event run in subscription order. Usage in an
   * effect, safe even when the promise settles after the component has gone:
   *
   *   useEffect(() => {
   *     const subscription = listen<Payload>("name", handle);
   *     subscription.catch((error) => showError(error));
   *     return () => {
   *       // The second callback keeps a failed subscription from surfacing
   *       // again as an unhandled rejection; it was reported above.
   *       void subscription.then((unlisten) => unlisten(), () => {});
   *     };
   *   }, []);
   */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** Sends the self-check report to the core. */
  reportSelfCheck(result: object): Promise<void>;
}

const TOKEN_PATTERN = /^[0-9a-fA-F]{64}$/;

function validToken(token: unknown): token is string {
  return typeof token === "string" && TOKEN_PATTERN.test(token);
}

/** Reads the per-launch secret from the fragment, or null when absent or malformed. */
function readToken(hash: string): string | null {
  const token = new URLSearchParams(hash.replace(/^#/, "")).get("token");
  return validToken(token) ? token : null;
}

/** The next secret the core handed this window, if it kept one. */
function storedToken(store: TokenStore | null | undefined): string | null {
  try {
    const token = store?.getItem(TOKEN_STORAGE_KEY) ?? null;
    return validToken(token) ? token : null;
  } catch {
    return null;
  }
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: string) => void };
type Subscription = { handler: (payload: unknown) => void };

function defaultReportHandlerError(error: unknown): void {
  if (typeof globalThis.reportError === "function") {
    globalThis.reportError(error);
  } else {
    setTimeout(() => {
      throw error;
    });
  }
}

export function createBridge(options: BridgeOptions): Bridge {
  const { location, createSocket } = options;
  const reportHandlerError = options.reportHandlerError ?? defaultReportHandlerError;

  const launchToken = readToken(location.hash);
  const nativeShell =
    launchToken !== null && location.protocol === "http:" && location.hostname === "127.0.0.1";
  // A reload finds the secret the core handed this window last; the one in
  // the fragment was spent by the first load.
  let token = storedToken(options.tokenStore) ?? launchToken;

  type State = "idle" | "connecting" | "ready" | "lost";
  let state: State = "idle";
  let socket: BridgeSocket | null = null;
  let nextId = 1;
  // Messages written before the core accepted our secret, in call order.
  let outbox: string[] = [];
  const pending = new Map<number, Pending>();
  const subscriptions = new Map<string, Subscription[]>();
  // Callers waiting for the bridge to become ready (or to be lost).
  let waiters: { ready: () => void; lost: () => void }[] = [];

  function connect(): void {
    if (state !== "idle") return;
    state = "connecting";
    // Callbacks from a socket we already gave up on are ignored.
    let opened: BridgeSocket | null = null;
    try {
      opened = createSocket(`ws://${location.host}/bridge`, {
        onOpen: () => {
          if (state === "connecting" && socket === opened) opened?.send(JSON.stringify({ token }));
        },
        onMessage: (data) => {
          if (socket === opened) handleMessage(data);
        },
        onClose: () => {
          if (socket === opened) loseConnection();
        },
      });
    } catch {
      loseConnection();
      return;
    }
    socket = opened;
  }

  function keepToken(next: string): void {
    token = next;
    try {
      options.tokenStore?.setItem(TOKEN_STORAGE_KEY, next);
    } catch {
      // Without storage a reload cannot get back in; this page still works.
    }
  }

  function becomeReady(): void {
    if (state !== "connecting") return;
    state = "ready";
    const queued = outbox;
    outbox = [];
    for (const message of queued) socket?.send(message);
    const toWake = waiters;
    waiters = [];
    for (const waiter of toWake) waiter.ready();
  }

  function loseConnection(): void {
    if (state === "lost") return;
    state = "lost";
    outbox = [];
    // Only a closed socket gets here; forgetting it is enough.
    socket = null;
    const calls = [...pending.values()];
    pending.clear();
    for (const call of calls) call.reject(CONNECTION_LOST_TEXT);
    const toWake = waiters;
    waiters = [];
    for (const waiter of toWake) waiter.lost();
  }

  function handleMessage(data: unknown): void {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) return;
    const m = message as Record<string, unknown>;

    if (state === "connecting") {
      if (m.ready === true) {
        if (validToken(m.token)) keepToken(m.token);
        becomeReady();
      }
      return;
    }
    if (state !== "ready") return;

    if (typeof m.id === "number") {
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if (m.ok === true) {
        call.resolve(m.value === undefined ? null : m.value);
      } else {
        call.reject(typeof m.error === "string" ? m.error : JSON.stringify(m.error ?? null));
      }
      return;
    }

    if (typeof m.event === "string") {
      // Copy first: a handler may unsubscribe itself or others while we run.
      const handlers = [...(subscriptions.get(m.event) ?? [])];
      const payload = m.payload === undefined ? null : m.payload;
      for (const subscription of handlers) {
        try {
          subscription.handler(payload);
        } catch (error) {
          reportHandlerError(error);
        }
      }
    }
  }

  /** Sends now when ready, queues while connecting, fails once lost. */
  function post(message: string): boolean {
    connect();
    if (state === "ready") {
      socket?.send(message);
      return true;
    }
    if (state === "connecting") {
      outbox.push(message);
      return true;
    }
    return false;
  }

  function whenReady(): Promise<void> {
    connect();
    if (state === "ready") return Promise.resolve();
    if (state === "lost") return Promise.reject(CONNECTION_LOST_TEXT);
    return new Promise((resolve, reject) => {
      waiters.push({ ready: resolve, lost: () => reject(CONNECTION_LOST_TEXT) });
    });
  }

  return {
    isNativeShell: () => nativeShell,

    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      if (!nativeShell) return Promise.reject(NOT_IN_SHELL_TEXT);
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        const message = JSON.stringify({ id, cmd, args });
        pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
        if (!post(message)) {
          pending.delete(id);
          reject(CONNECTION_LOST_TEXT);
        }
      });
    },

    listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
      if (!nativeShell) return Promise.resolve(() => {});
      // Registered right away, so no event that follows an earlier queued
      // command can slip past between "ready" and the promise settling.
      const subscription: Subscription = { handler: handler as (payload: unknown) => void };
      const list = subscriptions.get(event) ?? [];
      list.push(subscription);
      subscriptions.set(event, list);

      const unlisten: Unlisten = () => {
        const current = subscriptions.get(event);
        if (!current) return;
        const index = current.indexOf(subscription);
        if (index < 0) return;
        current.splice(index, 1);
        if (current.length === 0) subscriptions.delete(event);
      };
      return whenReady().then(
        () => unlisten,
        (reason: unknown) => {
          unlisten();
          throw reason;
        },
      );
    },

    reportSelfCheck(result: object): Promise<void> {
      if (!nativeShell) return Promise.reject(NOT_IN_SHELL_TEXT);
      if (!post(JSON.stringify({ selfCheck: result }))) return Promise.reject(CONNECTION_LOST_TEXT);
      return whenReady();
    },
  };
}
