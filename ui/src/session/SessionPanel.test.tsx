import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../App";
import { AppNoticeProvider } from "../shared/notices";
import { advance, fakeBridge, flush } from "../test/fakeBridge";
import { asMediaStream, installFakeDisplayMedia, screenStream, type FakeMediaStream, type FakePicker } from "../test/fakeMedia";
import { VIEWER_OFFER_SDP, fakeWebRtc, stats, statsReport, type FakeWebRtc } from "../test/fakeWebRtc";
import { dispatchHostShareStarted } from "./host/shareHandover";
import { INPUT_ON_TEXT } from "./host/HostSessionView";
import { ConnectionQuality } from "./quality/ConnectionQuality";
import type { ConnectionStats } from "./quality/connectionStats";
import { RemoteAccessPanel } from "./RemoteAccessPanel";
import { ScreenRequestDialog } from "./ScreenRequestDialog";
import { browserWebRtc, HOST_PREVIEW_FRAME_RATE, HOST_PREVIEW_MAX_WIDTH } from "./webrtc";
import { RID, VIEWER } from "../test/fixtures";
import { sentSignalsOf } from "../test/sessionHarness";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const INFO = {
  endpoint: "wss://signal.example.test/signal",
  fingerprint: "ab".repeat(32),
  iceServers: [{ urls: ["turn:relay.example.test:3478"], username: "u", credential: "c", expiresAt: 1 }],
};

let rtc: FakeWebRtc;
let picker: FakePicker;

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
  rtc = fakeWebRtc();
  vi.spyOn(browserWebRtc, "createPeerConnection").mockImplementation(rtc.api.createPeerConnection);
  vi.spyOn(browserWebRtc, "now").mockImplementation(rtc.api.now);
  vi.spyOn(browserWebRtc, "createMediaStream").mockImplementation(rtc.api.createMediaStream);
  picker = installFakeDisplayMedia();
  for (const cmd of [
    "play_notification_sound",
    "notify_incoming_request",
    "start_authorized_capture",
    "send_signaling_signal",
    "revoke_authorized_capture",
    "grant_remote_input",
  ]) {
    fakeBridge.respond(cmd, null);
  }
  fakeBridge.respond("get_signaling_connection", INFO);
  fakeBridge.respond("get_pending_screen_request", null);
  fakeBridge.respond("respond_to_screen_request", "approved-awaiting-capture");
});
afterEach(() => {
  picker.uninstall();
  vi.useRealTimers();
});

function renderPage() {
  return render(
    <AppNoticeProvider>
      <ScreenRequestDialog />
      <RemoteAccessPanel onServiceStateChange={() => {}} />
    </AppNoticeProvider>,
  );
}

const sessionRegion = () => screen.queryByRole("region", { name: /^Active .* session$/ });
const qualityValue = (label: string) =>
  within(screen.getByRole("region", { name: "Connection quality diagnostics" })).getByText(label).nextElementSibling
    ?.textContent;
const toast = () => document.querySelector(".toast .toast-message")?.textContent ?? null;
const signalsOf = sentSignalsOf;

