import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppNoticeProvider } from "../shared/notices";
import { advance, fakeBridge, flush } from "../test/fakeBridge";
import { DEFAULT_SIGNAL_ENDPOINT, DEFAULT_STUN_SERVER } from "../signaling/config";
import { WAKE_CHECK_INTERVAL_MS } from "../signaling/resumeWatch";
import { RemoteAccessPanel } from "./RemoteAccessPanel";
import type { RemoteAccessContext } from "./remoteAccessContext";
import {
  ALREADY_CONNECTED_TEXT,
  GAVE_UP_TEXT,
  RECOVERED_TEXT,
  REFRESHING_TEXT,
  REPLACED_TEXT,
  reconnectingText,
  type ServiceState,
} from "../signaling/signalingConnection";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const TURN = {
  urls: ["turn:relay.example.test:3478"],
  username: "1700000000:device",
  credential: "secret",
  expiresAt: 1_700_000_000,
};
const INFO = {
  endpoint: "wss://signal.example.test/signal",
  fingerprint: "ab".repeat(32),
  iceServers: [TURN],
};

function renderPanel() {
  const states: ServiceState[] = [];
  let context: RemoteAccessContext | null = null;
  const view = render(
    <AppNoticeProvider>
      <RemoteAccessPanel
        onServiceStateChange={(state) => states.push(state)}
        renderTrustedComputers={(c) => {
          context = c;
          return null;
        }}
      />
    </AppNoticeProvider>,
  );
  return {
    ...view,
    serviceState: () => states.at(-1),
    context: () => context!,
  };
}

const retryButton = () => screen.queryByRole("button", { name: /Retry connection|Connecting…/ });
const errorNotice = () => screen.queryByRole("alert")?.querySelector("p")?.textContent ?? null;
const statusNotice = () => screen.queryByRole("status")?.querySelector("p")?.textContent ?? null;
const reasonText = () => document.querySelector(".connection-reason")?.textContent ?? null;
const connectCalls = () => fakeBridge.callsOf("connect_signaling");

/** A panel that lost its connection and failed the six counted reconnect attempts. */
async function pastSixAttempts() {
  const panel = await connectedPanel();
  fakeBridge.emit("signaling-status", { status: "disconnected" });
  for (let attempt = 1; attempt <= 6; attempt++) {
    // Every wait before the seventh attempt is under 30 s.
    await advance(30_000);
    await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
  }
  expect(errorNotice()).toBe(GAVE_UP_TEXT);
  expect(connectCalls()).toHaveLength(7);
  return panel;
}

