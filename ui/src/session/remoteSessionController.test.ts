import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rememberDeviceNames } from "../shared/deviceNames";
import { advance, fakeBridge, flush } from "../test/fakeBridge";
import { asMediaStream, FakeMediaStreamTrack, screenStream, type FakeMediaStream } from "../test/fakeMedia";
import { CANDIDATE, HOST, RID, RID2, STUN, TURN, VIEWER } from "../test/fixtures";
import { recordingContext, sentSignals, sentSignalsOf } from "../test/sessionHarness";
import {
  FakeDataChannel,
  FakePeerConnection,
  FakeRtpSender,
  VIEWER_OFFER_SDP,
  fakeWebRtc,
  type FakeWebRtc,
} from "../test/fakeWebRtc";
import { HOST_INTERRUPTED_TEXT, HOST_RECOVERY_TIMED_OUT_TEXT } from "./iceRecovery";
import { INPUT_GRANTED_TEXT, INPUT_NEEDS_MONITOR_TEXT, INPUT_REVOKED_TEXT } from "./host/remoteInput";
import type { RemoteAccessContext } from "./remoteAccessContext";
import { createRemoteSession, type RemoteSession } from "./remoteSession";
import {
  ANOTHER_SESSION_ACTIVE_TEXT,
  REQUEST_LOST_DISCONNECTED_TEXT,
  REQUEST_LOST_REPLACED_TEXT,
  RemoteSessionController,
  TRUST_REMOVED_REQUEST_TEXT,
} from "./remoteSessionController";
import { PEER_ENDED_TEXT, SESSION_STOPPED_TEXT } from "./stopSession";
import { UNVERIFIED_DESCRIPTION_TEXT, UNVERIFIED_DESCRIPTION_TYPE } from "../signaling/signalRouting";
import { createInactiveViewerFlow, type ViewerFlow } from "./viewer/viewerFlow";
import { HOST_PREVIEW_FRAME_RATE, HOST_PREVIEW_MAX_WIDTH } from "./webrtc";

const OTHER = "ef".repeat(32);

let rtc: FakeWebRtc;
let notices: { status: string[]; error: string[] };
let context: RemoteAccessContext;
let controller: RemoteSessionController;

