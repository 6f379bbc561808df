import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppNoticeProvider } from "../shared/notices";
import { groupedFingerprint } from "../shared/Fingerprint";
import { fakeBridge, flush } from "../test/fakeBridge";
import { FakeMediaStream, FakeMediaStreamTrack, installFakeDisplayMedia, screenStream, type FakePicker } from "../test/fakeMedia";
import {
  APPROVED_TEXT,
  CAPTURE_UNAVAILABLE_TEXT,
  ONE_VIDEO_TRACK_TEXT,
  REJECTED_TEXT,
  SELECTION_CANCELLED_TEXT,
} from "./host/screenRequestDecision";
import { HOST_SHARE_STARTED_EVENT, type HostShareStarted } from "./host/shareHandover";
import { ScreenRequestDialog, TRUST_REMOVED_TEXT } from "./ScreenRequestDialog";
import { RID, VIEWER } from "../test/fixtures";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const REQUEST = { requestId: RID, displayName: "Studio PC", fingerprint: VIEWER, permission: "view-screen" };

let picker: FakePicker;
let handedOver: HostShareStarted[];
const onShare = (event: Event) => handedOver.push((event as CustomEvent<HostShareStarted>).detail);

beforeEach(() => {
  fakeBridge.reset();
  fakeBridge.respond("get_pending_screen_request", null);
  fakeBridge.respond("notify_incoming_request", null);
  fakeBridge.respond("play_notification_sound", null);
  picker = installFakeDisplayMedia();
  handedOver = [];
  window.addEventListener(HOST_SHARE_STARTED_EVENT, onShare);
});
afterEach(() => {
  picker.uninstall();
  window.removeEventListener(HOST_SHARE_STARTED_EVENT, onShare);
});

function renderDialog() {
  return render(
    <AppNoticeProvider>
      <ScreenRequestDialog />
    </AppNoticeProvider>,
  );
}

const dialog = () => screen.queryByRole("dialog");
const errorNotice = () => screen.queryByRole("alert")?.querySelector("p")?.textContent ?? null;
const statusNotice = () => screen.queryByRole("status")?.querySelector("p")?.textContent ?? null;
const allowButton = () => within(dialog()!).getByRole("button", { name: /Allow and choose screen|Waiting for screen selection…/ });
const rejectButton = () => within(dialog()!).getByRole("button", { name: "Reject" });

/** What the dialog asked of the core and the viewer, in order. */
function trail(): string[] {
  return fakeBridge.calls
    .filter((call) => !["get_pending_screen_request", "notify_incoming_request", "play_notification_sound"].includes(call.cmd))
    .map((call) => {
      if (call.cmd === "respond_to_screen_request") return `respond ${call.args.approve}`;
      if (call.cmd === "send_signaling_signal") {
        const message = call.args.message as { type: string; approved: boolean };
        expect(call.args.targetFingerprint).toBe(VIEWER);
        return `${message.type} ${message.approved}`;
      }
      return call.cmd;
    });
}

async function shownRequest() {
  const view = renderDialog();
  await flush();
  fakeBridge.emit("incoming-screen-request", REQUEST);
  return view;
}

function answerCommands(overrides: Record<string, () => unknown> = {}) {
  const answers: Record<string, () => unknown> = {
    respond_to_screen_request: () => "approved-awaiting-capture",
    start_authorized_capture: () => null,
    fail_authorized_capture: () => null,
    revoke_authorized_capture: () => null,
    send_signaling_signal: () => null,
    ...overrides,
  };
  for (const [cmd, answer] of Object.entries(answers)) fakeBridge.respond(cmd, answer);
}

const fail = (text: string) => () => {
  throw text;
};

