import { act, fireEvent, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, fakeBridge, flush } from "../../test/fakeBridge";
import { asMediaStream, FakeMediaStream, FakeMediaStreamTrack, screenStream } from "../../test/fakeMedia";
import { fakeWebRtc, type FakeDataChannel, type FakePeerConnection, type FakeWebRtc } from "../../test/fakeWebRtc";
import { CANDIDATE, HOST, RID, RID2, STUN, TURN } from "../../test/fixtures";
import { recordingContext, sentSignals, sentSignalsOf } from "../../test/sessionHarness";
import {
  CHECKS_TOO_SLOW_TEXT,
  NEGOTIATION_NOT_STARTED_TEXT,
  RECOVERY_FAILED_TEXT,
  recoveringText,
} from "../iceRecovery";
import { NO_FRAMES_TEXT } from "./stageText";
import { ASK_FOR_DISPLAY_LABEL, askedForDisplayText, SHOWING_NO_MONITOR_TEXT } from "./HostDisplayList";
import type { RemoteAccessContext } from "../remoteAccessContext";
import { RemoteSessionController, REQUEST_CANCELLED_TEXT, REQUEST_TIMED_OUT_TEXT } from "../remoteSessionController";
import { CANCEL_REQUEST_LABEL, SessionPanel } from "../SessionPanel";
import {
  ANOTHER_SESSION_TEXT,
  createViewerFlow,
  DISCONNECTED_BEFORE_CONFIRMED_TEXT,
  HOST_APPROVED_TEXT,
  HOST_REJECTED_TEXT,
  NEGOTIATING_TEXT,
  NO_OFFER_TEXT,
  REQUEST_REFUSED_TEXT,
  REQUEST_SENT_TEXT,
} from "./viewerSession";

const OTHER_VIEWER = "ef".repeat(32);