function makeController(viewerFlow?: Partial<ViewerFlow>) {
  return new RemoteSessionController({
    invoke: fakeBridge.module.invoke,
    webrtc: rtc.api,
    context: () => context,
    viewerFlow: viewerFlow ? (runtime) => ({ ...createInactiveViewerFlow(runtime), ...viewerFlow }) : undefined,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  fakeBridge.respond("send_signaling_signal", null);
  rtc = fakeWebRtc();
  ({ context, notices } = recordingContext(HOST));
  controller = makeController();
});
afterEach(() => {
  controller.dispose();
  vi.useRealTimers();
});

// --- helpers ----------------------------------------------------------------

const view = () => controller.getSnapshot();
const lastStatus = () => notices.status.at(-1);

const signals = sentSignals;
const signalsOf = sentSignalsOf;

function relay(message: Record<string, unknown>, from = VIEWER): void {
  controller.onSignalingMessage({ type: "relay", fromFingerprint: from, message });
}

/** ScreenRequestDialog handed over an approved capture. */
function share(
  settings?: ConstructorParameters<typeof FakeMediaStreamTrack>[1],
  requestId = RID,
  displayName = "Studio PC",
): FakeMediaStream {
  const stream = screenStream(settings);
  controller.hostShareStarted({ requestId, fingerprint: VIEWER, displayName, stream: asMediaStream(stream) });
  return stream;
}

const offer = (fields: Record<string, unknown> = {}) => relay({ type: "offer", requestId: RID, sdp: VIEWER_OFFER_SDP, ...fields });

async function answeredHost(settings?: ConstructorParameters<typeof FakeMediaStreamTrack>[1]) {
  const stream = share(settings);
  offer();
  await flush();
  return { stream, peer: rtc.lastPeer() };
}

interface ConnectedHost {
  stream: FakeMediaStream;
  peer: FakePeerConnection;
  channel: FakeDataChannel;
}

async function connectedHost(settings?: ConstructorParameters<typeof FakeMediaStreamTrack>[1]): Promise<ConnectedHost> {
  const { stream, peer } = await answeredHost(settings);
  const channel = new FakeDataChannel("corvane-control");
  peer.announceChannel(channel);
  channel.open();
  peer.setIceConnectionState("connected");
  peer.setConnectionState("connected");
  return { stream, peer, channel };
}

const controlMessages = (channel: FakeDataChannel) => channel.sentMessages();
/** The input states among them (the channel also carries the clipboard's state). */
const inputStates = (channel: FakeDataChannel) =>
  controlMessages(channel).filter((message) => (message as { type: string }).type === "input-state");

function viewerSession(): RemoteSession {
  const session = createRemoteSession({
    requestId: RID,
    fingerprint: HOST,
    displayName: "remote host",
    role: "viewer",
    iceServers: context.iceServers,
  });
  controller.beginSession(session, HOST, "Host approved. Negotiating a view-only video connection…");
  return session;
}

// --- tests ------------------------------------------------------------------

describe("starting the host session", () => {
  it("shows the session and waits for the viewer, with the panel's ICE servers copied", async () => {
    const stream = share();
    expect(view().session).toMatchObject({ role: "host", requestId: RID, fingerprint: VIEWER, displayName: "Studio PC" });
    expect(view().peerLabel).toBe("Studio PC");
    // The panel shows a copy of the capture at the preview's low rate.
    const [copy] = (view().localStream as unknown as FakeMediaStream).getTracks();
    expect(stream.tracks[0]!.clones).toEqual([copy]);
    expect(copy!.constraints).toEqual({
      frameRate: { max: HOST_PREVIEW_FRAME_RATE },
      width: { max: HOST_PREVIEW_MAX_WIDTH },
    });
    expect(view().statusLine).toBe("Screen selected. Waiting for Studio PC to connect.");

    context.iceServers = [STUN];
    offer();
    await flush();
    expect(rtc.lastPeer().configuration).toEqual({ iceServers: [TURN, STUN] });
  });

  it("stops a second capture while a session runs, and releases it in the core and with its viewer", () => {
    share();
    const second = share(undefined, RID2, "Laptop");
    expect(second.tracks.every((track) => track.stopped)).toBe(true);
    expect(notices.error).toEqual([ANOTHER_SESSION_ACTIVE_TEXT]);
    expect(view().peerLabel).toBe("Studio PC");
    expect(fakeBridge.callsOf("revoke_authorized_capture").map((call) => call.args)).toEqual([{ requestId: RID2 }]);
    expect(signalsOf("session-stop")).toEqual([{ to: VIEWER, type: "session-stop", requestId: RID2 }]);
  });
});

describe("ending a session", () => {
  type Trigger = (host: ConnectedHost) => unknown;
  const failingCandidateSignal = (args: Record<string, unknown>) => {
    if ((args.message as { type: string }).type === "ice-candidate") throw "signaling connection failed: channel closed";
    return null;
  };

  it.each<[string, Trigger, boolean, boolean, string]>([
    ["Stop sharing", () => controller.endSession(), true, true, SESSION_STOPPED_TEXT],
    ["the capture track ended", ({ stream }) => stream.tracks[0]!.end(), true, true, SESSION_STOPPED_TEXT],
    ["the connection closed", ({ peer }) => peer.setConnectionState("closed"), true, true, SESSION_STOPPED_TEXT],
    ["a relayed message failed", () => relay({ type: "ice-candidate", requestId: RID, candidate: "{" }), true, true, SESSION_STOPPED_TEXT],
    [
      "the 95 s recovery wait expired",
      async ({ peer }) => {
        peer.setIceConnectionState("disconnected");
        await advance(95_000);
      },
      true,
      true,
      SESSION_STOPPED_TEXT,
    ],
    ["the peer's relayed session-stop", () => relay({ type: "session-stop", requestId: RID }), false, true, PEER_ENDED_TEXT],
    [
      "the peer's session-stop on the channel",
      ({ channel }) => channel.receive(JSON.stringify({ type: "session-stop", requestId: RID })),
      false,
      true,
      PEER_ENDED_TEXT,
    ],
    [
      "a local candidate could not be sent",
      ({ peer }) => {
        fakeBridge.respond("send_signaling_signal", failingCandidateSignal);
        peer.gather(CANDIDATE);
      },
      false,
      true,
      SESSION_STOPPED_TEXT,
    ],
    ["signaling was lost", () => controller.onSignalingLost("disconnected"), false, true, SESSION_STOPPED_TEXT],
    ["the panel went away", () => controller.onRemoved(), false, true, SESSION_STOPPED_TEXT],
    ["the peer's trust was removed", () => controller.onTrustRevoked(VIEWER.toUpperCase()), false, false, SESSION_STOPPED_TEXT],
  ])("after %s: peer told %s, capture revoked %s", async (_name, trigger, notifies, revokes, line) => {
    fakeBridge.respond("revoke_authorized_capture", null);
    const host = await connectedHost();
    await trigger(host);
    await flush();

    const stopMessage = { type: "session-stop", requestId: RID };
    expect(controlMessages(host.channel).filter((m) => (m as { type: string }).type === "session-stop")).toEqual(
      notifies ? [stopMessage] : [],
    );
    expect(signalsOf("session-stop")).toEqual(notifies ? [{ to: VIEWER, ...stopMessage }] : []);
    expect(fakeBridge.callsOf("revoke_authorized_capture").map((call) => call.args)).toEqual(
      revokes ? [{ requestId: RID }] : [],
    );
    expect(fakeBridge.commands()).not.toContain("revoke_remote_input");
    expect(host.peer.closed).toBe(true);
    expect(host.stream.tracks[0]!.stopped).toBe(true);
    expect(view()).toMatchObject({ session: null, peerLabel: "", localStream: null, statusLine: line });
  });

  it("tells the core, then the peer, and closes the connection last, reporting each failure and going on", async () => {
    const { peer, channel } = await connectedHost();
    controller.endSession();
    await flush();
    expect(controlMessages(channel)).toContainEqual({ type: "session-stop", requestId: RID });
    expect(view().session).toBeNull();
    expect(signalsOf("session-stop")).toEqual([]);
    expect(peer.closed).toBe(false);

    fakeBridge.respond("send_signaling_signal", () => {
      throw "signaling connection failed: not connected";
    });
    await fakeBridge.pending("revoke_authorized_capture").reject("there is no approved capture");
    expect(notices.error).toEqual([
      "Could not revoke native screen authorization: there is no approved capture",
      "Session stopped locally, but peer notification failed: signaling connection failed: not connected",
    ]);
    expect(peer.closed).toBe(true);
    expect(view().statusLine).toBe(SESSION_STOPPED_TEXT);
  });

  it("does nothing without a session", async () => {
    controller.endSession();
    controller.onSignalingLost("error");
    await flush();
    expect(fakeBridge.calls).toEqual([]);
    expect(view().statusLine).toBe("");
    expect(notices).toEqual({ status: [], error: [] });
  });

  it("stops once when the peer's stop arrives both on the channel and through the relay", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    const { channel } = await connectedHost();
    channel.receive(JSON.stringify({ type: "session-stop", requestId: RID }));
    relay({ type: "session-stop", requestId: RID });
    await flush();
    expect(fakeBridge.callsOf("revoke_authorized_capture")).toHaveLength(1);
    expect(view().statusLine).toBe(PEER_ENDED_TEXT);
  });

  it("leaves a session that started while the previous one was being stopped on screen", async () => {
    await connectedHost();
    controller.endSession();
    share(undefined, RID2, "Laptop");
    await fakeBridge.pending("revoke_authorized_capture").resolve(null);
    expect(view().session?.requestId).toBe(RID2);
    expect(view().peerLabel).toBe("Laptop");
    expect(view().statusLine).toBe("Screen selected. Waiting for Laptop to connect.");
  });
});

