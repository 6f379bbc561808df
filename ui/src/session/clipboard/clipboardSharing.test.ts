// Clipboard sharing as the session controller runs it, on one computer and
// on two: a host controller and a viewer controller whose channels are joined
// to each other, sharing one fake bridge (each side's core calls name the
// other computer's fingerprint, which tells them apart).

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rememberDeviceNames } from "../../shared/deviceNames";
import { fakeBridge, flush } from "../../test/fakeBridge";
import { concat, patterned, sameBytes } from "../../test/bytes";
import { asMediaStream, screenStream } from "../../test/fakeMedia";
import { HOST, RID, RID2, VIEWER } from "../../test/fixtures";
import { recordingContext, type RecordingContext } from "../../test/sessionHarness";
import { FakeDataChannel, VIEWER_OFFER_SDP, fakeWebRtc, type FakeWebRtc } from "../../test/fakeWebRtc";
import { createRemoteSession } from "../remoteSession";
import { RemoteSessionController } from "../remoteSessionController";
import { CORE_CHUNK_BYTES, fromBase64, toBase64, type ClipboardDirections } from "./clipboardProtocol";
import { PEER_STOPPED_SHARING_TEXT } from "./clipboardNotices";
import { EMPTY_CLIPBOARD_VIEW } from "./clipboardSharing";

const OTHER = "ef".repeat(32);
const BOTH_ON: ClipboardDirections = { hostToViewer: true, viewerToHost: true };
const OFF: ClipboardDirections = { hostToViewer: false, viewerToHost: false };

interface Side extends Computer {
  control: FakeDataChannel;
  clip: FakeDataChannel;
}

const controllers: RemoteSessionController[] = [];

interface Computer {
  controller: RemoteSessionController;
  recorded: RecordingContext;
  rtc: FakeWebRtc;
}

function newController(own: string): Computer {
  const recorded = recordingContext(own);
  const rtc = fakeWebRtc();
  const controller = new RemoteSessionController({
    invoke: fakeBridge.module.invoke,
    webrtc: rtc.api,
    context: () => recorded.context,
  });
  controllers.push(controller);
  return { controller, recorded, rtc };
}

/** A host sharing with `viewer` whose offer was answered and whose two channels are open. */
async function hostSide(viewer = VIEWER, requestId = RID, computer: Computer = newController(HOST)): Promise<Side> {
  const { controller, rtc } = computer;
  controller.hostShareStarted({ requestId, fingerprint: viewer, displayName: "Studio PC", stream: asMediaStream(screenStream()) });
  controller.onSignalingMessage({ type: "relay", fromFingerprint: viewer, message: { type: "offer", requestId, sdp: VIEWER_OFFER_SDP } });
  await flush();
  const peer = rtc.lastPeer();
  const control = new FakeDataChannel("corvane-control");
  const clip = new FakeDataChannel("corvane-clipboard");
  peer.announceChannel(control);
  peer.announceChannel(clip);
  return { ...computer, control, clip };
}

/** A viewer session with the host, its two channels attached. */
function viewerSide(): Side {
  const computer = newController(VIEWER);
  const { controller } = computer;
  const session = createRemoteSession({ requestId: RID, fingerprint: HOST, displayName: "remote host", role: "viewer", iceServers: [] });
  const control = new FakeDataChannel("corvane-control");
  const clip = new FakeDataChannel("corvane-clipboard");
  controller.attachControlChannel(session, control as unknown as RTCDataChannel);
  controller.attachClipboardChannel(session, clip as unknown as RTCDataChannel);
  controller.beginSession(session, HOST, "Host approved. Negotiating a view-only video connection…");
  return { ...computer, control, clip };
}

/** What one side sends arrives at the other (after the sender's own record). */
function join(a: FakeDataChannel, b: FakeDataChannel): void {
  for (const [from, to] of [
    [a, b],
    [b, a],
  ] as const) {
    const send = from.send.bind(from);
    from.send = (data) => {
      send(data);
      to.receive(typeof data === "string" ? data : (data as Uint8Array).slice().buffer);
    };
  }
}

async function pair(): Promise<{ host: Side; viewer: Side }> {
  const host = await hostSide();
  const viewer = viewerSide();
  join(host.control, viewer.control);
  join(host.clip, viewer.clip);
  viewer.control.open();
  viewer.clip.open();
  host.clip.open();
  host.control.open(); // the host tells the viewer the state now
  await flush();
  return { host, viewer };
}

