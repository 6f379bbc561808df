import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, flush } from "../../test/fakeBridge";
import {
  asMediaStream,
  installFakeDisplayMedia,
  screenStream,
  type FakeMediaStream,
  type FakePicker,
} from "../../test/fakeMedia";
import { RID, VIEWER } from "../../test/fixtures";
import { recordingContext } from "../../test/sessionHarness";
import { FakeDataChannel, VIEWER_OFFER_SDP, fakeWebRtc, type FakeWebRtc } from "../../test/fakeWebRtc";
import type { RemoteAccessContext } from "../remoteAccessContext";
import { RemoteSessionController } from "../remoteSessionController";
import { displayRequestText } from "../displays";
import {
  INPUT_MOVED_TEXT,
  inputSuspendedText,
  SWITCH_CANCELLED_TEXT,
  SWITCH_ONE_TRACK_TEXT,
  switchFailedText,
} from "./screenSwitch";
import { SESSION_STOPPED_TEXT } from "../stopSession";

const LEFT = { name: "LEFT", width: 1920, height: 1080 };
const RIGHT = { name: "RIGHT", width: 2560, height: 1440 };
const NO_MATCH =
  "Remote control requires a full-monitor capture whose dimensions match a connected display.";
const MOVE = { type: "pointer", action: "move", x: 0.5, y: 0.5 };

let rtc: FakeWebRtc;
let picker: FakePicker;
let notices: { status: string[]; error: string[] };
let context: RemoteAccessContext;
let controller: RemoteSessionController;

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  fakeBridge.respond("send_signaling_signal", null);
  fakeBridge.respond("list_displays", [LEFT, RIGHT]);
  fakeBridge.respond("grant_remote_input", null);
  fakeBridge.respond("apply_remote_input", null);
  rtc = fakeWebRtc();
  picker = installFakeDisplayMedia();
  ({ context, notices } = recordingContext(VIEWER));
  controller = new RemoteSessionController({
    invoke: fakeBridge.module.invoke,
    webrtc: rtc.api,
    context: () => context,
    // The real size is known at once in the fakes.
    screenSwitch: { firstFrame: async () => {} },
  });
});
afterEach(() => {
  controller.dispose();
  picker.uninstall();
  vi.useRealTimers();
});

const view = () => controller.getSnapshot();
const monitor = (size: { width: number; height: number }) => screenStream({ displaySurface: "monitor", ...size });

/** A host session sharing LEFT, answered and connected, its control channel open. */
async function connectedHost() {
  const first = monitor(LEFT);
  controller.hostShareStarted({ requestId: RID, fingerprint: VIEWER, displayName: "Studio PC", stream: asMediaStream(first) });
  controller.onSignalingMessage({
    type: "relay",
    fromFingerprint: VIEWER,
    message: { type: "offer", requestId: RID, sdp: VIEWER_OFFER_SDP },
  });
  await flush();
  const peer = rtc.lastPeer();
  const channel = new FakeDataChannel("corvane-control");
  peer.announceChannel(channel);
  channel.open();
  peer.setIceConnectionState("connected");
  peer.setConnectionState("connected");
  await flush();
  return { first, peer, channel, sender: peer.senders[0]! };
}

async function granted() {
  const host = await connectedHost();
  await controller.toggleRemoteInput();
  return host;
}

/** "Share another screen", with `choose` answering the picker. */
async function switchTo(choose: (picker: FakePicker) => void): Promise<void> {
  const done = controller.shareAnotherScreen();
  await flush();
  expect(picker.isOpen()).toBe(true);
  choose(picker);
  await done;
  await flush();
}

const sent = (channel: FakeDataChannel, type: string) =>
  channel.sentMessages().filter((message) => (message as { type: string }).type === type);
const viewerInput = (channel: FakeDataChannel) => channel.receive(JSON.stringify({ requestId: RID, type: "input", input: MOVE }));