describe("relayed signals", () => {
  const challengeOffer = (requestId: string) => ({
    requestId,
    hostFingerprint: HOST,
    fingerprint: VIEWER,
    permission: "view-screen",
    signedMessage: "5a".repeat(159),
    expiresInSeconds: 30,
  });

  it("answer an access request with the core's challenge", async () => {
    fakeBridge.respond("begin_screen_request_authentication", challengeOffer(RID));
    relay({ type: "access-request", requestId: RID });
    await flush();
    expect(fakeBridge.callsOf("begin_screen_request_authentication")[0]!.args).toEqual({ fingerprint: VIEWER, requestId: RID });
    expect(signals()).toEqual([{ to: VIEWER, type: "challenge", requestId: RID, challenge: "5a".repeat(159) }]);
    expect(lastStatus()).toBe(`Verified challenge sent to ${VIEWER}.`);
  });

  it("name the requester in the challenge notice when it is on the trusted list", async () => {
    rememberDeviceNames([{ fingerprint: VIEWER.toUpperCase(), displayName: "Office PC" }]);
    fakeBridge.respond("begin_screen_request_authentication", challengeOffer(RID));
    relay({ type: "access-request", requestId: RID });
    await flush();
    rememberDeviceNames([]);
    expect(lastStatus()).toBe("Verified challenge sent to \u2068Office PC\u2069.");
  });

  it("refuse a challenge made for another request, and tell the viewer", async () => {
    fakeBridge.respond("begin_screen_request_authentication", challengeOffer(RID2));
    relay({ type: "access-request", requestId: RID }, OTHER);
    await flush();
    expect(lastStatus()).toBe("Signaling request failed: Host challenge did not match the incoming request.");
    expect(signals()).toEqual([{ to: OTHER, type: "decision", requestId: RID, approved: false }]);
  });

  /** This host challenges VIEWER's request RID. */
  const challengeViewer = async () => {
    fakeBridge.respond("begin_screen_request_authentication", challengeOffer(RID));
    relay({ type: "access-request", requestId: RID });
    await flush();
    fakeBridge.calls.length = 0;
  };

  it("pass the viewer's signature to the core", async () => {
    await challengeViewer();
    fakeBridge.respond("authenticate_screen_request", { requestId: RID, displayName: "Studio PC", fingerprint: VIEWER, permission: "view-screen" });
    relay({ type: "authentication", requestId: RID, signature: "9f".repeat(64) });
    await flush();
    expect(fakeBridge.callsOf("authenticate_screen_request")[0]!.args).toEqual({
      fingerprint: VIEWER,
      requestId: RID,
      signature: "9f".repeat(64),
    });
    expect(lastStatus()).toBe("Authenticated request is waiting for host approval.");
  });

  it("report a refused signature and refuse the request to its viewer", async () => {
    await challengeViewer();
    fakeBridge.respond("authenticate_screen_request", () => {
      throw "device authentication signature is invalid";
    });
    relay({ type: "authentication", requestId: RID, signature: "00" });
    await flush();
    expect(lastStatus()).toBe("Signaling request failed: device authentication signature is invalid");
    expect(signals()).toContainEqual({ to: VIEWER, type: "decision", requestId: RID, approved: false });
  });

  it("pass on only the challenged viewer's proof for the challenged request, once", async () => {
    fakeBridge.respond("authenticate_screen_request", { requestId: RID, displayName: "Studio PC", fingerprint: VIEWER, permission: "view-screen" });
    // Before any challenge, from another device, for another request: the
    // challenge stays for the viewer it was made for.
    relay({ type: "authentication", requestId: RID, signature: "9f".repeat(64) });
    await flush();
    await challengeViewer();
    relay({ type: "authentication", requestId: RID, signature: "9f".repeat(64) }, OTHER);
    relay({ type: "authentication", requestId: RID2, signature: "9f".repeat(64) });
    await flush();
    expect(fakeBridge.callsOf("authenticate_screen_request")).toEqual([]);

    relay({ type: "authentication", requestId: RID, signature: "9f".repeat(64) });
    relay({ type: "authentication", requestId: RID, signature: "9f".repeat(64) });
    await flush();
    expect(fakeBridge.callsOf("authenticate_screen_request")).toHaveLength(1);
  });

  it("for another request or from another device are ignored without a word", async () => {
    share();
    for (const [message, from] of [
      [{ type: "offer", requestId: RID2, sdp: VIEWER_OFFER_SDP }, VIEWER],
      [{ type: "offer", requestId: RID, sdp: VIEWER_OFFER_SDP }, OTHER],
      [{ type: "ice-candidate", requestId: RID2, candidate: "{" }, VIEWER],
      [{ type: "session-stop", requestId: RID }, OTHER],
      [{ type: "answer", requestId: RID, sdp: "v=0" }, VIEWER],
    ] as const) {
      relay(message, from);
    }
    await flush();
    expect(rtc.peers).toHaveLength(0);
    expect(fakeBridge.calls).toEqual([]);
    expect(notices).toEqual({ status: [], error: [] });
    expect(view().peerLabel).toBe("Studio PC");
  });

  it("from the session's peer match whatever the letter case of its fingerprint", async () => {
    share();
    relay({ type: "offer", requestId: RID, sdp: VIEWER_OFFER_SDP }, VIEWER.toUpperCase());
    await flush();
    expect(signalsOf("answer")).toHaveLength(1);
  });

  it("that are not relays, or pairing messages, are left alone", async () => {
    share();
    for (const payload of [
      { type: "pairing-request", requestId: RID },
      { type: "relay", message: { type: "session-stop", requestId: RID } },
      { type: "relay", fromFingerprint: VIEWER, message: { type: "pairing-decision", requestId: RID } },
      null,
    ]) {
      controller.onSignalingMessage(payload);
    }
    await flush();
    expect(fakeBridge.calls).toEqual([]);
    expect(view().session).not.toBeNull();
  });

  it("go to the viewer's flow only when they belong to the request or session it has", async () => {
    const flow = {
      onChallenge: vi.fn(async () => {}),
      onDecision: vi.fn(async () => {}),
      onAnswer: vi.fn(async () => {}),
    };
    controller = makeController(flow);
    const challenge = { type: "challenge", requestId: RID, challenge: "aa" };
    relay(challenge, HOST);
    expect(flow.onChallenge).toHaveBeenCalledWith(HOST, challenge);

    const decision = { type: "decision", requestId: RID, approved: true };
    relay(decision, HOST);
    controller.setPendingRequest({ requestId: RID, fingerprint: HOST });
    relay({ ...decision, requestId: RID2 }, HOST);
    relay(decision, OTHER);
    relay(decision, HOST.toUpperCase());
    expect(flow.onDecision.mock.calls).toEqual([[HOST.toUpperCase(), decision]]);

    const answer = { type: "answer", requestId: RID, sdp: "v=0" };
    relay(answer, HOST);
    const session = viewerSession();
    relay({ ...answer, requestId: RID2 }, HOST);
    relay(answer, HOST);
    expect(flow.onAnswer.mock.calls).toEqual([[session, answer]]);
  });

  it("whose viewer handling fails take the failure path", async () => {
    controller = makeController({
      onChallenge: async () => {
        throw "challenge does not belong to a request of this device";
      },
    });
    relay({ type: "challenge", requestId: RID, challenge: "aa" }, HOST);
    await flush();
    expect(lastStatus()).toBe("Signaling request failed: challenge does not belong to a request of this device");
  });
});