describe("showing a request", () => {
  it("shows the core's request with the requester's verified identity and alerts the user", async () => {
    await shownRequest();
    const shown = dialog()!;
    expect(shown).toHaveAccessibleName("Incoming view-only request");
    expect(within(shown).getByText("HOST APPROVAL REQUIRED")).toBeInTheDocument();
    expect(shown).toHaveTextContent("Studio PC is requesting permission to view this computer's screen.");
    expect(within(shown).getByText("Studio PC").tagName).toBe("BDI");
    expect(within(shown).getByText("Verified device fingerprint").nextElementSibling).toHaveTextContent(
      groupedFingerprint(VIEWER),
    );
    expect(within(shown).getByText("Requested permission").nextElementSibling).toHaveTextContent("View screen only");
    expect(shown).toHaveTextContent(
      "Allow opens the screen picker, where you choose a screen or a window. Only the source you choose will be shared, and you can stop sharing at any time.",
    );
    expect(rejectButton()).toHaveFocus();
    expect(fakeBridge.callsOf("notify_incoming_request")).toHaveLength(1);
  });

  it("shows a request that was already pending when the page started", async () => {
    fakeBridge.respond("get_pending_screen_request", REQUEST);
    renderDialog();
    await flush();
    expect(dialog()).toHaveTextContent("Studio PC");
    expect(fakeBridge.callsOf("notify_incoming_request")).toHaveLength(1);
  });

  it("does not let the start-up answer replace a request that arrived since", async () => {
    fakeBridge.reset();
    renderDialog();
    await flush();
    fakeBridge.emit("incoming-screen-request", { ...REQUEST, displayName: "Laptop", requestId: RID.replace("0", "1") });
    await fakeBridge.pending("get_pending_screen_request").resolve(REQUEST);
    expect(dialog()).toHaveTextContent("Laptop is requesting");
  });

  it.each([
    ["the alert", () => fakeBridge.respond("notify_incoming_request", fail("Windows could not flash the window.")), "Incoming request alert failed: Windows could not flash the window."],
    ["request events", () => fakeBridge.failListen("incoming-screen-request", "bridge closed"), "Incoming request notifications unavailable: bridge closed"],
    ["trust events", () => fakeBridge.failListen("trusted-device-revoked", "bridge closed"), "Trust revocation notifications unavailable: bridge closed"],
    ["the pending request", () => fakeBridge.respond("get_pending_screen_request", fail("host request state is unavailable")), "Could not load pending request: host request state is unavailable"],
  ])("reports a failure of %s", async (name, arrange, text) => {
    arrange();
    renderDialog();
    await flush();
    // A request event clears earlier texts, so only the alert's own failure is looked for after one.
    if (name === "the alert") fakeBridge.emit("incoming-screen-request", REQUEST);
    await flush();
    expect(errorNotice()).toBe(text);
  });

  it("clears an earlier failure text when a new request arrives", async () => {
    fakeBridge.respond("get_pending_screen_request", fail("host request state is unavailable"));
    renderDialog();
    await flush();
    expect(errorNotice()).not.toBeNull();
    fakeBridge.emit("incoming-screen-request", REQUEST);
    await flush();
    expect(errorNotice()).toBeNull();
    expect(dialog()).not.toBeNull();
  });

  it("drops the request when its device's trust is removed, whatever the letter case", async () => {
    await shownRequest();
    fakeBridge.emit("trusted-device-revoked", { fingerprint: "ef".repeat(32) });
    expect(dialog()).not.toBeNull();
    fakeBridge.emit("trusted-device-revoked", { fingerprint: VIEWER.toUpperCase() });
    expect(dialog()).toBeNull();
    expect(statusNotice()).toBe(TRUST_REMOVED_TEXT);
  });
});