describe("sharing another screen", () => {
  it("replaces the track on the same sender, stops the old capture and keeps the session", async () => {
    const { first, peer, channel, sender } = await granted();
    const session = controller.current()!;
    session.videoBitrateTier = 2;
    const oldPreview = view().localStream as unknown as FakeMediaStream;
    const signalsBefore = fakeBridge.callsOf("send_signaling_signal").length;
    fakeBridge.respond("move_remote_input", { input: "on" });

    const second = monitor(RIGHT);
    await switchTo((p) => p.choose(second));

    expect(picker.requests).toHaveLength(1);
    expect(sender.track).toBe(second.tracks[0]);
    expect(peer.senders).toEqual([sender]);
    expect(first.tracks[0]!.stopped).toBe(true);
    expect(oldPreview.getTracks().every((track) => track.stopped)).toBe(true);
    expect(second.tracks[0]!.stopped).toBe(false);
    // Same session, connection and quality step; nothing renegotiated.
    expect(controller.current()).toBe(session);
    expect(session.peer).toBe(peer);
    expect(session.videoBitrateTier).toBe(2);
    expect(fakeBridge.callsOf("send_signaling_signal")).toHaveLength(signalsBefore);
    expect(view().localStream).not.toBe(oldPreview);

    // Input moved to the new monitor, and the viewer learns what it now sees.
    expect(fakeBridge.callsOf("move_remote_input")[0]!.args).toEqual({
      requestId: RID,
      fingerprint: VIEWER,
      wholeMonitor: true,
      displayWidth: 2560,
      displayHeight: 1440,
    });
    expect(view()).toMatchObject({ remoteInputEnabled: true, remoteInputStatus: INPUT_MOVED_TEXT });
    expect(sent(channel, "input-state").at(-1)).toEqual({ requestId: RID, type: "input-state", enabled: true });
    expect(sent(channel, "displays").at(-1)).toEqual({ requestId: RID, type: "displays", displays: [LEFT, RIGHT], shown: 1 });

    // The replaced capture ending later is no reason to stop; the shared one is.
    first.tracks[0]!.end();
    await flush();
    expect(controller.current()).toBe(session);
    fakeBridge.respond("revoke_authorized_capture", null);
    second.tracks[0]!.end();
    await flush();
    expect(controller.current()).toBeNull();
    expect(view().statusLine).toBe(SESSION_STOPPED_TEXT);
  });

  it("suspends input for a window and resumes it when a monitor is shared again", async () => {
    const { channel } = await granted();
    fakeBridge.respond("move_remote_input", (args: Record<string, unknown>) =>
      args.wholeMonitor ? { input: "on" } : { input: "suspended", reason: NO_MATCH },
    );

    await switchTo((p) => p.choose(screenStream({ displaySurface: "window", width: 800, height: 600 })));
    expect(fakeBridge.callsOf("move_remote_input")[0]!.args).toMatchObject({ wholeMonitor: false });
    expect(view().remoteInputStatus).toBe(inputSuspendedText(NO_MATCH));
    expect(sent(channel, "input-state").at(-1)).toMatchObject({ enabled: false });
    expect(sent(channel, "displays").at(-1)).toMatchObject({ shown: null });
    viewerInput(channel);
    await flush();
    expect(fakeBridge.callsOf("apply_remote_input")).toHaveLength(0);
    // Still granted: the host can withdraw it, and a channel reopening says input is off.
    expect(view().remoteInputEnabled).toBe(true);

    await switchTo((p) => p.choose(monitor(LEFT)));
    expect(sent(channel, "input-state").at(-1)).toMatchObject({ enabled: true });
    viewerInput(channel);
    await flush();
    expect(fakeBridge.callsOf("apply_remote_input")).toHaveLength(1);
  });

  it("drops the viewer's input while the host is choosing", async () => {
    const { channel } = await granted();
    fakeBridge.respond("move_remote_input", { input: "on" });
    const done = controller.shareAnotherScreen();
    await flush();
    viewerInput(channel);
    await flush();
    expect(fakeBridge.callsOf("apply_remote_input")).toHaveLength(0);
    expect(view().screenSwitching).toBe(true);
    picker.choose(monitor(RIGHT));
    await done;
    expect(view().screenSwitching).toBe(false);
  });

  it.each<[string, (picker: FakePicker) => void, string, "status" | "error"]>([
    ["the picker is cancelled", (p) => p.cancel("NotAllowedError"), SWITCH_CANCELLED_TEXT, "status"],
    ["the picker fails", (p) => p.cancel("NotReadableError"), switchFailedText(new DOMException("Permission denied", "NotReadableError")), "error"],
    [
      "the source has two video tracks",
      (p) => {
        const two = monitor(RIGHT);
        two.tracks.push(...monitor(LEFT).tracks);
        p.choose(two);
      },
      SWITCH_ONE_TRACK_TEXT,
      "error",
    ],
  ])("keeps the current screen when %s", async (_name, answer, text, kind) => {
    const { first, sender } = await granted();
    await switchTo(answer);
    expect(sender.track).toBe(first.tracks[0]);
    expect(first.tracks[0]!.stopped).toBe(false);
    expect(controller.current()!.stream).toBe(asMediaStream(first));
    expect(fakeBridge.callsOf("move_remote_input")).toHaveLength(0);
    expect(notices[kind].at(-1)).toBe(text);
  });

  it("keeps the current screen and stops the new capture when the sender refuses the track", async () => {
    const { first, sender } = await granted();
    sender.replaceTrackFailure = new DOMException("bad track", "InvalidModificationError");
    const second = monitor(RIGHT);
    await switchTo((p) => p.choose(second));
    expect(second.tracks[0]!.stopped).toBe(true);
    expect(first.tracks[0]!.stopped).toBe(false);
    expect(sender.track).toBe(first.tracks[0]);
    expect(notices.error.at(-1)).toMatch(/^Could not share another screen: /);
  });

  it("does not ask the core to move input that was never granted", async () => {
    const { channel } = await connectedHost();
    await switchTo((p) => p.choose(monitor(RIGHT)));
    expect(fakeBridge.commands()).not.toContain("move_remote_input");
    expect(sent(channel, "displays").at(-1)).toMatchObject({ shown: 1 });
  });
});

describe("the host's monitors on the control channel", () => {
  it("tells the viewer on open which monitors exist and which one it sees", async () => {
    const { channel } = await connectedHost();
    expect(sent(channel, "displays")).toEqual([{ requestId: RID, type: "displays", displays: [LEFT, RIGHT], shown: 0 }]);
  });

  it.each<[string, unknown, boolean]>([
    ["a listed monitor", 1, true],
    ["the shown monitor", 0, true],
    ["an index past the list", 2, false],
    ["a negative index", -1, false],
    ["a fraction", 0.5, false],
    ["a name instead of an index", "RIGHT", false],
    ["no index", undefined, false],
  ])("shows the viewer's request for %s only when it names a listed monitor", async (_name, display, shown) => {
    const { channel } = await connectedHost();
    channel.receive(JSON.stringify({ requestId: RID, type: "display-request", display }));
    expect(view().displayRequest).toBe(shown ? displayRequestText("Studio PC", [LEFT, RIGHT][display as number]!) : "");
  });
});