describe("a relayed message that fails while a session runs", () => {
  const refusal = (to: string, requestId: string) => ({ to, type: "decision", requestId, approved: false });
  const fail = (text: string) => () => {
    throw text;
  };

  it.each<[string, Record<string, unknown>, string, Record<string, unknown>, Record<string, unknown>[]]>([
    [
      "a second trusted device asks while this host is busy",
      { type: "access-request", requestId: RID2 },
      OTHER,
      { begin_screen_request_authentication: fail("busy") },
      [refusal(OTHER, RID2)],
    ],
    [
      "a removed or never-paired device asks (the core relays nothing to it)",
      { type: "access-request", requestId: RID2 },
      OTHER,
      {
        begin_screen_request_authentication: fail("device is not trusted"),
        send_signaling_signal: fail("device is not trusted"),
      },
      [refusal(OTHER, RID2)],
    ],
    [
      "another device asks with the session's own request identifier",
      { type: "access-request", requestId: RID },
      OTHER,
      { begin_screen_request_authentication: fail("busy") },
      [refusal(OTHER, RID)],
    ],
    [
      "a stranger sends a proof for a request this host never issued (dropped before the core)",
      { type: "authentication", requestId: RID2, signature: "00" },
      OTHER,
      { authenticate_screen_request: fail("no screen request is awaiting authentication") },
      [],
    ],
    [
      "the session's own viewer asks again for a new request",
      { type: "access-request", requestId: RID2 },
      VIEWER,
      { begin_screen_request_authentication: fail("busy") },
      [refusal(VIEWER, RID2)],
    ],
    [
      "a request carries no usable identifier",
      { type: "access-request", requestId: "not-a-request" },
      OTHER,
      { begin_screen_request_authentication: fail("request identifier must be exactly 32 hexadecimal characters") },
      [],
    ],
    [
      "a stranger sends a challenge this viewer never asked for",
      { type: "challenge", requestId: RID2, challenge: "aa" },
      OTHER,
      {},
      [],
    ],
  ])("%s: the session goes on untouched", async (_name, message, from, responders, sent) => {
    fakeBridge.respond("revoke_authorized_capture", null);
    controller = makeController({
      onChallenge: async () => {
        throw "challenge does not belong to a request of this device";
      },
    });
    const { peer, channel } = await connectedHost();
    channel.sent.length = 0;
    const before = view();
    const noticesBefore = { status: [...notices.status], error: [...notices.error] };
    fakeBridge.calls.length = 0;
    for (const [cmd, responder] of Object.entries(responders)) fakeBridge.respond(cmd, responder);

    relay(message, from);
    await flush();

    expect(view()).toBe(before);
    expect(notices).toEqual(noticesBefore);
    expect(peer.closed).toBe(false);
    expect(controlMessages(channel)).toEqual([]);
    expect(fakeBridge.callsOf("revoke_authorized_capture")).toEqual([]);
    expect(signals()).toEqual(sent);
  });

  it("of the session itself still ends it, telling the peer", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    await connectedHost();
    relay({ type: "ice-candidate", requestId: RID, candidate: "{not json" }, VIEWER.toUpperCase());
    await flush();
    expect(lastStatus()).toMatch(/^Signaling request failed: /);
    expect(view().session).toBeNull();
    expect(signalsOf("session-stop")).toEqual([{ to: VIEWER, type: "session-stop", requestId: RID }]);
  });

  it("an offer or answer the core could not verify ends only its own session, telling the peer", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    const { peer } = await connectedHost();
    const unverified = (from: string, requestId: string) =>
      controller.onSignalingMessage({ type: UNVERIFIED_DESCRIPTION_TYPE, fromFingerprint: from, requestId, signal: "offer" });

    unverified(OTHER, RID);
    unverified(VIEWER, RID2);
    await flush();
    expect(peer.closed).toBe(false);
    expect(notices.error).toEqual([]);

    unverified(VIEWER.toUpperCase(), RID);
    await flush();
    expect(view().session).toBeNull();
    expect(peer.closed).toBe(true);
    expect(notices.error).toEqual([UNVERIFIED_DESCRIPTION_TEXT]);
    expect(view().statusLine).toBe(UNVERIFIED_DESCRIPTION_TEXT);
    expect(signalsOf("session-stop")).toEqual([{ to: VIEWER, type: "session-stop", requestId: RID }]);
  });

  it("refusals are bounded: each request once, a few per window", async () => {
    fakeBridge.respond("begin_screen_request_authentication", fail("busy"));
    const flood = (count: number, offset: number) => {
      for (let n = 0; n < count; n++) {
        relay({ type: "access-request", requestId: (offset + n).toString(16).padStart(32, "0") }, OTHER);
      }
    };
    relay({ type: "access-request", requestId: RID2 }, OTHER);
    relay({ type: "access-request", requestId: RID2 }, OTHER);
    flood(20, 100);
    await flush();
    expect(signalsOf("decision")).toHaveLength(5);
    expect(signalsOf("decision").filter((signal) => signal.requestId === RID2)).toHaveLength(1);

    rtc.clock.now += 9_999;
    flood(3, 200);
    await flush();
    expect(signalsOf("decision")).toHaveLength(5);

    rtc.clock.now += 1;
    flood(3, 300);
    await flush();
    expect(signalsOf("decision")).toHaveLength(8);
  });
});