/** Renders a panel whose first connect succeeded. */
async function connectedPanel() {
  fakeBridge.respond("get_signaling_connection", null);
  const panel = renderPanel();
  await flush();
  await fakeBridge.pending("connect_signaling").resolve(INFO);
  return panel;
}

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  // The middle of each spread: the nominal delays, and 27 s at the cap (whose spread lies below 30 s).
  vi.spyOn(Math, "random").mockReturnValue(0.5);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("start", () => {
  it("subscribes, then adopts the connection the core already holds", async () => {
    fakeBridge.respond("get_signaling_connection", INFO);
    const panel = renderPanel();
    await flush();

    expect(fakeBridge.listens).toEqual([
      "clipboard-copied",
      "clipboard-received",
      "trusted-device-revoked",
      "signaling-status",
      "signaling-message",
    ]);
    expect(fakeBridge.commands()).toEqual(["get_signaling_connection"]);
    expect(panel.serviceState()).toBe("connected");
    expect(panel.context().connectionInfo).toEqual(INFO);
    expect(panel.context().iceServers).toEqual([
      { urls: TURN.urls, username: TURN.username, credential: TURN.credential },
      DEFAULT_STUN_SERVER,
    ]);
    expect(retryButton()).toBeNull();
  });

  it("connects to the build's endpoint when the core holds no connection", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    const panel = renderPanel();
    await flush();

    expect(connectCalls().map((c) => c.args)).toEqual([{ endpoint: DEFAULT_SIGNAL_ENDPOINT }]);
    expect(panel.serviceState()).toBe("checking");
    expect(panel.context().busy).toBe(true);
    expect(retryButton()).toBeNull();

    await fakeBridge.pending("connect_signaling").resolve(INFO);
    expect(panel.serviceState()).toBe("connected");
    expect(panel.context().busy).toBe(false);
    expect(panel.context().connectionInfo).toEqual(INFO);
  });

  it.each([
    ["trusted-device-revoked", "Could not subscribe to trust revocation events: core gone"],
    ["signaling-status", "Could not subscribe to connection status: core gone"],
    ["signaling-message", "Could not subscribe to signaling messages: core gone"],
  ])("reports a failed subscription to %s", async (event, text) => {
    fakeBridge.respond("get_signaling_connection", INFO);
    fakeBridge.failListen(event, "core gone");
    renderPanel();
    await flush();
    expect(errorNotice()).toBe(text);
  });

  it.each([
    ["the call fails", () => fakeBridge.respond("get_signaling_connection", () => {
      throw "signaling connection state is unavailable";
    }), "signaling connection state is unavailable"],
    ["the held connection has bad ICE servers", () =>
      fakeBridge.respond("get_signaling_connection", { ...INFO, iceServers: [{ urls: [] }] }),
      "The signaling service returned invalid ICE server configuration."],
  ])("goes offline with the error when %s", async (_name, arrange, text) => {
    arrange();
    const panel = renderPanel();
    await flush();
    expect(panel.serviceState()).toBe("offline");
    expect(errorNotice()).toBe(text);
    expect(connectCalls()).toHaveLength(0);
    expect(retryButton()).toHaveTextContent("Retry connection");
  });

  it("ignores a connection answer that a status event overtook", async () => {
    const panel = renderPanel();
    await flush();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await fakeBridge.pending("get_signaling_connection").resolve(INFO);
    expect(panel.context().connectionInfo).toBeNull();
    expect(panel.serviceState()).toBe("offline");
    expect(connectCalls()).toHaveLength(0);
  });

  it("calls nothing outside the app and offers a retry that does nothing but say so", async () => {
    fakeBridge.native = false;
    const panel = renderPanel();
    await flush();
    expect(panel.serviceState()).toBe("offline");
    fireEvent.click(retryButton()!);
    await flush();
    expect(fakeBridge.calls).toEqual([]);
    expect(fakeBridge.listens).toEqual([]);
    expect(panel.serviceState()).toBe("offline");
  });
});

describe("connect", () => {
  it("waits 2, 5 and 10 s while the service still holds this device's connection, then asks to close the other window", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    fakeBridge.respond("connect_signaling", () => {
      throw "signaling server rejected device authentication: device-already-connected";
    });
    const panel = renderPanel();
    await flush();

    for (const delay of [2_000, 5_000, 10_000]) {
      const callsBefore = connectCalls().length;
      expect(statusNotice()).toBe(REFRESHING_TEXT);
      await advance(delay - 1);
      expect(connectCalls()).toHaveLength(callsBefore);
      await advance(1);
      expect(connectCalls()).toHaveLength(callsBefore + 1);
    }
    await flush();
    expect(connectCalls()).toHaveLength(4);
    expect(errorNotice()).toBe(ALREADY_CONNECTED_TEXT);
    expect(statusNotice()).toBeNull();
    expect(panel.serviceState()).toBe("offline");
    expect(retryButton()).toHaveTextContent("Retry connection");

    await advance(60_000);
    expect(connectCalls()).toHaveLength(4);
  });

  it("connects after the other connection let go", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    const panel = renderPanel();
    await flush();
    await fakeBridge.pending("connect_signaling").reject("Rejected: device-already-connected");
    await advance(2_000);
    await fakeBridge.pending("connect_signaling").resolve(INFO);
    expect(panel.serviceState()).toBe("connected");
    expect(errorNotice()).toBeNull();
  });

  it.each([
    ["9 ICE servers", { ...INFO, iceServers: Array(9).fill({ urls: ["stun:a.example.test"] }) },
      "The signaling service returned too many ICE servers."],
    ["a server with 9 URLs", { ...INFO, iceServers: [{ urls: Array(9).fill("stun:a.example.test") }] },
      "The signaling service returned invalid ICE server configuration."],
    ["a TURN URL without credential", { ...INFO, iceServers: [{ urls: TURN.urls, username: "u" }] },
      "The signaling service returned invalid ICE server configuration."],
    ["no connection", null, "The secure service did not return a connection."],
    ["an error", "signaling connection timed out", "signaling connection timed out"],
  ])("fails with %s, ends disconnected and offers a retry", async (_name, answer, text) => {
    fakeBridge.respond("get_signaling_connection", null);
    const panel = renderPanel();
    await flush();
    const call = fakeBridge.pending("connect_signaling");
    await (typeof answer === "string" ? call.reject(answer) : call.resolve(answer));

    expect(errorNotice()).toBe(text);
    expect(panel.serviceState()).toBe("offline");
    expect(panel.context().connectionInfo).toBeNull();
    expect(panel.context().iceServers).toEqual([]);
    expect(panel.context().busy).toBe(false);

    // The retry connects again, and no automatic reconnect was left behind.
    fireEvent.click(retryButton()!);
    await flush();
    expect(connectCalls()).toHaveLength(2);
    await advance(60_000);
    expect(connectCalls()).toHaveLength(2);
  });
});