/** The set_clipboard_sharing calls one side made: the host's name the viewer, the viewer's the host. */
const sharingCalls = (peer: string) =>
  fakeBridge
    .callsOf("set_clipboard_sharing")
    .filter((call) => call.args.fingerprint === peer)
    .map((call) => ({ send: call.args.send, receive: call.args.receive }));
const clipboardMessages = (channel: FakeDataChannel) =>
  channel.sentMessages().filter((message) => String((message as { type: string }).type).startsWith("clipboard-"));
const view = (side: Side) => side.controller.getSnapshot().clipboard;

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  fakeBridge.respond("send_signaling_signal", null);
  fakeBridge.respond("revoke_authorized_capture", null);
  window.localStorage.clear();
  rememberDeviceNames([
    { fingerprint: VIEWER, displayName: "Büro-PC" },
    { fingerprint: HOST, displayName: "Studio-PC" },
  ]);
});
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.dispose();
  rememberDeviceNames([]);
  vi.useRealTimers();
});

describe("the host's switches", () => {
  it("are off at the start, and tell the core first, then the viewer", async () => {
    const host = await hostSide();
    host.control.open();
    expect(view(host)).toEqual(EMPTY_CLIPBOARD_VIEW);
    expect(clipboardMessages(host.control)).toEqual([{ requestId: RID, type: "clipboard-state", hostToViewer: false, viewerToHost: false }]);

    host.controller.clipboard.setDirection("viewerToHost", true);
    await flush();
    const call = fakeBridge.pending("set_clipboard_sharing");
    expect(call.args).toEqual({ requestId: RID, fingerprint: VIEWER, send: false, receive: true });
    expect(view(host).busy).toBe(true);
    expect(clipboardMessages(host.control)).toHaveLength(1); // the viewer hears of it only once the core agreed
    await call.resolve(null);
    expect(view(host)).toMatchObject({ hostToViewer: false, viewerToHost: true, busy: false });
    expect(clipboardMessages(host.control).at(-1)).toEqual({ requestId: RID, type: "clipboard-state", hostToViewer: false, viewerToHost: true });

    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    expect(sharingCalls(VIEWER).at(-1)).toEqual({ send: true, receive: true });
    expect(clipboardMessages(host.control).at(-1)).toMatchObject({ hostToViewer: true, viewerToHost: true });
  });

  it("stay as they were when the core refuses a change, and the viewer hears nothing", async () => {
    const host = await hostSide();
    host.control.open();
    fakeBridge.respond("set_clipboard_sharing", () => {
      throw "there is no active capture session";
    });
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    expect(host.recorded.notices.error).toEqual(["Could not change clipboard sharing: there is no active capture session"]);
    expect(view(host)).toEqual(EMPTY_CLIPBOARD_VIEW);
    expect(clipboardMessages(host.control)).toHaveLength(1);
  });
});