describe("service errors", () => {
  it("cancel a waiting request and never end the session", async () => {
    await connectedHost();
    controller.setPendingRequest({ requestId: RID2, fingerprint: OTHER });
    controller.onSignalingMessage({ type: "error", code: "rate-limited" });
    expect(view().pendingRequest).toBeNull();
    expect(lastStatus()).toBe("Too many signaling requests were sent. Wait a moment, then try again.");
    expect(view().session).not.toBeNull();
    expect(fakeBridge.commands()).not.toContain("revoke_authorized_capture");
  });

  it("count a request whose call has not returned as waiting", () => {
    controller.setInFlightTarget(OTHER);
    controller.onSignalingMessage({ type: "error", code: "peer-unavailable" });
    expect(view().inFlightTarget).toBe("");
    expect(lastStatus()).toMatch(/^The request did not reach the other computer/);
    expect(notices.error).toEqual([]);
  });

  it("without a waiting request are errors", () => {
    controller.onSignalingMessage({ type: "error", code: "invalid-message" });
    expect(notices.error).toEqual(["The signaling service rejected a message: invalid-message."]);
  });
});

describe("a lost connection and a removed trust", () => {
  it.each([
    ["replaced", REQUEST_LOST_REPLACED_TEXT],
    ["disconnected", REQUEST_LOST_DISCONNECTED_TEXT],
    ["error", REQUEST_LOST_DISCONNECTED_TEXT],
  ] as const)("cancel a waiting request when signaling is %s", (status, text) => {
    controller.setPendingRequest({ requestId: RID, fingerprint: HOST });
    controller.onSignalingLost(status);
    expect(view().pendingRequest).toBeNull();
    expect(notices.status).toEqual([text]);
  });

  it("a removed trust cancels the pending request to that device but leaves an in-flight one", () => {
    controller.setPendingRequest({ requestId: RID, fingerprint: HOST });
    controller.setInFlightTarget(OTHER);
    controller.onTrustRevoked(OTHER.toUpperCase());
    expect(view().pendingRequest).not.toBeNull();
    controller.onTrustRevoked(HOST.toUpperCase());
    expect(view().pendingRequest).toBeNull();
    expect(view().inFlightTarget).toBe(OTHER);
    expect(notices.status).toEqual([TRUST_REMOVED_REQUEST_TEXT]);
  });

  it("a removed trust of another device leaves the session alone", async () => {
    await connectedHost();
    controller.onTrustRevoked(OTHER);
    expect(view().session).not.toBeNull();
  });
});