describe("the host's session panel", () => {
  it("runs an approved capture from the hand-over to the stop", async () => {
    renderPage();
    await flush();
    fakeBridge.emit("incoming-screen-request", { requestId: RID, displayName: "Studio PC", fingerprint: VIEWER, permission: "view-screen" });
    fireEvent.click(screen.getByRole("button", { name: "Allow and choose screen" }));
    await flush();
    const stream = screenStream();
    picker.choose(stream);
    await flush();

    const region = sessionRegion()!;
    expect(within(region).getByRole("heading", { name: "View-only session" })).toBeInTheDocument();
    expect(region).toHaveTextContent("Screen selected. Waiting for Studio PC to connect.");
    expect(region.querySelector("code")!.parentElement).toHaveTextContent("Peer: Studio PC");
    // The requester's name, inside the line and as the peer, keeps its own direction.
    expect([...region.querySelectorAll("bdi")].map((element) => element.textContent)).toEqual(["Studio PC", "Studio PC"]);
    // The approval dialog closed; the session it started holds the focus.
    expect(region).toHaveFocus();
    // The panel shows a copy of the capture, redrawn twice a second (the
    // panel is on the screen it shares).
    const preview = within(region).getByLabelText("Your selected screen being shared") as HTMLVideoElement;
    const [copy] = (preview.srcObject as unknown as FakeMediaStream).getTracks();
    expect(stream.tracks[0]!.clones).toEqual([copy]);
    expect(copy!.constraints).toEqual({
      frameRate: { max: HOST_PREVIEW_FRAME_RATE },
      width: { max: HOST_PREVIEW_MAX_WIDTH },
    });
    expect(within(region).getByText(/^negotiating · ICE new$/)).toBeInTheDocument();
    expect(qualityValue("Media path")).toBe("Negotiating…");
    expect(qualityValue("Video sent")).toBe("Collecting…");
    expect(qualityValue("Sender target cap")).toBe("Collecting…");

    fakeBridge.emit("signaling-message", {
      type: "relay",
      fromFingerprint: VIEWER,
      message: { type: "offer", requestId: RID, sdp: VIEWER_OFFER_SDP },
    });
    await flush();
    expect(signalsOf("answer")).toHaveLength(1);
    const peer = rtc.lastPeer();
    peer.stats = async () =>
      statsReport(
        stats.outboundVideo({ bytesSent: 250_000 * (rtc.clock.now / 2000), framesSent: 30 * (rtc.clock.now / 1000) }),
        stats.remoteInboundVideo({ fractionLost: 0.004 }),
        stats.pair({ selected: true, currentRoundTripTime: 0.042, state: "succeeded", requestsSent: 4, responsesReceived: 4 }),
      );
    fakeBridge.emit("signaling-status", { status: "connected" });
    act(() => {
      peer.setIceConnectionState("connected");
      peer.setConnectionState("connected");
    });
    expect(region).toHaveTextContent("Sharing the selected screen with Studio PC.");
    expect(within(region).getByText(/^connected · ICE connected$/)).toBeInTheDocument();

    rtc.clock.now = 2_000;
    await advance(2_000);
    rtc.clock.now = 4_000;
    await advance(2_000);
    expect(qualityValue("Video sent")).toBe("1000 kbps");
    expect(qualityValue("Frame rate")).toBe("30 fps");
    expect(qualityValue("Packet loss")).toBe("0.4%");
    expect(qualityValue("Round-trip time")).toBe("42 ms");
    expect(qualityValue("Sender target cap")).toBe("2500 kbps");
    expect(qualityValue("Sender frame cap")).toBe("30 fps");
    expect(qualityValue("Resolution scale")).toBe("1.0×");
    expect(qualityValue("Candidate pair checks")).toBe("succeeded; checks sent 4, responses 4");

    fireEvent.click(within(region).getByRole("button", { name: "Allow mouse and keyboard" }));
    await flush();
    expect(fakeBridge.callsOf("grant_remote_input")[0]!.args).toMatchObject({ displayWidth: 1920, displayHeight: 1080 });
    expect(within(region).getByRole("button", { name: "Revoke remote input" })).toBeInTheDocument();
    expect(region).toHaveTextContent("Remote mouse and keyboard permission granted. Revoke it at any time.");
    // Title and explanation follow the grant.
    expect(within(region).getByRole("heading", { name: "Remote control session" })).toBeInTheDocument();
    expect(region).toHaveAccessibleName("Active remote control session");
    expect(region).toHaveTextContent(INPUT_ON_TEXT);
    expect(region).not.toHaveTextContent("Remote input is off by default");

    fireEvent.click(within(region).getByRole("button", { name: "Stop sharing" }));
    await flush();
    expect(sessionRegion()).toBeNull();
    expect(fakeBridge.callsOf("revoke_authorized_capture").map((call) => call.args)).toEqual([{ requestId: RID }]);
    expect(signalsOf("session-stop")).toHaveLength(1);
    expect(peer.closed).toBe(true);
    expect(stream.tracks[0]!.stopped).toBe(true);
    // The panel's copy too: it would keep the capture running.
    expect(stream.tracks[0]!.clones.every((copy) => copy.stopped)).toBe(true);
    // The button went away with the panel; its last line takes the focus.
    expect(screen.getByText("View-only session stopped. Capture and peer connection were closed.")).toHaveFocus();
  });

  it("links a remote-input refusal to its button and calls nothing for a captured window", async () => {
    renderPage();
    await flush();
    dispatchHostShareStarted({
      requestId: RID,
      fingerprint: VIEWER,
      displayName: "Studio PC",
      stream: asMediaStream(screenStream({ displaySurface: "window", width: 1280, height: 720 })),
    });
    await flush();
    const button = screen.getByRole("button", { name: "Allow mouse and keyboard" });
    fireEvent.click(button);
    await flush();
    expect(button).toHaveAccessibleDescription(
      "Input is unavailable for this capture. Stop sharing, select one full monitor (not a window), then start a new session.",
    );
    expect(fakeBridge.commands()).not.toContain("grant_remote_input");
  });

  it("refuses a second capture while a session runs", async () => {
    renderPage();
    await flush();
    const share = (displayName: string) => {
      const stream = screenStream();
      dispatchHostShareStarted({ requestId: RID, fingerprint: VIEWER, displayName, stream: asMediaStream(stream) });
      return stream;
    };
    share("Studio PC");
    await flush();
    const second = share("Laptop");
    await flush();
    expect(second.tracks[0]!.stopped).toBe(true);
    expect(toast()).toBe("Another session is active; the newly selected capture was stopped.");
    expect(sessionRegion()).toHaveTextContent("Peer: Studio PC");
  });

  it("ends the session without telling the peer when the panel goes away", async () => {
    const page = renderPage();
    await flush();
    dispatchHostShareStarted({ requestId: RID, fingerprint: VIEWER, displayName: "Studio PC", stream: asMediaStream(screenStream()) });
    await flush();
    page.unmount();
    await flush();
    expect(fakeBridge.callsOf("revoke_authorized_capture")).toHaveLength(1);
    expect(signalsOf("session-stop")).toHaveLength(0);
    // A capture handed over after the panel went away finds nobody to adopt it.
    const late = screenStream();
    dispatchHostShareStarted({ requestId: RID, fingerprint: VIEWER, displayName: "Studio PC", stream: asMediaStream(late) });
    expect(late.tracks[0]!.stopped).toBe(false);
  });
});