describe("status events", () => {
  it("reconnects after 1, 2, 4, 8, 16 and 27 s, then says it could not and keeps trying every 27 s", async () => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    expect(panel.context().connectionInfo).toBeNull();
    expect(panel.serviceState()).toBe("checking");
    expect(statusNotice()).toBe(reconnectingText(1));

    const delays = [1_000, 2_000, 4_000, 8_000, 16_000, 27_000];
    for (const [index, delay] of delays.entries()) {
      await advance(delay - 1);
      expect(connectCalls()).toHaveLength(1 + index);
      await advance(1);
      const attempt = fakeBridge.pending("connect_signaling");
      expect(attempt.args).toEqual({ endpoint: INFO.endpoint });
      await attempt.reject("signaling connection failed: network unreachable");
      const failure = `Secure reconnect attempt ${index + 1} failed: signaling connection failed: network unreachable`;
      if (index < 5) {
        // The progress stays readable: the failure is said beside the status, not as an error over it.
        expect(errorNotice()).toBeNull();
        expect(statusNotice()).toBe(reconnectingText(index + 2));
        expect(reasonText()).toBe(failure);
      } else {
        expect(errorNotice()).toBe(GAVE_UP_TEXT);
        expect(reasonText()).toBe(`${GAVE_UP_TEXT} ${failure}`);
      }
    }
    expect(panel.serviceState()).toBe("offline");
    expect(retryButton()).toHaveTextContent("Retry connection");

    // Past the counted attempts: quietly on, the reason kept current, the way to retry kept offered.
    for (let attemptNumber = 7; attemptNumber <= 30; attemptNumber++) {
      await advance(27_000 - 1);
      expect(connectCalls()).toHaveLength(attemptNumber);
      await advance(1);
      // The attempt under way answers a press of the button first.
      expect(retryButton()).toHaveTextContent("Connecting…");
      await fakeBridge.pending("connect_signaling").reject("signaling connection failed: network unreachable");
      expect(reasonText()).toBe(
        `${GAVE_UP_TEXT} Secure reconnect attempt ${attemptNumber} failed: signaling connection failed: network unreachable`,
      );
      expect(retryButton()).toHaveTextContent("Retry connection");
      expect(panel.serviceState()).toBe("offline");
    }
    // One sound for the loss, one for the word that it could not reconnect:
    // the progress in between and the quiet attempts after it are the same matter.
    expect(fakeBridge.callsOf("play_notification_sound")).toHaveLength(2);
    expect(errorNotice()).toBeNull();

    await advance(27_000);
    await fakeBridge.pending("connect_signaling").resolve(INFO);
    expect(panel.serviceState()).toBe("connected");
    expect(panel.context().connectionInfo).toEqual(INFO);
    expect(statusNotice()).toBe(RECOVERED_TEXT);
    expect(reasonText()).toBeNull();
    expect(retryButton()).toBeNull();
    await advance(10 * 60_000);
    expect(connectCalls()).toHaveLength(32);
  });

  it.each([
    // random, wait past the sixth attempt
    [0, 24_000],
    [0.999_999, 30_000],
  ])("with random %f waits %i ms between the attempts past the sixth", async (random, wait) => {
    vi.mocked(Math.random).mockReturnValue(random);
    await pastSixAttempts();
    for (let attempt = 0; attempt < 3; attempt++) {
      const callsBefore = connectCalls().length;
      await advance(wait - 1);
      expect(connectCalls()).toHaveLength(callsBefore);
      await advance(1);
      await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    }
  });

  it("recovers, says so, and counts attempts afresh after the next loss", async () => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await advance(1_000);
    await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    await advance(2_000);
    await fakeBridge.pending("connect_signaling").resolve(INFO);

    expect(panel.serviceState()).toBe("connected");
    expect(errorNotice()).toBeNull();
    expect(statusNotice()).toBe(RECOVERED_TEXT);
    expect(panel.context().connectionInfo).toEqual(INFO);

    fakeBridge.emit("signaling-status", { status: "disconnected" });
    expect(statusNotice()).toBe(reconnectingText(1));
    await advance(1_000);
    expect(connectCalls()).toHaveLength(4);
  });

  it.each([
    ["replaced", { status: "replaced" }, REPLACED_TEXT],
    ["replaced with the core's text", { status: "replaced", message: "A newer app connection for this device replaced this session." },
      "A newer app connection for this device replaced this session."],
    ["error", { status: "error", message: "Malformed signaling frame received." }, "Malformed signaling frame received."],
  ])("never reconnects after %s", async (_name, payload, text) => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", payload);
    expect(errorNotice()).toBe(text);
    expect(panel.serviceState()).toBe("offline");
    expect(panel.context().connectionInfo).toBeNull();
    expect(retryButton()).toHaveTextContent("Retry connection");
    await advance(10 * 60_000);
    expect(connectCalls()).toHaveLength(1);
  });

  it("keeps the core's words on a loss it is recovering from beside the status, and clears them once connected", async () => {
    await connectedPanel();
    fakeBridge.emit("signaling-status", {
      status: "disconnected",
      message: "Signaling connection was closed; reconnect is not automatic.",
    });
    // The page does reconnect; an error saying otherwise would also hide the progress.
    expect(errorNotice()).toBeNull();
    expect(statusNotice()).toBe(reconnectingText(1));
    expect(reasonText()).toBe("Signaling connection was closed; reconnect is not automatic.");
    fakeBridge.emit("signaling-status", { status: "connected" });
    expect(reasonText()).toBeNull();
  });

  it("ignores payloads that are not objects", async () => {
    const panel = await connectedPanel();
    for (const payload of [null, "disconnected", ["disconnected"], 7]) {
      fakeBridge.emit("signaling-status", payload);
    }
    expect(panel.serviceState()).toBe("connected");
    expect(panel.context().connectionInfo).toEqual(INFO);
  });
});