describe("ICE candidates", () => {
  const candidateSignal = (candidate: unknown) => relay({ type: "ice-candidate", requestId: RID, candidate: JSON.stringify(candidate) });

  it("that arrive before the offer are queued and added in order once it is applied", async () => {
    share();
    const second = { ...CANDIDATE, candidate: CANDIDATE.candidate.replace("192.0.2.10", "192.0.2.11") };
    candidateSignal(CANDIDATE);
    candidateSignal(second);
    await flush();
    offer();
    await flush();
    const peer = rtc.lastPeer();
    expect(peer.addedCandidates).toEqual([CANDIDATE, second]);
    candidateSignal(CANDIDATE);
    await flush();
    expect(peer.addedCandidates).toHaveLength(3);
  });

  it.each([
    [2048, true],
    [2049, false],
  ])("of %i characters is accepted: %s", async (length, accepted) => {
    const { peer } = await answeredHost();
    candidateSignal({ candidate: "c".repeat(length), sdpMid: "0" });
    await flush();
    expect(peer.addedCandidates).toHaveLength(accepted ? 1 : 0);
    expect(notices.status).toEqual(accepted ? [] : ["Signaling request failed: Received an invalid ICE candidate."]);
  });

  it.each([
    ["not JSON", "{candidate", /^Signaling request failed: .*JSON/],
    ["a JSON array", "[]", /^Signaling request failed: Received an invalid ICE candidate\.$/],
    ["without a candidate text", JSON.stringify({ sdpMid: "0" }), /^Signaling request failed: Received an invalid ICE candidate\.$/],
    ["with a numeric candidate", JSON.stringify({ candidate: 7 }), /^Signaling request failed: Received an invalid ICE candidate\.$/],
  ])("%s fails the handling and ends the session", async (_name, text, notice) => {
    fakeBridge.respond("revoke_authorized_capture", null);
    await answeredHost();
    relay({ type: "ice-candidate", requestId: RID, candidate: text });
    await flush();
    expect(lastStatus()).toMatch(notice);
    expect(view().session).toBeNull();
  });

  it("beyond 256 queued fail the handling and end the session, telling the peer", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    share();
    for (let i = 0; i < 256; i++) candidateSignal({ ...CANDIDATE, sdpMLineIndex: i });
    await flush();
    expect(notices.status).toEqual([]);
    expect(controller.current()?.pendingCandidates).toHaveLength(256);
    candidateSignal(CANDIDATE);
    await flush();
    expect(notices.status).toEqual(["Signaling request failed: Too many ICE candidates are pending for this session."]);
    expect(signalsOf("session-stop")).toEqual([{ to: VIEWER, type: "session-stop", requestId: RID }]);
    expect(view().session).toBeNull();
  });

  it("of our own go out as the JSON text of their standard form; the end of gathering sends nothing", async () => {
    const { peer } = await answeredHost();
    peer.gather(CANDIDATE);
    peer.gather(null);
    await flush();
    expect(signalsOf("ice-candidate")).toEqual([
      { to: VIEWER, type: "ice-candidate", requestId: RID, candidate: JSON.stringify(CANDIDATE) },
    ]);
  });

  it("of our own that fail after their session ended leave the next session alone", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    let failSend: (error: unknown) => void = () => {};
    fakeBridge.respond("send_signaling_signal", (args: Record<string, unknown>) =>
      (args.message as { type: string }).type === "ice-candidate"
        ? new Promise((_resolve, reject) => (failSend = reject))
        : null,
    );
    const { peer } = await answeredHost();
    peer.gather(CANDIDATE);
    controller.endSession();
    await flush();
    share(undefined, RID2, "Laptop");
    failSend("signaling connection failed: channel closed");
    await flush();
    expect(view().session?.requestId).toBe(RID2);
    expect(notices.error).toEqual([]);
  });

  it("of our own are not sent for an ended session", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    const { peer } = await answeredHost();
    controller.endSession();
    peer.gather(CANDIDATE);
    await flush();
    expect(signalsOf("ice-candidate")).toEqual([]);
  });
});

describe("answering the viewer's offer", () => {
  it("adds the capture at the best quality step and relays the answer", async () => {
    const stream = share();
    offer();
    await flush();
    const peer = rtc.lastPeer();
    expect(peer.remoteDescription).toEqual({ type: "offer", sdp: VIEWER_OFFER_SDP });
    expect(peer.senders.map((sender) => sender.track)).toEqual([stream.tracks[0]]);
    expect(peer.senders[0]!.encoding()).toEqual({ maxBitrate: 2_500_000, maxFramerate: 30, scaleResolutionDownBy: 1 });
    expect(peer.localDescription).toEqual({ type: "answer", sdp: peer.answerSdp });
    expect(signalsOf("answer")).toEqual([{ to: VIEWER, type: "answer", requestId: RID, sdp: peer.answerSdp }]);
    expect(view().statusLine).toBe("Negotiating a view-only connection with Studio PC…");
  });

  it("reuses the connection and sender for a restart offer and rewrites no parameters", async () => {
    const { peer } = await answeredHost();
    offer({ sdp: VIEWER_OFFER_SDP.replace("o=- 4611 2", "o=- 4611 3") });
    await flush();
    expect(rtc.peers).toHaveLength(1);
    expect(peer.senders).toHaveLength(1);
    expect(peer.senders[0]!.written).toHaveLength(1);
    expect(signalsOf("answer")).toHaveLength(2);
  });

  it("still answers when the sender has no encoding, but adapts no more in this session", async () => {
    vi.spyOn(FakePeerConnection.prototype, "addTrack").mockImplementation(function (
      this: FakePeerConnection,
      track,
    ) {
      const sender = new FakeRtpSender(track, { encodings: [], transactionId: "t", codecs: [], headerExtensions: [], rtcp: {} });
      this.senders.push(sender);
      return sender;
    });
    await answeredHost();
    expect(signalsOf("answer")).toHaveLength(1);
    expect(view().adaptationText).toBe(
      "Automatic bitrate adjustment unavailable: The video sender has no configurable encoding.",
    );
    expect(controller.current()?.bitrateAdaptationUnavailable).toBe(true);
  });

  it.each([
    ["an audio section", VIEWER_OFFER_SDP + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n", "The requester offer must be receive-only video with the approved control data channel only."],
    ["a sending video", VIEWER_OFFER_SDP.replace("a=recvonly", "a=sendrecv"), "The requester offer must be receive-only video with the approved control data channel only."],
  ])("refuses an offer with %s and ends the session", async (_name, sdp, text) => {
    fakeBridge.respond("revoke_authorized_capture", null);
    share();
    offer({ sdp });
    await flush();
    expect(lastStatus()).toBe(`Signaling request failed: ${text}`);
    expect(signalsOf("answer")).toEqual([]);
    expect(signalsOf("session-stop")).toHaveLength(1);
    expect(rtc.peers).toHaveLength(0);
  });

  it("fails when WebRTC produces no answer text", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    vi.spyOn(FakePeerConnection.prototype, "createAnswer").mockResolvedValue({ type: "answer" });
    await answeredHost();
    expect(lastStatus()).toBe("Signaling request failed: WebRTC did not produce an answer.");
    expect(signalsOf("answer")).toEqual([]);
  });
});