let rtc: FakeWebRtc;
let notices: { status: string[]; error: string[] };
let busy: boolean[];
let stayingConnected: boolean;
let context: RemoteAccessContext;
let controller: RemoteSessionController;
let statusLines: string[];

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  fakeBridge.respond("send_signaling_signal", null);
  rtc = fakeWebRtc();
  stayingConnected = true;
  ({ context, notices, busy } = recordingContext(OTHER_VIEWER, { isStayingConnected: () => stayingConnected }));
  controller = new RemoteSessionController({
    invoke: fakeBridge.module.invoke,
    webrtc: rtc.api,
    context: () => context,
    viewerFlow: createViewerFlow,
  });
  statusLines = [];
  controller.subscribe(() => {
    const line = controller.getSnapshot().statusLine;
    if (line !== statusLines.at(-1)) statusLines.push(line);
  });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
});
afterEach(() => {
  controller.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// --- helpers ----------------------------------------------------------------

const view = () => controller.getSnapshot();
const lastStatus = () => notices.status.at(-1);

const signals = sentSignals;
const signalsOf = sentSignalsOf;

function relay(message: Record<string, unknown>, from = HOST): void {
  controller.onSignalingMessage({ type: "relay", fromFingerprint: from, message });
}

/** "Connect" pressed and the core's answer given: the request waits for the host. */
async function pendingRequest(): Promise<void> {
  controller.requestView(HOST);
  await fakeBridge.pending("request_remote_screen").resolve(RID);
}

/** Runs `arrange` on the next peer connection as soon as the code creates it. */
function onNextPeer(arrange: (peer: FakePeerConnection) => void): void {
  const create = rtc.api.createPeerConnection;
  rtc.api.createPeerConnection = (configuration) => {
    rtc.api.createPeerConnection = create;
    const peer = create(configuration);
    arrange(peer as unknown as FakePeerConnection);
    return peer;
  };
}

interface Started {
  peer: FakePeerConnection;
  channel: FakeDataChannel;
}

/** A request the host approved: the viewer session has sent its offer. */
/** Only the connection prepared while the host decided was made, and it was closed unused. */
function onlyPreparedAndClosed(): void {
  expect(rtc.peers).toHaveLength(1);
  expect(rtc.peers[0]!.closed).toBe(true);
  expect(rtc.peers[0]!.localDescription).toBeNull();
}

async function approvedSession(): Promise<Started> {
  await pendingRequest();
  relay({ type: "decision", requestId: RID, approved: true });
  await flush();
  const peer = rtc.lastPeer();
  return { peer, channel: peer.channels[0]! };
}

/** An approved session whose answer arrived, control channel open. */
async function runningSession(): Promise<Started> {
  const started = await approvedSession();
  relay({ type: "answer", requestId: RID, sdp: "v=0\r\nanswer" });
  await flush();
  started.channel.open();
  return started;
}

/** How many offers with an ICE restart the spied createOffer made. */
const restarts = (createOffer: { mock: { calls: unknown[][] } }): number =>
  createOffer.mock.calls.filter(([options]) => (options as RTCOfferOptions | undefined)?.iceRestart === true).length;

// --- tests ------------------------------------------------------------------

describe("asking for a view", () => {
  it("sends the request, then waits for the host with the request the core made", async () => {
    controller.requestView(`  ${HOST.toUpperCase()} `);
    // The core gets the fingerprint as the list has it; the page keeps it in one form.
    expect(fakeBridge.pending("request_remote_screen").args).toEqual({ targetFingerprint: HOST.toUpperCase() });
    expect(view().inFlightTarget).toBe(HOST);
    expect(busy).toEqual([true]);
    expect(notices).toEqual({ status: [""], error: [""] });

    await fakeBridge.pending("request_remote_screen").resolve(RID);
    expect(view().inFlightTarget).toBe("");
    expect(view().pendingRequest).toEqual({ requestId: RID, fingerprint: HOST });
    expect(lastStatus()).toBe(REQUEST_SENT_TEXT);
    expect(busy).toEqual([true, false]);
  });

  it.each<[string, () => Promise<unknown> | void]>([
    ["without a connection", () => void (context.connectionInfo = null)],
    ["while a request waits for the host", () => pendingRequest()],
    ["while a request is on its way", () => controller.requestView(OTHER_VIEWER)],
    [
      "while this computer hosts a session",
      () =>
        controller.hostShareStarted({
          requestId: RID2,
          fingerprint: OTHER_VIEWER,
          displayName: "Laptop",
          stream: asMediaStream(screenStream()),
        }),
    ],
  ])("does nothing %s", async (_name, arrange) => {
    await arrange();
    const callsBefore = fakeBridge.callsOf("request_remote_screen").length;
    const busyBefore = busy.length;
    controller.requestView(HOST);
    await flush();
    expect(fakeBridge.callsOf("request_remote_screen")).toHaveLength(callsBefore);
    expect(busy).toHaveLength(busyBefore);
  });

  it.each<[string, (call: ReturnType<typeof fakeBridge.pending>) => Promise<void>, Partial<typeof notices>]>([
    [
      "the core refuses it",
      (call) => call.reject("device is not trusted"),
      { error: ["", "device is not trusted"], status: [""] },
    ],
    [
      "the core answers something else than an identifier",
      (call) => call.resolve(null),
      { error: ["", "The Corvane core returned an unexpected answer."], status: [""] },
    ],
    [
      "a service error cancelled it meanwhile",
      async (call) => {
        controller.onSignalingMessage({ type: "error", code: "rate-limited" });
        await call.resolve(RID);
      },
      { error: [""], status: ["", "Too many signaling requests were sent. Wait a moment, then try again."] },
    ],
    [
      "the connection is being given up meanwhile",
      async (call) => {
        stayingConnected = false;
        await call.resolve(RID);
      },
      { error: [""], status: ["", DISCONNECTED_BEFORE_CONFIRMED_TEXT] },
    ],
    [
      "a cancelled request fails afterwards",
      async (call) => {
        controller.onSignalingLost("disconnected");
        await call.reject("signaling connection failed: closed");
      },
      {
        error: [""],
        status: [
          "",
          "Signaling disconnected before the host responded. The pending access request was not delivered; reconnect and try again.",
        ],
      },
    ],
  ])("leaves nothing waiting when %s", async (_name, answer, expected) => {
    controller.requestView(HOST);
    await answer(fakeBridge.pending("request_remote_screen"));
    expect(view().pendingRequest).toBeNull();
    expect(view().inFlightTarget).toBe("");
    expect(notices).toEqual(expected);
    expect(busy.at(-1)).toBe(false);
  });
});

describe("the host's challenge", () => {
  it("is signed by the core and the signature goes back to the host", async () => {
    await pendingRequest();
    fakeBridge.respond("sign_view_screen_challenge", "5a".repeat(64));
    relay({ type: "challenge", requestId: RID, challenge: "c0ffee" });
    await flush();
    expect(fakeBridge.callsOf("sign_view_screen_challenge")[0]!.args).toEqual({
      challenge: "c0ffee",
      requestId: RID,
      hostFingerprint: HOST,
    });
    expect(signals()).toEqual([{ to: HOST, type: "authentication", requestId: RID, signature: "5a".repeat(64) }]);
    expect(lastStatus()).toBe(`Device proof sent for request ${RID}.`);
  });

  it("that the core will not sign gets no answer, reports why and ends the wait for that host", async () => {
    await pendingRequest();
    fakeBridge.respond("sign_view_screen_challenge", () => {
      throw "challenge does not name this device";
    });
    relay({ type: "challenge", requestId: RID, challenge: "c0ffee" });
    await flush();
    expect(signals()).toEqual([]);
    expect(lastStatus()).toBe("Signaling request failed: challenge does not name this device");
    expect(view().pendingRequest).toBeNull();
  });

  it("from a stranger that the core will not sign leaves the waiting request alone", async () => {
    await pendingRequest();
    fakeBridge.respond("sign_view_screen_challenge", () => {
      throw "device is not trusted";
    });
    relay({ type: "challenge", requestId: RID, challenge: "c0ffee" }, OTHER_VIEWER);
    await flush();
    expect(view().pendingRequest).toEqual({ requestId: RID, fingerprint: HOST });
  });
});

describe("the host's decision", () => {
  it.each([
    ["before this device proved itself (the host could not take it)", false, REQUEST_REFUSED_TEXT],
    ["by the host's user after the proof", true, HOST_REJECTED_TEXT],
  ])("refused %s clears the request and says so", async (_name, proved, text) => {
    await pendingRequest();
    if (proved) {
      fakeBridge.respond("sign_view_screen_challenge", "5a".repeat(64));
      relay({ type: "challenge", requestId: RID, challenge: "c0ffee" });
      await flush();
    }
    relay({ type: "decision", requestId: RID, approved: false });
    await flush();
    expect(view().pendingRequest).toBeNull();
    expect(view().inFlightTarget).toBe("");
    expect(lastStatus()).toBe(text);
    onlyPreparedAndClosed();
    expect(view().session).toBeNull();
  });

  it("approved starts a viewer session that offers receive-only video, the control and the clipboard channel", async () => {
    const { peer, channel } = await approvedSession();
    expect(view().pendingRequest).toBeNull();
    expect(view().session).toMatchObject({ role: "viewer", requestId: RID, fingerprint: HOST, displayName: "remote host" });
    expect(view().peerLabel).toBe(HOST);
    expect(statusLines).toContain(NEGOTIATING_TEXT);
    expect(lastStatus()).toBe(HOST_APPROVED_TEXT);

    expect(peer.configuration).toEqual({ iceServers: [TURN, STUN] });
    expect(peer.channels).toHaveLength(2);
    expect(channel.label).toBe("corvane-control");
    expect(channel.init).toEqual({ ordered: true });
    expect(peer.channels[1]!.label).toBe("corvane-clipboard");
    expect(peer.channels[1]!.init).toEqual({ ordered: true });
    expect(peer.transceivers).toEqual([{ kind: "video", init: { direction: "recvonly" } }]);
    expect(peer.senders).toEqual([]);
    expect(peer.localDescription).toEqual({ type: "offer", sdp: peer.offerSdp });
    expect(signals()).toEqual([{ to: HOST, type: "offer", requestId: RID, sdp: peer.offerSdp }]);
  });

  it("is awaited with the connection and its offer ready; nothing goes out or is gathered before it", async () => {
    await pendingRequest();
    const peer = rtc.lastPeer();
    expect(peer.transceivers).toEqual([{ kind: "video", init: { direction: "recvonly" } }]);
    expect(peer.localDescription).toBeNull();
    expect(signalsOf("offer")).toEqual([]);
    expect(view().session).toBeNull();

    relay({ type: "decision", requestId: RID, approved: true });
    await flush();
    expect(rtc.peers).toEqual([peer]);
    expect(signals()).toEqual([{ to: HOST, type: "offer", requestId: RID, sdp: peer.offerSdp }]);
  });

  it("approved while this computer hosts a session keeps that session and releases the host's approval", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    await pendingRequest();
    const hosted = screenStream();
    controller.hostShareStarted({
      requestId: RID2,
      fingerprint: OTHER_VIEWER,
      displayName: "Laptop",
      stream: asMediaStream(hosted),
    });
    relay({ type: "decision", requestId: RID, approved: true });
    await flush();

    expect(lastStatus()).toBe(`Signaling request failed: ${ANOTHER_SESSION_TEXT}`);
    expect(notices.status).not.toContain(HOST_APPROVED_TEXT);
    expect(view().session).toMatchObject({ role: "host", requestId: RID2, fingerprint: OTHER_VIEWER });
    expect(view().pendingRequest).toBeNull();
    onlyPreparedAndClosed();
    expect(hosted.tracks[0]!.stopped).toBe(false);
    expect(fakeBridge.callsOf("revoke_authorized_capture")).toEqual([]);
    expect(signalsOf("session-stop")).toEqual([{ to: HOST, type: "session-stop", requestId: RID }]);
  });

  it.each<[string, (peer: FakePeerConnection) => void, string]>([
    ["WebRTC cannot make an offer", (peer) => (peer.failures.createOffer = new Error("no codecs")), "no codecs"],
    ["the offer has no SDP", (peer) => (peer.offerSdp = undefined), NO_OFFER_TEXT],
    [
      "the offer cannot be relayed",
      () =>
        fakeBridge.respond("send_signaling_signal", (args: Record<string, unknown>) => {
          if ((args.message as { type: string }).type === "offer") throw "peer is not connected";
          return null;
        }),
      "peer is not connected",
    ],
  ])("approved, but %s: the session stops and the host is told to release its capture", async (_name, arrange, text) => {
    onNextPeer(arrange);
    await pendingRequest();
    relay({ type: "decision", requestId: RID, approved: true });
    await flush();

    const peer = rtc.lastPeer();
    expect(peer.closed).toBe(true);
    expect(view().session).toBeNull();
    expect(view().peerLabel).toBe("");
    expect(view().pendingRequest).toBeNull();
    expect(lastStatus()).toBe(`Signaling request failed: ${text}`);
    expect(notices.status).not.toContain(HOST_APPROVED_TEXT);
    expect(signalsOf("session-stop")).toEqual([{ to: HOST, type: "session-stop", requestId: RID }]);
  });

  it.each<[string, () => () => void, number]>([
    [
      "while the offer is made",
      () => {
        let release = () => {};
        onNextPeer((peer) => {
          const make = peer.createOffer.bind(peer);
          peer.createOffer = (options) =>
            new Promise<RTCSessionDescriptionInit>((resolve) => (release = () => resolve(make(options))));
        });
        return () => release();
      },
      0,
    ],
    [
      "while the offer is relayed, which then fails",
      () => {
        let fail = () => {};
        const relayed = new Promise((_resolve, reject) => (fail = () => reject("signaling connection failed: closed")));
        fakeBridge.respond("send_signaling_signal", (args: Record<string, unknown>) =>
          (args.message as { type: string }).type === "offer" ? relayed : null,
        );
        return () => fail();
      },
      1,
    ],
  ])("approved, but ended by the user %s: nothing more happens", async (_name, hold, offers) => {
    const release = hold();
    await pendingRequest();
    relay({ type: "decision", requestId: RID, approved: true });
    await flush();
    controller.endSession();
    await flush();
    release();
    await flush();

    expect(signalsOf("offer")).toHaveLength(offers);
    expect(signalsOf("session-stop")).toHaveLength(1);
    expect(notices.status.filter((text) => text.startsWith("Signaling request failed"))).toEqual([]);
    expect(notices.status).not.toContain(HOST_APPROVED_TEXT);
    expect(view().statusLine).toBe("View-only session stopped. Capture and peer connection were closed.");
  });
});

describe("a request the host does not answer", () => {
  const waiting = () => view().pendingRequest !== null || view().inFlightTarget !== "";

  it("is given up after 60 seconds, with a text, and a late approval is declined", async () => {
    await pendingRequest();
    await advance(59_999);
    expect(waiting()).toBe(true);
    await advance(1);
    expect(waiting()).toBe(false);
    expect(lastStatus()).toBe(REQUEST_TIMED_OUT_TEXT);

    relay({ type: "decision", requestId: RID, approved: true });
    await flush();
    expect(view().session).toBeNull();
    onlyPreparedAndClosed();
    expect(signals()).toEqual([{ to: HOST, type: "session-stop", requestId: RID }]);
    // Declined once; a repeated approval is not answered again.
    relay({ type: "decision", requestId: RID, approved: true });
    await flush();
    expect(signals()).toHaveLength(1);
  });

  it("can be cancelled from the panel; a late rejection, or an approval from another device, gets no answer", async () => {
    await pendingRequest();
    render(<Panel />);
    fireEvent.click(screen.getByRole("button", { name: CANCEL_REQUEST_LABEL }));
    expect(waiting()).toBe(false);
    expect(lastStatus()).toBe(REQUEST_CANCELLED_TEXT);
    expect(screen.queryByRole("button", { name: CANCEL_REQUEST_LABEL })).toBeNull();

    relay({ type: "decision", requestId: RID, approved: false });
    relay({ type: "decision", requestId: RID, approved: true }, OTHER_VIEWER);
    await flush();
    expect(signals()).toEqual([]);
    // The cancelled request's timer does not end a newer one early.
    await advance(30_000);
    controller.requestView(HOST);
    await fakeBridge.pending("request_remote_screen").resolve(RID2);
    await advance(59_000);
    expect(view().pendingRequest).toEqual({ requestId: RID2, fingerprint: HOST });
  });

  it("answered in time stops the clock", async () => {
    await pendingRequest();
    relay({ type: "decision", requestId: RID, approved: false });
    await flush();
    const said = notices.status.length;
    await advance(120_000);
    expect(notices.status).toHaveLength(said);
  });
});

describe("the host's answer", () => {
  it("is applied and lets the candidates that waited for it in", async () => {
    const { peer } = await approvedSession();
    relay({ type: "ice-candidate", requestId: RID, candidate: JSON.stringify(CANDIDATE) });
    await flush();
    expect(peer.addedCandidates).toEqual([]);

    relay({ type: "answer", requestId: RID, sdp: "v=0\r\nanswer" });
    await flush();
    expect(peer.remoteDescription).toEqual({ type: "answer", sdp: "v=0\r\nanswer" });
    expect(peer.addedCandidates).toEqual([CANDIDATE]);
  });

  it("to a restart offer also lets in the candidates that arrived during the restart", async () => {
    const { peer } = await runningSession();
    peer.setIceConnectionState("connected");
    peer.setIceConnectionState("disconnected");
    await advance(5_000);
    expect(signalsOf("offer")).toHaveLength(2);

    relay({ type: "ice-candidate", requestId: RID, candidate: JSON.stringify(CANDIDATE) });
    await flush();
    expect(peer.addedCandidates).toEqual([]);
    relay({ type: "answer", requestId: RID, sdp: "v=0\r\nrestart answer" });
    await flush();
    expect(peer.remoteDescription).toEqual({ type: "answer", sdp: "v=0\r\nrestart answer" });
    expect(peer.addedCandidates).toEqual([CANDIDATE]);

    // From now on candidates go straight to the connection again.
    const later = { ...CANDIDATE, candidate: CANDIDATE.candidate.replace("54400", "54401") };
    relay({ type: "ice-candidate", requestId: RID, candidate: JSON.stringify(later) });
    await flush();
    expect(peer.addedCandidates).toEqual([CANDIDATE, later]);
  });
});

describe("ICE recovery", () => {
  it.each<[RTCIceConnectionState, string | null]>([
    ["new", NEGOTIATION_NOT_STARTED_TEXT],
    ["checking", CHECKS_TOO_SLOW_TEXT],
    ["connected", null],
  ])("ten seconds after the offer with ICE %s", async (state, line) => {
    const { peer } = await runningSession();
    const createOffer = vi.spyOn(peer, "createOffer");
    if (state !== "new") peer.setIceConnectionState(state);
    await advance(9_999);
    expect(restarts(createOffer)).toBe(0);
    await advance(1);

    if (line === null) {
      expect(restarts(createOffer)).toBe(0);
      expect(signalsOf("offer")).toHaveLength(1);
      return;
    }
    expect(restarts(createOffer)).toBe(1);
    expect(statusLines.slice(-2)).toEqual([line, recoveringText(1)]);
    expect(signalsOf("offer")).toHaveLength(2);
    expect(signalsOf("offer")[1]).toEqual({ to: HOST, type: "offer", requestId: RID, sdp: peer.offerSdp });
  });

  it("makes three restarts 30 s apart through an outage, then ends the session and tells the host", async () => {
    const { peer, channel } = await runningSession();
    const createOffer = vi.spyOn(peer, "createOffer");
    peer.setIceConnectionState("connected");
    peer.setIceConnectionState("disconnected");

    await advance(5_000);
    expect(restarts(createOffer)).toBe(1);
    expect(view().statusLine).toBe(recoveringText(1));

    // A failed attempt is reported and still counts; the next one follows on time.
    fakeBridge.respond("send_signaling_signal", (args: Record<string, unknown>) => {
      if ((args.message as { type: string }).type === "offer") throw "signaling connection failed: queue full";
      return null;
    });
    await advance(30_000);
    expect(notices.error.at(-1)).toBe("Could not restart the media connection: signaling connection failed: queue full");
    expect(view().session).not.toBeNull();
    fakeBridge.respond("send_signaling_signal", null);

    await advance(30_000);
    expect(restarts(createOffer)).toBe(3);
    expect(view().statusLine).toBe(recoveringText(3));
    expect(signalsOf("session-stop")).toEqual([]);

    await advance(30_000);
    expect(restarts(createOffer)).toBe(3);
    expect(signalsOf("session-stop")).toEqual([{ to: HOST, type: "session-stop", requestId: RID }]);
    expect(channel.sentMessages()).toContainEqual({ type: "session-stop", requestId: RID });
    expect(peer.closed).toBe(true);
    expect(view().session).toBeNull();
    expect(view().statusLine).toBe(RECOVERY_FAILED_TEXT);

    // Nothing of the ended session keeps running.
    await advance(120_000);
    expect(restarts(createOffer)).toBe(3);
  });

  it("starts counting again once the connection came back", async () => {
    const { peer } = await runningSession();
    peer.setIceConnectionState("connected");
    peer.setIceConnectionState("disconnected");
    await advance(5_000 + 30_000);
    expect(view().statusLine).toBe(recoveringText(2));

    peer.setIceConnectionState("connected");
    peer.setIceConnectionState("failed");
    await advance(5_000);
    expect(view().statusLine).toBe(recoveringText(1));
  });

  it("stops restarting when the user ends the session", async () => {
    const { peer } = await runningSession();
    const createOffer = vi.spyOn(peer, "createOffer");
    peer.setIceConnectionState("connected");
    peer.setIceConnectionState("disconnected");
    await advance(5_000);
    controller.endSession();
    await flush();
    await advance(120_000);
    expect(restarts(createOffer)).toBe(1);
    expect(signalsOf("session-stop")).toHaveLength(1);
  });
});

// --- the stage ---------------------------------------------------------------

function Panel() {
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return (
    <SessionPanel
      view={snapshot}
      turnConfigured
      onEndSession={controller.endSession}
      onCancelRequest={controller.cancelRequest}
      onToggleRemoteInput={() => {}}
      onShareAnotherScreen={() => {}}
      renderViewerStage={(v) => controller.viewer.renderStage(v)}
    />
  );
}

/** The stage of a running session, its video showing a 1600 × 900 picture in an 800 × 450 box. */
async function stage() {
  const started = await runningSession();
  render(<Panel />);
  const track = new FakeMediaStreamTrack("video");
  act(() => started.peer.receiveTrack(track, [new FakeMediaStream([track])]));
  const video = screen.getByLabelText("Remote approved screen") as HTMLVideoElement;
  Object.defineProperty(video, "videoWidth", { value: 1600, configurable: true });
  Object.defineProperty(video, "videoHeight", { value: 900, configurable: true });
  video.getBoundingClientRect = () => ({ left: 0, top: 0, width: 800, height: 450 }) as DOMRect;
  video.setPointerCapture = vi.fn();
  return { ...started, video };
}

const inputState = (channel: FakeDataChannel, enabled: boolean) =>
  act(() => channel.receive(JSON.stringify({ requestId: RID, type: "input-state", enabled })));

describe("the remote video", () => {
  it("shows the host's stream, waits for its first frame and reports a failed start", async () => {
    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValueOnce(new DOMException("autoplay refused", "NotAllowedError"));
    const { video } = await stage();
    await flush();
    expect(video.srcObject).toBe(view().remoteStream);
    expect(screen.getByText("Could not start remote video playback: autoplay refused")).toBeInTheDocument();

    fireEvent.loadedData(video);
    expect(view().remoteVideoHasData).toBe(true);
    expect(screen.queryByText("Connecting to the host's screen…")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Zoom in" }));
    expect(view().zoom).toBe(1.25);
    expect(screen.getByText("125%")).toBeInTheDocument();
  });

  it("says that no frame arrived yet while the stream is silent", async () => {
    await stage();
    await flush();
    expect(screen.getByText("Connecting to the host's screen…")).toBeInTheDocument();
    expect(screen.getByText(NO_FRAMES_TEXT)).toBeInTheDocument();
  });
});

describe("input from the viewer", () => {
  it("goes over the control channel only while the host allows it", async () => {
    const { channel, video } = await stage();
    fireEvent.pointerDown(video, { clientX: 400, clientY: 225, button: 0 });
    fireEvent.wheel(video, { clientX: 400, clientY: 225, deltaY: 3, deltaMode: 1 });
    expect(channel.sent).toEqual([]);

    inputState(channel, true);
    fireEvent.pointerDown(video, { clientX: 400, clientY: 225, button: 0, pointerId: 3 });
    video.dispatchEvent(new MouseEvent("pointerrawupdate", { clientX: 800, clientY: 450 }));
    fireEvent.wheel(video, { clientX: 200, clientY: 0, deltaY: 1, deltaMode: 2 });
    fireEvent.keyDown(video, { code: "KeyQ" });
    // The host reads the members in this order.
    expect(channel.sent[1]).toBe(
      `{"requestId":"${RID}","type":"input","input":{"type":"pointer","action":"down","x":0.5,"y":0.5,"button":0}}`,
    );
    expect(channel.sentMessages().map((message) => (message as { input: unknown }).input)).toEqual([
      // The first press brings the host's lock keys in line with this keyboard's.
      { type: "lock-state", caps_lock: false, num_lock: false },
      { type: "pointer", action: "down", x: 0.5, y: 0.5, button: 0 },
      { type: "pointer", action: "move", x: 1, y: 1 },
      { type: "scroll", x: 0.25, y: 0, delta_y: -1200 },
      { type: "key", code: "KeyQ", pressed: true },
    ]);

    // A channel that does not keep up drops input, without a word.
    channel.bufferedAmount = 32_768;
    fireEvent.keyDown(video, { code: "KeyW" });
    expect(channel.sent).toHaveLength(5);
    expect(notices.error.filter((text) => text !== "")).toEqual([]);
  });

  it("releases the buttons and keys still held when the host turns input off, before sending stops", async () => {
    const { channel, video } = await stage();
    inputState(channel, true);
    fireEvent.pointerDown(video, { clientX: 400, clientY: 225, button: 0 });
    fireEvent.keyDown(video, { code: "ControlLeft" });
    fireEvent.keyDown(video, { code: "KeyC" });
    fireEvent.keyDown(video, { code: "KeyC", repeat: true });
    channel.sent.length = 0;

    inputState(channel, false);
    fireEvent.keyDown(video, { code: "KeyV" });
    fireEvent.keyUp(video, { code: "KeyC" });
    act(() => video.blur());
    expect(channel.sentMessages()).toEqual([
      { requestId: RID, type: "input", input: { type: "pointer", action: "up", x: 0.5, y: 0.5, button: 0 } },
      { requestId: RID, type: "input", input: { type: "key", code: "ControlLeft", pressed: false } },
      { requestId: RID, type: "input", input: { type: "key", code: "KeyC", pressed: false } },
    ]);
    expect(view().remoteInputEnabled).toBe(false);
  });

  it("releases the held keys when the video loses focus, and forgets them when the session ends", async () => {
    const { channel, video } = await stage();
    inputState(channel, true);
    fireEvent.pointerDown(video, { clientX: 400, clientY: 225, button: 0 });
    fireEvent.keyDown(video, { code: "ShiftLeft" });
    // The press gave the focus to the picture's typing field.
    act(() => (document.activeElement as HTMLElement).blur());
    expect(channel.sentMessages().slice(-1)).toEqual([
      { requestId: RID, type: "input", input: { type: "key", code: "ShiftLeft", pressed: false } },
    ]);

    act(() => video.focus());
    fireEvent.keyDown(video, { code: "AltLeft" });
    const sentBefore = channel.sent.length;
    relay({ type: "session-stop", requestId: RID });
    await flush();
    expect(view().session).toBeNull();
    expect(channel.sent).toHaveLength(sentBefore);
  });
});

describe("the host's monitors", () => {
  const LEFT = { name: "LEFT", width: 1920, height: 1080 };
  const RIGHT = { name: "RIGHT", width: 1280, height: 1024 };
  const displays = (channel: FakeDataChannel, fields: Record<string, unknown>) =>
    act(() => channel.receive(JSON.stringify({ requestId: RID, type: "displays", ...fields })));

  it("says which monitor is shown and asks the host for another one", async () => {
    const { channel } = await stage();
    displays(channel, { displays: [LEFT, RIGHT], shown: 0 });
    expect(screen.getByText("Showing LEFT (1920 × 1080).")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: `${ASK_FOR_DISPLAY_LABEL}: LEFT` })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: `${ASK_FOR_DISPLAY_LABEL}: RIGHT` }));
    expect(channel.sentMessages().at(-1)).toEqual({ requestId: RID, type: "display-request", display: 1 });
    expect(notices.status.at(-1)).toBe(askedForDisplayText(RIGHT));

    displays(channel, { displays: [LEFT, RIGHT], shown: null });
    expect(screen.getByText(SHOWING_NO_MONITOR_TEXT)).toBeInTheDocument();
  });

  it.each<[string, Record<string, unknown>]>([
    ["no list", { shown: null }],
    ["more than 16 monitors", { displays: Array.from({ length: 17 }, () => LEFT), shown: 0 }],
    ["a nameless monitor", { displays: [{ ...LEFT, name: "" }], shown: 0 }],
    ["a name of 65 characters", { displays: [{ ...LEFT, name: "x".repeat(65) }], shown: 0 }],
    ["a monitor 0 pixels wide", { displays: [{ ...LEFT, width: 0 }], shown: 0 }],
    ["a fractional height", { displays: [{ ...LEFT, height: 1080.5 }], shown: 0 }],
    ["a shown index past the list", { displays: [LEFT], shown: 1 }],
    ["no shown member", { displays: [LEFT] }],
  ])("drops a list with %s", async (_name, fields) => {
    const { channel } = await stage();
    displays(channel, fields);
    expect(view().hostDisplays).toBeNull();
    expect(screen.queryByRole("group", { name: "Host monitors" })).toBeNull();
  });

  it("maps a click through the size of the picture the host shares now", async () => {
    const { channel, video } = await stage();
    inputState(channel, true);
    // The host switched to a 1280 × 1024 monitor: pillarboxed in the 800 × 450 box.
    Object.defineProperty(video, "videoWidth", { value: 1280 });
    Object.defineProperty(video, "videoHeight", { value: 1024 });
    const pictureWidth = 1280 * (450 / 1024);
    fireEvent.pointerDown(video, { clientX: (800 - pictureWidth) / 2, clientY: 450, button: 0 });
    expect(channel.sentMessages().at(-1)).toMatchObject({ input: { type: "pointer", action: "down", x: 0, y: 1 } });
  });
});