describe("two computers", () => {
  it("the viewer sets in its own core what the host allowed, each direction the other way round", async () => {
    const { host, viewer } = await pair();
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    expect(sharingCalls(HOST)).toEqual([{ send: false, receive: true }]);
    expect(view(viewer)).toMatchObject({ hostToViewer: true, viewerToHost: false });

    host.controller.clipboard.setDirection("viewerToHost", true);
    await flush();
    expect(sharingCalls(HOST).at(-1)).toEqual({ send: true, receive: true });
    expect(view(viewer)).toMatchObject(BOTH_ON);
  });

  it.each([
    ["the host", (sides: { host: Side; viewer: Side }) => sides.host],
    ["the viewer", (sides: { host: Side; viewer: Side }) => sides.viewer],
  ])("stopping on %s turns both directions off on both", async (_name, who) => {
    const sides = await pair();
    const { host, viewer } = sides;
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    host.controller.clipboard.setDirection("viewerToHost", true);
    await flush();

    who(sides).controller.clipboard.stop();
    await flush();
    expect(sharingCalls(VIEWER).at(-1)).toEqual({ send: false, receive: false });
    expect(sharingCalls(HOST).at(-1)).toEqual({ send: false, receive: false });
    expect(view(host)).toEqual({ ...EMPTY_CLIPBOARD_VIEW, lastAllowed: null });
    expect(view(viewer)).toEqual(EMPTY_CLIPBOARD_VIEW);
    // The host's user is told when the other side stopped it.
    expect(host.recorded.notices.status.includes(PEER_STOPPED_SHARING_TEXT)).toBe(who(sides) === viewer);
  });

  it("a viewer whose core cannot take part tells the host to stop", async () => {
    const { host, viewer } = await pair();
    fakeBridge.respond("set_clipboard_sharing", (args: Record<string, unknown>) => {
      if (args.fingerprint === HOST && (args.send || args.receive)) throw "there is no answered session";
      return null;
    });
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    expect(viewer.recorded.notices.error).toEqual(["Could not change clipboard sharing: there is no answered session"]);
    expect(view(viewer)).toEqual(EMPTY_CLIPBOARD_VIEW);
    expect(view(host)).toMatchObject(OFF);
    expect(sharingCalls(VIEWER).at(-1)).toEqual({ send: false, receive: false });
  });

  it("a copy on the host arrives in the viewer's core byte for byte, and the viewer is told", async () => {
    const { host, viewer } = await pair();
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    const picture = patterned(600_000, 9);
    fakeBridge.respond("read_clipboard_chunk", (args: Record<string, unknown>) => {
      const offset = args.offset as number;
      const piece = picture.subarray(offset, offset + CORE_CHUNK_BYTES);
      return { data: toBase64(piece), done: offset + piece.length === picture.length };
    });
    fakeBridge.respond("write_clipboard_chunk", (args: Record<string, unknown>) => ({
      complete: (args.offset as number) + fromBase64(args.data as string).length === args.totalBytes,
    }));

    host.controller.clipboard.onCopied({ requestId: RID, itemId: "c1", kind: "image", byteLength: picture.length });
    for (let n = 0; n < 10; n++) await flush();
    const writes = fakeBridge.callsOf("write_clipboard_chunk");
    expect(writes.every((call) => call.args.fingerprint === HOST && call.args.itemId === "c1")).toBe(true);
    expect(sameBytes(concat(writes.map((call) => fromBase64(call.args.data as string))), picture)).toBe(true);

    // The viewer's core placed it and says so.
    viewer.controller.clipboard.onReceived({ requestId: RID, kind: "image", byteLength: picture.length });
    expect(viewer.recorded.notices.status.at(-1)).toBe("Clipboard picture received from Studio-PC");
  });
});

describe("nothing crosses while a direction is off", () => {
  it("the host reads nothing of a copy and sends nothing until its copies may go out", async () => {
    const host = await hostSide();
    host.control.open();
    host.clip.open();
    fakeBridge.respond("set_clipboard_sharing", null);
    fakeBridge.respond("read_clipboard_chunk", { data: toBase64(patterned(5)), done: true });
    const copy = { requestId: RID, itemId: "c1", kind: "text", byteLength: 5 };

    host.controller.clipboard.onCopied(copy);
    host.controller.clipboard.setDirection("viewerToHost", true); // the other way only
    await flush();
    host.controller.clipboard.onCopied(copy);
    await flush();
    expect(fakeBridge.commands()).not.toContain("read_clipboard_chunk");
    expect(host.clip.frames).toEqual([]);

    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    host.controller.clipboard.onCopied(copy);
    await flush();
    expect(fakeBridge.callsOf("read_clipboard_chunk")).toHaveLength(1);
    expect(host.clip.frames).toHaveLength(2);
  });

  it("the host writes nothing from the viewer until the viewer may paste into it", async () => {
    const host = await hostSide();
    host.clip.open();
    host.clip.receive(JSON.stringify({ requestId: RID, type: "clipboard-item", itemId: "v1", kind: "text", byteLength: 5 }));
    host.clip.receive(patterned(5).buffer);
    await flush();
    expect(fakeBridge.commands()).not.toContain("write_clipboard_chunk");
    expect(host.recorded.notices.error).toEqual([]);
  });

  it("turning a direction off stops the item on its way", async () => {
    const host = await hostSide();
    host.control.open();
    host.clip.open();
    host.clip.holdsBinary = true;
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    const big = patterned(3 * 1024 * 1024);
    fakeBridge.respond("read_clipboard_chunk", (args: Record<string, unknown>) => {
      const offset = args.offset as number;
      return { data: toBase64(big.subarray(offset, offset + CORE_CHUNK_BYTES)), done: offset + CORE_CHUNK_BYTES >= big.length };
    });
    host.controller.clipboard.onCopied({ requestId: RID, itemId: "c1", kind: "image", byteLength: big.length });
    await flush();
    host.controller.clipboard.setDirection("hostToViewer", false);
    await flush();
    const sentBefore = host.clip.frames.length;
    host.clip.drain();
    await flush();
    expect(host.clip.frames).toHaveLength(sentBefore);
    expect(host.clip.frames.at(-1)).toBe(JSON.stringify({ requestId: RID, type: "clipboard-abort", itemId: "c1" }));
  });
});