describe("the host's recovery wait", () => {
  it("starts with the answer while ICE is not connected, and a new offer starts it afresh", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    await answeredHost();
    await advance(60_000);
    offer();
    await flush();
    await advance(94_999);
    expect(view().session).not.toBeNull();
    await advance(1);
    await flush();
    expect(view().session).toBeNull();
  });

  it("says what it waits for, and ends nothing once ICE is back", async () => {
    const { peer } = await connectedHost();
    peer.setIceConnectionState("disconnected");
    expect(view().statusLine).toBe(HOST_INTERRUPTED_TEXT);
    await advance(90_000);
    peer.setIceConnectionState("completed");
    expect(view().statusLine).toBe("Sharing the selected screen with Studio PC.");
    await advance(60_000);
    expect(view().session).not.toBeNull();
  });

  it("shows why it ends the session while the clean-up runs", async () => {
    const { peer } = await connectedHost();
    peer.setIceConnectionState("failed");
    await advance(95_000);
    expect(view().statusLine).toBe(HOST_RECOVERY_TIMED_OUT_TEXT);
    await fakeBridge.pending("revoke_authorized_capture").resolve(null);
    expect(view().statusLine).toBe(SESSION_STOPPED_TEXT);
  });
});

describe("connection events", () => {
  it.each([
    ["with a TURN relay", [TURN, STUN], "Checking the encrypted media route…"],
    ["with a TURN relay written in capitals", [{ ...TURN, urls: ["TURNS:relay.example.test:5349"] }], "Checking the encrypted media route…"],
    ["without one", [STUN], "Checking a direct media route. This network may require a TURN relay."],
  ])("tell the viewer which route it checks %s", (_name, iceServers, line) => {
    context.iceServers = iceServers;
    const session = viewerSession();
    const peer = controller.createPeerConnection(session) as unknown as FakePeerConnection;
    peer.iceConnectionState = "checking";
    peer.setConnectionState("connecting");
    expect(view().statusLine).toBe(line);
  });

  it("show the viewer the remote picture, also a track that came without a stream", () => {
    const session = viewerSession();
    const peer = controller.createPeerConnection(session) as unknown as FakePeerConnection;
    const track = new FakeMediaStreamTrack("video");
    const receiver = peer.receiveTrack(track);
    const shown = view().remoteStream as unknown as FakeMediaStream;
    expect(shown.getTracks()).toEqual([track]);
    // Frames are shown as soon as they are decoded, not held for smoothness.
    expect(receiver.jitterBufferTarget).toBe(0);
    expect(view().statusLine).toBe("Receiving the approved screen from remote host.");

    peer.setConnectionState("connected");
    expect(view().statusLine).toBe("Connected to remote host's approved screen.");
    expect(lastStatus()).toBe("Connected to remote host's screen.");
  });

  it("of an ended session change nothing", async () => {
    fakeBridge.respond("revoke_authorized_capture", null);
    const { peer } = await connectedHost();
    controller.endSession();
    await flush();
    peer.setConnectionState("connected");
    peer.setIceConnectionState("failed");
    await advance(100_000);
    expect(view().statusLine).toBe(SESSION_STOPPED_TEXT);
  });
});

