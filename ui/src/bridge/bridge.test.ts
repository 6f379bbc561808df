import { describe, expect, it } from "vitest";
import {
  CONNECTION_LOST_TEXT,
  NOT_IN_SHELL_TEXT,
  createBridge,
  type BridgeSocket,
  type PageLocation,
  type SocketHandlers,
  type TokenStore,
  TOKEN_STORAGE_KEY,
} from "./bridge";

const TOKEN = "0123456789abcdef".repeat(4);

function shellLocation(hash = `#token=${TOKEN}`): PageLocation {
  return { protocol: "http:", hostname: "127.0.0.1", host: "127.0.0.1:41234", hash };
}

class FakeSocket implements BridgeSocket {
  readonly sent: unknown[] = [];
  closed = false;

  constructor(
    readonly url: string,
    private readonly handlers: SocketHandlers,
  ) {}

  send(data: string): void {
    if (this.closed) throw new Error("send on a closed socket");
    this.sent.push(JSON.parse(data));
  }
  // Server side.
  open(): void {
    this.handlers.onOpen();
  }
  receive(message: unknown): void {
    this.handlers.onMessage(typeof message === "string" ? message : JSON.stringify(message));
  }
  drop(): void {
    this.closed = true;
    this.handlers.onClose();
  }
  /** Opens the socket and accepts the token, as the core does. */
  accept(): void {
    this.open();
    this.receive({ ready: true });
  }
}

function setup(location: PageLocation = shellLocation(), tokenStore?: TokenStore) {
  const sockets: FakeSocket[] = [];
  const handlerErrors: unknown[] = [];
  const bridge = createBridge({
    location,
    tokenStore,
    createSocket: (url, handlers) => {
      const socket = new FakeSocket(url, handlers);
      sockets.push(socket);
      return socket;
    },
    reportHandlerError: (error) => handlerErrors.push(error),
  });
  const socket = (): FakeSocket => {
    expect(sockets).toHaveLength(1);
    return sockets[0]!;
  };
  return { bridge, sockets, socket, handlerErrors };
}

/** Lets resolved promise callbacks run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A window's session storage. */
function memoryStore(): TokenStore & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
  };
}

describe("the secret works once", () => {
  const NEXT = "fedcba9876543210".repeat(4);

  it("keeps the next secret the core hands over, and a reload of the window uses it", async () => {
    const store = memoryStore();
    const first = setup(shellLocation(), store);
    void first.bridge.invoke("x");
    first.socket().open();
    expect(first.socket().sent[0]).toEqual({ token: TOKEN });
    first.socket().receive({ ready: true, token: NEXT });
    expect(store.items.get(TOKEN_STORAGE_KEY)).toBe(NEXT);

    // The reloaded page still has the spent secret in its address.
    const reloaded = setup(shellLocation(), store);
    void reloaded.bridge.invoke("x");
    reloaded.socket().open();
    expect(reloaded.socket().sent[0]).toEqual({ token: NEXT });
  });

  it.each([
    ["no next secret", { ready: true }],
    ["a malformed one", { ready: true, token: "abc" }],
    ["one of another type", { ready: true, token: 7 }],
  ])("stores nothing for %s", (_name, ready) => {
    const store = memoryStore();
    const { bridge, socket } = setup(shellLocation(), store);
    void bridge.invoke("x");
    socket().open();
    socket().receive(ready);
    expect(store.items.size).toBe(0);
  });
});

describe("handshake and queueing", () => {
  it("opens one socket on first use, sends the token first and queues calls until ready", async () => {
    const { bridge, sockets, socket } = setup(
      shellLocation(`#token=${TOKEN}&selfcheck=1`),
    );
    expect(sockets).toHaveLength(0);

    const first = bridge.invoke("get_signaling_connection");
    const second = bridge.invoke("connect_signaling", { endpoint: "wss://example.test/signal" });
    const s = socket();
    expect(s.url).toBe("ws://127.0.0.1:41234/bridge");

    s.open();
    expect(s.sent).toEqual([{ token: TOKEN }]);

    s.receive({ ready: true });
    expect(s.sent).toEqual([
      { token: TOKEN },
      { id: 1, cmd: "get_signaling_connection", args: {} },
      { id: 2, cmd: "connect_signaling", args: { endpoint: "wss://example.test/signal" } },
    ]);

    const third = bridge.invoke("disconnect_signaling");
    expect(s.sent.at(-1)).toEqual({ id: 3, cmd: "disconnect_signaling", args: {} });
    expect(sockets).toHaveLength(1);

    s.receive({ id: 1, ok: true, value: null });
    s.receive({ id: 2, ok: true, value: { endpoint: "e" } });
    s.receive({ id: 3, ok: true, value: null });
    await expect(Promise.all([first, second, third])).resolves.toEqual([
      null,
      { endpoint: "e" },
      null,
    ]);
  });

  it("waits for the core's ready and ignores anything else before it", async () => {
    const { bridge, socket } = setup();
    const call = bridge.invoke("get_device_identity");
    const s = socket();
    s.open();
    for (const noise of [{ ready: false }, { id: 1, ok: true, value: "early" }, "not json", [1]]) {
      s.receive(noise);
    }
    expect(s.sent).toEqual([{ token: TOKEN }]);

    s.receive({ ready: true });
    expect(s.sent).toHaveLength(2);
    s.receive({ id: 1, ok: true, value: "on time" });
    await expect(call).resolves.toBe("on time");
  });
});