describe("the end of a session", () => {
  it("turns sharing off in the core and in the panel; the next session starts off", async () => {
    const host = await hostSide();
    host.control.open();
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    host.controller.clipboard.setDirection("viewerToHost", true);
    await flush();

    host.controller.endSession();
    await flush();
    // Told before the capture is revoked (which would end it in the core anyway).
    const commands = fakeBridge.commands();
    expect(commands.lastIndexOf("set_clipboard_sharing")).toBeLessThan(commands.indexOf("revoke_authorized_capture"));
    expect(sharingCalls(VIEWER).at(-1)).toEqual({ send: false, receive: false });
    expect(view(host)).toEqual(EMPTY_CLIPBOARD_VIEW);

    // Events of the ended session change nothing.
    host.controller.clipboard.onCopied({ requestId: RID, itemId: "late", kind: "text", byteLength: 3 });
    await flush();
    expect(fakeBridge.commands()).not.toContain("read_clipboard_chunk");

    const next = await hostSide(VIEWER, RID2, host);
    next.control.open();
    expect(view(next)).toMatchObject(OFF);
    expect(clipboardMessages(next.control)).toEqual([{ requestId: RID2, type: "clipboard-state", hostToViewer: false, viewerToHost: false }]);
  });
});

describe("notices", () => {
  it.each([
    [{ requestId: RID, kind: "text", byteLength: 12 }, "Clipboard text received from Büro-PC"],
    [{ requestId: RID, kind: "image", byteLength: 1200 }, "Clipboard picture received from Büro-PC"],
  ])("name the kind and the other computer when an item arrives (%j)", async (payload, text) => {
    const host = await hostSide();
    host.controller.clipboard.onReceived(payload);
    host.controller.clipboard.onReceived({ ...payload, requestId: RID2 });
    expect(host.recorded.notices.status).toEqual([text]);
  });

  it.each([
    ["image", 16 * 1024 * 1024, "The picture is larger than the 16 MiB limit and was not sent."],
    ["text", 1024 * 1024, "The text is larger than the 1 MiB limit and was not sent."],
  ])("name the limit of a copy too large to send (%s)", async (kind, limit, text) => {
    const host = await hostSide();
    host.control.open();
    fakeBridge.respond("set_clipboard_sharing", null);
    host.controller.clipboard.setDirection("hostToViewer", true);
    await flush();
    host.controller.clipboard.onCopied({ requestId: RID, kind, tooLarge: true, limit });
    expect(host.recorded.notices.error).toEqual([text]);
    expect(fakeBridge.commands()).not.toContain("read_clipboard_chunk");
  });
});

describe("what the host allowed last time", () => {
  it("is remembered per trusted computer and shown as a hint; sharing still starts off", async () => {
    fakeBridge.respond("set_clipboard_sharing", null);
    const first = await hostSide();
    expect(view(first).lastAllowed).toBeNull();
    first.controller.clipboard.setDirection("viewerToHost", true);
    await flush();
    first.controller.clipboard.setDirection("viewerToHost", false);
    await flush();
    first.controller.endSession();
    await flush();

    const again = await hostSide(VIEWER, RID2, first);
    expect(view(again)).toEqual({ ...EMPTY_CLIPBOARD_VIEW, lastAllowed: { hostToViewer: false, viewerToHost: true } });
    again.controller.endSession();
    await flush();

    // Another computer has its own memory.
    const other = await hostSide(OTHER, RID, again);
    expect(view(other).lastAllowed).toBeNull();
  });
});