describe("the control channel", () => {
  const input = { type: "key", code: "KeyA", pressed: true };
  const inputText = (fields: Record<string, unknown> = {}) => JSON.stringify({ requestId: RID, type: "input", input, ...fields });

  async function grantedHost() {
    const host = await connectedHost();
    fakeBridge.respond("grant_remote_input", null);
    await controller.toggleRemoteInput();
    await flush();
    return host;
  }

  it("is closed at once when it is not ours", async () => {
    const { peer } = await answeredHost();
    const stranger = new FakeDataChannel("file-transfer");
    peer.announceChannel(stranger);
    stranger.open();
    expect(stranger.closed).toBe(true);
    expect(stranger.sent).toEqual([]);
    expect(controller.current()?.controlChannel).toBeNull();
  });

  it("tells the viewer the input state when it opens, also a grant given before", async () => {
    fakeBridge.respond("grant_remote_input", null);
    const { peer } = await answeredHost();
    await controller.toggleRemoteInput();
    const channel = new FakeDataChannel("corvane-control");
    peer.announceChannel(channel);
    channel.open();
    expect(inputStates(channel)).toEqual([{ requestId: RID, type: "input-state", enabled: true }]);
  });

  it("passes input to the core unchanged, without waiting for earlier events", async () => {
    const { channel } = await grantedHost();
    fakeBridge.calls.length = 0;
    channel.receive(inputText());
    channel.receive(inputText({ input: { ...input, pressed: false } }));
    expect(fakeBridge.callsOf("apply_remote_input").map((call) => call.args)).toEqual([
      { requestId: RID, fingerprint: VIEWER, input },
      { requestId: RID, fingerprint: VIEWER, input: { ...input, pressed: false } },
    ]);
  });

  it.each([
    ["binary data", () => new ArrayBuffer(8)],
    ["a text of 2049 characters", () => inputText({ pad: "x".repeat(2049 - inputText({ pad: "" }).length) })],
    ["a text that is not JSON", () => "{input"],
    ["another request", () => inputText({ requestId: RID2 })],
    ["no request", () => JSON.stringify({ type: "input", input })],
    ["input-state sent to the host", () => JSON.stringify({ requestId: RID, type: "input-state", enabled: true })],
  ])("drops %s", async (_name, data) => {
    const { channel } = await grantedHost();
    channel.receive(data());
    await flush();
    expect(fakeBridge.commands()).not.toContain("apply_remote_input");
    expect(view().session).not.toBeNull();
  });

  it("takes a message of exactly 2048 characters", async () => {
    const { channel } = await grantedHost();
    const text = inputText({ pad: "x".repeat(2048 - inputText({ pad: "" }).length) });
    expect(text).toHaveLength(2048);
    channel.receive(text);
    expect(fakeBridge.callsOf("apply_remote_input")).toHaveLength(1);
  });

  it("never passes input before the grant or after the revoke", async () => {
    const { channel } = await connectedHost();
    channel.receive(inputText());
    fakeBridge.respond("grant_remote_input", null);
    fakeBridge.respond("revoke_remote_input", null);
    await controller.toggleRemoteInput();
    await controller.toggleRemoteInput();
    channel.receive(inputText());
    expect(fakeBridge.commands()).not.toContain("apply_remote_input");
    expect(inputStates(channel).slice(1)).toEqual([
      { requestId: RID, type: "input-state", enabled: true },
      { requestId: RID, type: "input-state", enabled: false },
    ]);
  });

  it("shows input the core refused and keeps input on", async () => {
    const { channel } = await grantedHost();
    fakeBridge.respond("apply_remote_input", () => {
      throw "remote input was rejected: Remote input rate limit exceeded.";
    });
    channel.receive(inputText());
    await flush();
    expect(view().remoteInputError).toBe("Remote input was rejected: Remote input rate limit exceeded.");
    expect(view().remoteInputEnabled).toBe(true);
  });

  it("revokes input when it closes", async () => {
    const { channel } = await grantedHost();
    fakeBridge.respond("revoke_remote_input", null);
    channel.remoteClose();
    await flush();
    expect(fakeBridge.callsOf("revoke_remote_input").map((call) => call.args)).toEqual([{ requestId: RID, fingerprint: VIEWER }]);
    expect(view().remoteInputEnabled).toBe(false);
    expect(view().remoteInputStatus).toBe(INPUT_REVOKED_TEXT);
  });

  it("on the viewer follows the host's input state, releasing held keys before input goes off", () => {
    const enabledAtRelease: boolean[] = [];
    controller = makeController({ releaseHeldInput: (s) => enabledAtRelease.push(s.controlEnabled) });
    const session = viewerSession();
    const channel = new FakeDataChannel("corvane-control");
    controller.attachControlChannel(session, channel as unknown as RTCDataChannel);
    channel.open();
    expect(channel.sent).toEqual([]);

    channel.receive(JSON.stringify({ requestId: RID, type: "input-state", enabled: true }));
    expect(view().remoteInputEnabled).toBe(true);
    expect(view().remoteInputStatus).toBe("Host enabled remote mouse and keyboard input. Click the screen to interact.");
    channel.receive(JSON.stringify({ requestId: RID, type: "input-state", enabled: "no" }));
    expect(view().remoteInputEnabled).toBe(true);

    channel.receive(JSON.stringify({ requestId: RID, type: "input-state", enabled: false }));
    expect(enabledAtRelease).toEqual([true]);
    expect(session.controlEnabled).toBe(false);
    expect(view().remoteInputStatus).toBe("Host has not enabled remote input. This session is view-only.");

    channel.receive(JSON.stringify({ requestId: RID, type: "input-state", enabled: true }));
    channel.remoteClose();
    expect(session.controlEnabled).toBe(false);
    expect(view().remoteInputEnabled).toBe(false);
  });

  it("sends nothing while it is not open or too much is buffered", async () => {
    const { channel } = await connectedHost();
    fakeBridge.respond("grant_remote_input", null);
    channel.bufferedAmount = 32_768;
    await controller.toggleRemoteInput();
    expect(inputStates(channel)).toHaveLength(1);
    channel.bufferedAmount = 32_767;
    fakeBridge.respond("revoke_remote_input", null);
    await controller.toggleRemoteInput();
    expect(inputStates(channel)).toHaveLength(2);
  });
});

describe("remote input", () => {
  it.each([
    ["a window", { displaySurface: "window", width: 1280, height: 720 }],
    ["a monitor of unknown size", { displaySurface: "monitor" }],
    ["a monitor of height 0", { displaySurface: "monitor", width: 1920, height: 0 }],
  ])("is refused for %s without calling the core", async (_name, settings) => {
    await connectedHost(settings);
    await controller.toggleRemoteInput();
    expect(view().remoteInputError).toBe(INPUT_NEEDS_MONITOR_TEXT);
    expect(fakeBridge.commands()).not.toContain("grant_remote_input");
    expect(view().remoteInputEnabled).toBe(false);
  });

  it("is granted for the captured monitor's size", async () => {
    await connectedHost({ displaySurface: "monitor", width: 2560, height: 1440 });
    fakeBridge.respond("grant_remote_input", null);
    await controller.toggleRemoteInput();
    expect(fakeBridge.callsOf("grant_remote_input")[0]!.args).toEqual({
      requestId: RID,
      fingerprint: VIEWER,
      displayWidth: 2560,
      displayHeight: 1440,
    });
    expect(view()).toMatchObject({ remoteInputEnabled: true, remoteInputStatus: INPUT_GRANTED_TEXT, remoteInputError: "" });
  });

  it.each([
    ["grant", "Could not enable remote input: no connected display matches the captured screen size", false],
    ["revoke", "Could not revoke remote input permission: host request state is unavailable", true],
  ])("stays as it was when the %s fails", async (step, text, enabledAfter) => {
    await connectedHost();
    if (step === "revoke") {
      fakeBridge.respond("grant_remote_input", null);
      await controller.toggleRemoteInput();
    }
    fakeBridge.respond(`${step}_remote_input`, () => {
      throw text.slice(text.indexOf(": ") + 2);
    });
    await controller.toggleRemoteInput();
    expect(view().remoteInputError).toBe(text);
    expect(view().remoteInputEnabled).toBe(enabledAfter);
    expect(controller.current()?.controlEnabled).toBe(enabledAfter);
  });

  it("ignores a second press while a call runs", async () => {
    await connectedHost();
    const first = controller.toggleRemoteInput();
    void controller.toggleRemoteInput();
    expect(view().remoteInputBusy).toBe(true);
    await fakeBridge.pending("grant_remote_input").resolve(null);
    await first;
    expect(fakeBridge.callsOf("grant_remote_input")).toHaveLength(1);
    expect(view().remoteInputBusy).toBe(false);
  });
});