describe("cutting the wait short", () => {
  const triggers: [string, () => Promise<void>][] = [
    ["the network comes back", async () => {
      window.dispatchEvent(new Event("online"));
      await flush();
    }],
    ["the computer woke (the clock jumped at a check)", async () => {
      vi.setSystemTime(Date.now() + 2 * 60 * 60_000);
      await advance(WAKE_CHECK_INTERVAL_MS);
    }],
    ["the computer woke (the window became visible)", async () => {
      vi.setSystemTime(Date.now() + 2 * 60 * 60_000);
      vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
      document.dispatchEvent(new Event("visibilitychange"));
      await flush();
    }],
  ];

  it.each(triggers)("tries at once when %s, and only once", async (_name, trigger) => {
    const panel = await pastSixAttempts();
    await trigger();
    expect(connectCalls()).toHaveLength(8);
    const attempt = fakeBridge.pending("connect_signaling");
    expect(attempt.args).toEqual({ endpoint: INFO.endpoint });

    // The attempt under way is the only one: neither the wait it cut short
    // nor the same news again starts another.
    await trigger();
    await advance(60_000);
    expect(connectCalls()).toHaveLength(8);

    await attempt.resolve(INFO);
    expect(panel.serviceState()).toBe("connected");
    expect(statusNotice()).toBe(RECOVERED_TEXT);
  });

  it.each(triggers)("tries at once during the counted attempts when %s, and goes on counting", async (_name, trigger) => {
    await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    for (const delay of [1_000, 2_000, 4_000]) {
      await advance(delay);
      await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    }
    expect(statusNotice()).toBe(reconnectingText(4));
    await trigger();
    expect(connectCalls()).toHaveLength(5);
    await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    // The back-off goes on from there (16 s), not afresh.
    expect(statusNotice()).toBe(reconnectingText(5));
    await advance(16_000 - 1);
    expect(connectCalls()).toHaveLength(5);
    await advance(1);
    expect(connectCalls()).toHaveLength(6);
  });

  it.each([
    ["connected", async () => {
      await connectedPanel();
    }],
    ["the first connect failed (that waits for the user)", async () => {
      fakeBridge.respond("get_signaling_connection", null);
      renderPanel();
      await flush();
      await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    }],
    ["replaced by a newer connection", async () => {
      await connectedPanel();
      fakeBridge.emit("signaling-status", { status: "replaced" });
    }],
  ])("calls nothing when %s", async (_name, arrange) => {
    await arrange();
    const callsBefore = fakeBridge.calls.length;
    for (const [, trigger] of triggers) await trigger();
    expect(fakeBridge.calls).toHaveLength(callsBefore);
  });

  it("stops watching once the panel went away", async () => {
    const panel = await pastSixAttempts();
    panel.unmount();
    for (const [, trigger] of triggers) await trigger();
    await advance(10 * 60_000);
    expect(connectCalls()).toHaveLength(7);
  });
});