describe("answers", () => {
  it("routes answers to their calls by id, in any order", async () => {
    const { bridge, socket } = setup();
    const calls = [bridge.invoke("a"), bridge.invoke("b"), bridge.invoke("c")];
    const s = socket();
    s.accept();

    s.receive({ id: 3, ok: true, value: { c: [1, 2] } });
    s.receive({ id: 99, ok: true, value: "nobody asked" });
    s.receive({ id: 1, ok: false, error: "device is not trusted" });
    s.receive({ id: 2, ok: true, value: "b" });
    // A second answer for a settled id changes nothing.
    s.receive({ id: 2, ok: true, value: "again" });

    const results = await Promise.allSettled(calls);
    expect(results).toEqual([
      { status: "rejected", reason: "device is not trusted" },
      { status: "fulfilled", value: "b" },
      { status: "fulfilled", value: { c: [1, 2] } },
    ]);
  });

  it.each([
    ["a value", { ok: true, value: { endpoint: "x" } }, "fulfilled", { endpoint: "x" }],
    ["null", { ok: true, value: null }, "fulfilled", null],
    ["no value", { ok: true }, "fulfilled", null],
    [
      "an error text, unchanged",
      { ok: false, error: "signaling connection failed: timed out" },
      "rejected",
      "signaling connection failed: timed out",
    ],
    ["an error that is not text", { ok: false, error: { code: 7 } }, "rejected", '{"code":7}'],
  ])("an answer with %s settles the call", async (_name, answer, status, expected) => {
    const { bridge, socket } = setup();
    const call = bridge.invoke("x");
    socket().accept();
    socket().receive({ id: 1, ...answer });
    const [result] = await Promise.allSettled([call]);
    expect(result).toEqual(
      status === "fulfilled" ? { status, value: expected } : { status, reason: expected },
    );
  });
});

describe("events", () => {
  it("calls every handler of an event in subscription order, even after one throws", async () => {
    const { bridge, socket, handlerErrors } = setup();
    const seen: string[] = [];
    const failure = new Error("handler fault");
    const subscriptions = [
      bridge.listen<{ status: string }>("signaling-status", (p) => seen.push(`1:${p.status}`)),
      bridge.listen("signaling-status", () => {
        throw failure;
      }),
      bridge.listen<{ status: string }>("signaling-status", (p) => seen.push(`3:${p.status}`)),
      bridge.listen("trusted-devices-updated", () => seen.push("other event")),
    ];
    socket().accept();
    await Promise.all(subscriptions);

    socket().receive({ event: "signaling-status", payload: { status: "connected" } });
    socket().receive({ event: "unknown-event", payload: {} });
    expect(seen).toEqual(["1:connected", "3:connected"]);
    expect(handlerErrors).toEqual([failure]);
  });

  it("resolves a subscription only once the bridge is ready", async () => {
    const { bridge, socket } = setup();
    let active = false;
    void bridge.listen("x", () => {}).then(() => (active = true));
    socket().open();
    await settle();
    expect(active).toBe(false);
    socket().receive({ ready: true });
    await settle();
    expect(active).toBe(true);
  });

  it("delivers an event that follows the answer to a call queued before ready", async () => {
    // The core may emit right after answering the page's first command; a
    // subscription made at the same time as that command must not miss it.
    const { bridge, socket } = setup();
    const payloads: unknown[] = [];
    const subscription = bridge.listen("self-check", (p) => payloads.push(p));
    const call = bridge.invoke("get_signaling_connection");
    const s = socket();
    s.accept();
    s.receive({ id: 1, ok: true, value: null });
    s.receive({ event: "self-check", payload: { n: 1 } });
    await Promise.all([subscription, call]);
    expect(payloads).toEqual([{ n: 1 }]);
  });
});

describe("unlisten", () => {
  it("stops only its own subscription, also when the same handler is subscribed twice", async () => {
    const { bridge, socket } = setup();
    const seen: string[] = [];
    const handler = (p: string) => seen.push(p);
    const first = bridge.listen("e", handler);
    const second = bridge.listen("e", handler);
    socket().accept();

    (await first)();
    (await first)(); // a second call is harmless
    socket().receive({ event: "e", payload: "once" });
    expect(seen).toEqual(["once"]);

    (await second)();
    socket().receive({ event: "e", payload: "never" });
    expect(seen).toEqual(["once"]);
  });

  it("cleans up a subscription whose component went away before it became active", async () => {
    const { bridge, socket } = setup();
    const seen: unknown[] = [];
    // The effect pattern: subscribe on mount, unlisten through the promise on unmount.
    const subscription = bridge.listen("e", (p) => seen.push(p));
    const unmount = () => void subscription.then((unlisten) => unlisten());
    unmount();

    socket().accept();
    await settle();
    socket().receive({ event: "e", payload: "after unmount" });
    expect(seen).toEqual([]);
  });

  it("lets a handler unsubscribe another one during delivery without skipping the rest", async () => {
    const { bridge, socket } = setup();
    const seen: string[] = [];
    let unlistenB: () => void = () => {};
    const a = bridge.listen("e", () => {
      seen.push("a");
      unlistenB();
    });
    const b = bridge.listen("e", () => seen.push("b"));
    const c = bridge.listen("e", () => seen.push("c"));
    socket().accept();
    await Promise.all([a, c]);
    unlistenB = await b;

    socket().receive({ event: "e", payload: null });
    socket().receive({ event: "e", payload: null });
    expect(seen).toEqual(["a", "b", "c", "a", "c"]);
  });
});