describe("deciding", () => {
  it("approving picks a screen, tells the core and the viewer, and hands the capture over", async () => {
    answerCommands();
    await shownRequest();
    fireEvent.click(allowButton());
    await flush();
    expect(allowButton()).toHaveTextContent("Waiting for screen selection…");
    expect(allowButton()).toBeDisabled();
    expect(rejectButton()).toBeDisabled();
    expect(picker.requests).toEqual([{ video: { frameRate: { ideal: 30, max: 30 } }, audio: false }]);
    expect(trail()).toEqual([]);

    const stream = screenStream();
    picker.choose(stream);
    await flush();
    expect(trail()).toEqual(["respond true", "start_authorized_capture", "decision true"]);
    expect(fakeBridge.callsOf("start_authorized_capture")[0]!.args).toEqual({ requestId: RID, fingerprint: VIEWER });
    expect(handedOver).toEqual([{ requestId: RID, fingerprint: VIEWER, displayName: "Studio PC", stream }]);
    expect(stream.tracks[0]!.stopped).toBe(false);
    expect(dialog()).toBeNull();
    expect(statusNotice()).toBe(APPROVED_TEXT);
  });

  it.each([
    ["", () => null, REJECTED_TEXT],
    [" even when the viewer cannot be told", fail("signaling connection failed: not connected"), `${REJECTED_TEXT} Peer notification failed: signaling connection failed: not connected`],
  ])("rejecting tells the core and the viewer%s", async (_name, decisionAnswer, text) => {
    answerCommands({ respond_to_screen_request: () => "rejected", send_signaling_signal: decisionAnswer });
    await shownRequest();
    fireEvent.click(rejectButton());
    await flush();
    expect(trail()).toEqual(["respond false", "decision false"]);
    expect(picker.requests).toEqual([]);
    expect(dialog()).toBeNull();
    expect(statusNotice()).toBe(text);
  });

  it.each<[string, Record<string, () => unknown>, (picker: FakePicker) => FakeMediaStream | null, string[], "status" | "error", string]>([
    [
      "the picker was closed",
      {},
      (p) => (p.cancel("NotAllowedError"), null),
      ["respond false", "decision false"],
      "status",
      SELECTION_CANCELLED_TEXT,
    ],
    [
      "the picker was aborted and the core could not be told",
      { respond_to_screen_request: fail("there is no pending request") },
      (p) => (p.cancel("AbortError"), null),
      ["respond false", "decision false"],
      "status",
      `${SELECTION_CANCELLED_TEXT} Request cleanup failed: there is no pending request`,
    ],
    [
      "the capture could not start",
      {},
      (p) => (p.cancel("NotReadableError"), null),
      ["respond false", "decision false"],
      "error",
      "Permission denied",
    ],
    [
      "the source had two video tracks",
      {},
      (p) => {
        const stream = new FakeMediaStream([new FakeMediaStreamTrack("video"), new FakeMediaStreamTrack("video")]);
        p.choose(stream);
        return stream;
      },
      ["respond false", "decision false"],
      "error",
      ONE_VIDEO_TRACK_TEXT,
    ],
    [
      "the core refused to start the capture",
      { start_authorized_capture: fail("authentication challenge belongs to a different trusted device") },
      (p) => {
        const stream = screenStream();
        p.choose(stream);
        return stream;
      },
      ["respond true", "start_authorized_capture", "fail_authorized_capture", "decision false"],
      "error",
      "authentication challenge belongs to a different trusted device",
    ],
    [
      "the viewer could not be told of the approval",
      { send_signaling_signal: fail("signaling connection failed: not connected") },
      (p) => {
        const stream = screenStream();
        p.choose(stream);
        return stream;
      },
      ["respond true", "start_authorized_capture", "decision true", "revoke_authorized_capture", "decision false"],
      "error",
      "The peer was not notified, so screen capture was stopped: signaling connection failed: not connected Peer notification failed: signaling connection failed: not connected",
    ],
    [
      "neither the viewer nor the core's revocation could be reached",
      {
        send_signaling_signal: fail("signaling connection failed: not connected"),
        revoke_authorized_capture: fail("host request state is unavailable"),
      },
      (p) => {
        const stream = screenStream();
        p.choose(stream);
        return stream;
      },
      [
        "respond true",
        "start_authorized_capture",
        "decision true",
        "revoke_authorized_capture",
        "revoke_authorized_capture",
        "decision false",
      ],
      "error",
      "The peer was not notified, so screen capture was stopped: signaling connection failed: not connected Native authorization revocation failed: host request state is unavailable Peer notification failed: signaling connection failed: not connected",
    ],
  ])("declines and cleans up when %s", async (_name, answers, pick, expectedTrail, variant, text) => {
    answerCommands(answers);
    await shownRequest();
    fireEvent.click(allowButton());
    await flush();
    const stream = pick(picker);
    await flush();
    expect(trail()).toEqual(expectedTrail);
    expect(stream?.tracks.every((track) => track.stopped) ?? true).toBe(true);
    expect(handedOver).toEqual([]);
    expect(dialog()).toBeNull();
    expect(variant === "error" ? errorNotice() : statusNotice()).toBe(text);
  });

  it("declines at once where there is no screen capture", async () => {
    answerCommands();
    picker.uninstall();
    await shownRequest();
    fireEvent.click(allowButton());
    await flush();
    expect(trail()).toEqual(["respond false", "decision false"]);
    expect(errorNotice()).toBe(CAPTURE_UNAVAILABLE_TEXT);
  });
});