describe("retry while reconnecting quietly", () => {
  it("connects at once to the build's endpoint and, when that fails, starts the back-off afresh", async () => {
    const panel = await pastSixAttempts();
    fireEvent.click(retryButton()!);
    await flush();
    expect(connectCalls()).toHaveLength(8);
    expect(fakeBridge.pending("connect_signaling").args).toEqual({ endpoint: DEFAULT_SIGNAL_ENDPOINT });
    expect(panel.serviceState()).toBe("checking");
    // Neither the quiet attempt it replaced nor news of the network starts another.
    window.dispatchEvent(new Event("online"));
    await advance(60_000);
    expect(connectCalls()).toHaveLength(8);

    await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    expect(errorNotice()).toBe("signaling connection timed out");
    expect(panel.serviceState()).toBe("checking");
    await advance(1_000 - 1);
    expect(connectCalls()).toHaveLength(8);
    await advance(1);
    expect(connectCalls()).toHaveLength(9);
    await fakeBridge.pending("connect_signaling").reject("signaling connection timed out");
    expect(reasonText()).toBe("Secure reconnect attempt 1 failed: signaling connection timed out");
    await advance(2_000);
    expect(connectCalls()).toHaveLength(10);
  });

  it("connects at once and stays connected when it succeeds", async () => {
    const panel = await pastSixAttempts();
    fireEvent.click(retryButton()!);
    await fakeBridge.pending("connect_signaling").resolve(INFO);
    expect(panel.serviceState()).toBe("connected");
    expect(retryButton()).toBeNull();
    await advance(10 * 60_000);
    expect(connectCalls()).toHaveLength(8);
  });

  it("starts nothing while a quiet attempt is under way", async () => {
    await pastSixAttempts();
    await advance(27_000);
    expect(connectCalls()).toHaveLength(8);
    fireEvent.click(retryButton()!);
    await flush();
    expect(connectCalls()).toHaveLength(8);
  });
});

describe("stale continuations", () => {
  it("closes a reconnect that completes after the panel went away", async () => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await advance(1_000);
    const attempt = fakeBridge.pending("connect_signaling");
    panel.unmount();
    await attempt.resolve(INFO);
    expect(fakeBridge.callsOf("disconnect_signaling")).toHaveLength(1);
  });

  it("closes a reconnect that completes after the service replaced it", async () => {
    await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await advance(1_000);
    const attempt = fakeBridge.pending("connect_signaling");
    fakeBridge.emit("signaling-status", { status: "replaced" });
    fakeBridge.respond("disconnect_signaling", () => {
      throw "signaling connection state is unavailable";
    });
    await attempt.resolve(INFO);
    await flush();
    expect(fakeBridge.callsOf("disconnect_signaling")).toHaveLength(1);
    expect(errorNotice()).toBe(
      "Recovery was canceled, but the signaling connection could not be closed: signaling connection state is unavailable",
    );
  });

  it("tries again when the connection dropped before its reconnect answer arrived", async () => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await advance(1_000);
    const attempt = fakeBridge.pending("connect_signaling");
    fakeBridge.emit("signaling-status", { status: "connected" });
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    await attempt.resolve(INFO);
    expect(panel.context().connectionInfo).toBeNull();
    expect(statusNotice()).toBe(reconnectingText(2));
    await advance(2_000);
    expect(connectCalls()).toHaveLength(3);
  });

  it("leaves no timer, subscription or answer working after the panel went away", async () => {
    const panel = await connectedPanel();
    fakeBridge.emit("signaling-status", { status: "disconnected" });
    panel.unmount();
    await flush();
    for (const event of ["trusted-device-revoked", "signaling-status", "signaling-message"]) {
      expect(fakeBridge.listenerCount(event)).toBe(0);
    }
    await advance(60_000);
    expect(connectCalls()).toHaveLength(1);
  });
});