describe("lost connection", () => {
  it("rejects calls in flight and calls still queued, and everything after", async () => {
    const { bridge, sockets, socket } = setup();
    const answered = bridge.invoke("a");
    const inFlight = bridge.invoke("b");
    const s = socket();
    s.accept();
    s.receive({ id: 1, ok: true, value: "fine" });
    s.drop();

    await expect(answered).resolves.toBe("fine");
    await expect(inFlight).rejects.toBe(CONNECTION_LOST_TEXT);
    await expect(bridge.invoke("c")).rejects.toBe(CONNECTION_LOST_TEXT);
    await expect(bridge.listen("e", () => {})).rejects.toBe(CONNECTION_LOST_TEXT);
    await expect(bridge.reportSelfCheck({})).rejects.toBe(CONNECTION_LOST_TEXT);
    expect(sockets).toHaveLength(1);
  });

  it("rejects queued calls and pending subscriptions when the core refuses the page", async () => {
    const { bridge, socket } = setup();
    const call = bridge.invoke("a");
    const subscription = bridge.listen("e", () => {});
    const report = bridge.reportSelfCheck({ command: true });
    socket().open();
    socket().drop();
    const results = await Promise.allSettled([call, subscription, report]);
    expect(results.map((r) => r.status === "rejected" && r.reason)).toEqual([
      CONNECTION_LOST_TEXT,
      CONNECTION_LOST_TEXT,
      CONNECTION_LOST_TEXT,
    ]);
    expect(JSON.stringify(results)).not.toContain(TOKEN);
  });

  it("treats a socket that cannot be created as lost", async () => {
    const bridge = createBridge({
      location: shellLocation(),
      createSocket: () => {
        throw new Error("cannot connect");
      },
    });
    await expect(bridge.invoke("a")).rejects.toBe(CONNECTION_LOST_TEXT);
  });

  it("ignores an answer that arrives after the connection was lost", async () => {
    const { bridge, socket } = setup();
    const call = bridge.invoke("a");
    const s = socket();
    s.accept();
    s.drop();
    s.receive({ id: 1, ok: true, value: "too late" });
    await expect(call).rejects.toBe(CONNECTION_LOST_TEXT);
  });
});

describe("self-check report", () => {
  it("is sent as a selfCheck message, after the token and queued calls", async () => {
    const { bridge, socket } = setup();
    void bridge.invoke("a");
    const report = bridge.reportSelfCheck({ command: true, width: 1920 });
    socket().accept();
    await expect(report).resolves.toBeUndefined();
    expect(socket().sent).toEqual([
      { token: TOKEN },
      { id: 1, cmd: "a", args: {} },
      { selfCheck: { command: true, width: 1920 } },
    ]);
  });
});

describe("native shell detection", () => {
  it.each([
    ["no fragment", shellLocation("")],
    ["a fragment without token", shellLocation("#selfcheck=1")],
    ["a short token", shellLocation("#token=abc123")],
    ["a token with a non-hex character", shellLocation(`#token=${TOKEN.slice(1)}g`)],
    [
      "the dev server",
      { protocol: "http:", hostname: "localhost", host: "localhost:1420", hash: "" },
    ],
    [
      "another host with a token",
      { protocol: "http:", hostname: "localhost", host: "localhost:41234", hash: `#token=${TOKEN}` },
    ],
    [
      "https with a token",
      { protocol: "https:", hostname: "127.0.0.1", host: "127.0.0.1", hash: `#token=${TOKEN}` },
    ],
  ])("outside the shell (%s) no socket is opened and calls fail clearly", async (_name, location) => {
    const { bridge, sockets } = setup(location);
    expect(bridge.isNativeShell()).toBe(false);
    await expect(bridge.invoke("get_signaling_connection")).rejects.toBe(NOT_IN_SHELL_TEXT);
    await expect(bridge.reportSelfCheck({})).rejects.toBe(NOT_IN_SHELL_TEXT);
    const unlisten = await bridge.listen("e", () => {});
    expect(() => unlisten()).not.toThrow();
    expect(sockets).toHaveLength(0);
  });

  it.each([
    ["the token alone", `#token=${TOKEN}`],
    ["the token among other options", `#selfcheck=1&token=${TOKEN.toUpperCase()}&x=y`],
  ])("inside the shell with %s", (_name, hash) => {
    const { bridge } = setup(shellLocation(hash));
    expect(bridge.isNativeShell()).toBe(true);
  });
});