describe("the trusted computers list", () => {
  it("shows the requester of the hosted session as the session's peer until the session ends", async () => {
    fakeBridge.respond("get_device_identity", { displayName: "Desk", publicKey: "12".repeat(32), fingerprint: "ab".repeat(32) });
    fakeBridge.respond("create_device_pairing_code", RID);
    fakeBridge.respond("get_pending_device_pairing_request", null);
    fakeBridge.respond("get_trusted_devices", [{ displayName: "Studio PC", publicKey: "34".repeat(32), fingerprint: VIEWER.toUpperCase() }]);
    render(<App />);
    await flush();
    const connect = () => within(screen.getByRole("list", { name: "Trusted computers" })).getAllByRole("button")[0]!;
    expect(connect()).toHaveAccessibleName("Connect to Studio PC");

    dispatchHostShareStarted({ requestId: RID, fingerprint: VIEWER, displayName: "Studio PC", stream: asMediaStream(screenStream()) });
    await flush();
    expect(connect()).toHaveTextContent("Connecting…");
    expect(connect()).toBeDisabled();

    fireEvent.click(screen.getByRole("button", { name: "Stop sharing" }));
    await flush();
    expect(connect()).toHaveTextContent("Connect");
  });
});

describe("the quality block", () => {
  const snapshot: ConnectionStats = {
    bitrateKbps: 812.46,
    bitrateCapKbps: 900,
    frameRateCap: 30,
    resolutionScale: 2,
    frameRate: Number.NaN,
    packetLossPercent: 0.25,
    roundTripMs: null,
    mediaPath: "TURN relay (TLS)",
    direction: "send",
    connectionState: "connected",
    iceGatheringState: "complete",
    localCandidateSummary: "host: 2, relay: 1",
    remoteCandidateSummary: "srflx: 1",
    candidatePairSummary: "succeeded; checks sent 9, responses 9",
    iceRequestsSent: 9,
    iceResponsesReceived: 9,
  };
  const renderBlock = (props: Partial<Parameters<typeof ConnectionQuality>[0]>) =>
    render(
      <ConnectionQuality
        role="host"
        stats={null}
        connectionState={null}
        iceConnectionState={null}
        iceGatheringState={null}
        turnConfigured={false}
        statsError=""
        adaptationText=""
        {...props}
      />,
    );

  it("writes numbers with fixed decimals and a dash for what is missing or not a number", () => {
    renderBlock({ stats: snapshot, iceConnectionState: "completed" });
    expect(screen.getByText("connected · ICE completed")).toBeInTheDocument();
    expect(qualityValue("Media path")).toBe("TURN relay (TLS)");
    expect(qualityValue("Video sent")).toBe("812 kbps");
    expect(qualityValue("Frame rate")).toBe("— fps");
    expect(qualityValue("Packet loss")).toBe("0.3%");
    expect(qualityValue("Round-trip time")).toBe("— ms");
    expect(qualityValue("Sender target cap")).toBe("900 kbps");
    expect(qualityValue("Resolution scale")).toBe("2.0×");
    expect(qualityValue("Local candidate types")).toBe("host: 2, relay: 1");
  });

  it.each([
    [false, "Direct only; TURN not configured"],
    [true, "Negotiating…"],
  ])("before any sample (TURN configured: %s)", (turnConfigured, mediaPath) => {
    renderBlock({ turnConfigured });
    expect(screen.getByText("negotiating · ICE new")).toBeInTheDocument();
    expect(qualityValue("Media path")).toBe(mediaPath);
    expect(qualityValue("Packet loss")).toBe("Collecting…");
    expect(qualityValue("Candidate gathering")).toBe("new");
    expect(qualityValue("Remote candidate types")).toBe("Waiting for peer…");
    expect(qualityValue("Candidate pair checks")).toBe("Waiting for ICE checks…");
  });

  it("shows the viewer what it receives, without the sender's caps", () => {
    renderBlock({ role: "viewer", stats: { ...snapshot, direction: "receive", bitrateCapKbps: null } });
    expect(qualityValue("Video received")).toBe("812 kbps");
    expect(screen.queryByText("Sender target cap")).toBeNull();
    expect(screen.queryByText("Resolution scale")).toBeNull();
  });

  it("shows the statistics and adaptation texts under the block", () => {
    renderBlock({
      statsError: "Connection stats unavailable: closing",
      adaptationText: "Automatic bitrate adjustment stopped: InvalidModificationError",
    });
    expect(screen.getByText("Connection stats unavailable: closing")).toBeInTheDocument();
    expect(screen.getByText("Automatic bitrate adjustment stopped: InvalidModificationError")).toBeInTheDocument();
  });
});
