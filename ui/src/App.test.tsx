import { act, createEvent, fireEvent, render, screen, within } from "@testing-library/react";
import { SERVICE_STATUS_ID } from "./shared/focusTargets";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { REQUEST_SENT_TEXT } from "./session/viewer/viewerSession";
import { fakeBridge, flush } from "./test/fakeBridge";
import { FakePeerConnection } from "./test/fakeWebRtc";

vi.mock("./bridge", async () => (await import("./test/fakeBridge")).bridgeModule);

beforeEach(() => {
  fakeBridge.reset();
});
afterEach(() => {
  history.replaceState(null, "", "#");
});

describe("App", () => {
  it("lays out the top bar, the pairing workspace, the trusted computers and the collapsed preview", () => {
    render(<App />);
    const main = screen.getByRole("main");
    const overview = main.querySelector("#overview");
    expect(overview).not.toBeNull();

    const topBar = within(main).getByRole("banner");
    const home = within(topBar).getByRole("link", { name: "Corvane home" });
    expect(home).toHaveAttribute("href", "/");
    expect(home).toHaveTextContent("CCorvane");

    const workspace = screen.getByRole("region", { name: "Connect and share pairing code" });
    const trusted = screen.getByRole("heading", { name: "Trusted computers" });
    const preview = screen.getByText("Preview this computer’s screen locally");
    expect(workspace.compareDocumentPosition(trusted)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(trusted.compareDocumentPosition(preview)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
    expect(preview.closest("details")).not.toHaveAttribute("open");
  });

  it("keeps the page (and its link to the core) when the home link is used", () => {
    const scrollTo = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
    render(<App />);
    const home = screen.getByRole("link", { name: "Corvane home" });
    const click = createEvent.click(home);
    fireEvent(home, click);
    expect(click.defaultPrevented).toBe(true);
    expect(scrollTo).toHaveBeenCalled();
  });

  it.each([
    ["while the first check runs", () => {}, "Connecting"],
    ["once connected", () => fakeBridge.respond("get_signaling_connection", {
      endpoint: "wss://signal.example.test/signal", fingerprint: "ab".repeat(32), iceServers: [],
    }), "Secure service ready"],
    ["when the check fails", () => fakeBridge.respond("get_signaling_connection", () => {
      throw "signaling connection state is unavailable";
    }), "Service unavailable"],
    ["outside the app", () => (fakeBridge.native = false), "Service unavailable"],
  ])("shows the service state %s", async (_name, arrange, text) => {
    arrange();
    render(<App />);
    await flush();
    expect(document.getElementById(SERVICE_STATUS_ID)).toHaveTextContent(text);
  });

  it("keeps why the service is unavailable and the retry beside its status, and the focus there after a retry", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    render(<App />);
    await flush();
    await fakeBridge.pending("connect_signaling").reject("signaling connection failed: connection refused");
    const banner = screen.getByRole("banner");
    expect(document.getElementById(SERVICE_STATUS_ID)).toHaveTextContent("Service unavailable");
    // Beside the status, for as long as it holds (the error notice goes after 12 s).
    expect(within(banner).getByText("signaling connection failed: connection refused", { selector: "p:not(.toast-message)" }))
      .toBeInTheDocument();
    const retry = within(banner).getByRole("button", { name: "Retry connection" });
    retry.focus();
    fireEvent.click(retry);
    await fakeBridge.pending("connect_signaling").resolve({
      endpoint: "wss://signal.example.test/signal", fingerprint: "ab".repeat(32), iceServers: [],
    });
    expect(within(banner).queryByRole("button", { name: "Retry connection" })).toBeNull();
    expect(document.getElementById(SERVICE_STATUS_ID)).toHaveTextContent("Secure service ready");
    // The button went away with the failure; the status it changed has the focus, not the page.
    expect(document.getElementById(SERVICE_STATUS_ID)).toHaveFocus();
  });

  it("connects once and asks for one code when React mounts everything twice", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    fakeBridge.respond("get_device_identity", {
      displayName: "Studio PC", publicKey: "cd".repeat(32), fingerprint: "ab".repeat(32),
    });
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await flush();
    expect(fakeBridge.callsOf("connect_signaling")).toHaveLength(1);
    await fakeBridge.pending("connect_signaling").resolve({
      endpoint: "wss://signal.example.test/signal", fingerprint: "ab".repeat(32), iceServers: [],
    });
    fakeBridge.emit("signaling-status", { status: "connected" });
    expect(fakeBridge.callsOf("create_device_pairing_code")).toHaveLength(1);
    expect(document.getElementById(SERVICE_STATUS_ID)).toHaveTextContent("Secure service ready");
  });

  it.each([
    ["inside the shell with selfcheck=1", true, "#token=ab&selfcheck=1", 1],
    ["inside the shell without selfcheck", true, "#token=ab", 0],
    ["outside the shell with selfcheck=1", false, "#selfcheck=1", 0],
  ])("self-check start %s", (_name, native, hash, runs) => {
    fakeBridge.native = native;
    history.replaceState(null, "", hash);
    // StrictMode mounts effects twice; the check must still start only once.
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    expect(fakeBridge.listens.filter((event) => event === "self-check")).toHaveLength(runs);
  });
});

describe("viewing a trusted computer", () => {
  const THIS_DEVICE = "99".repeat(32);
  const HOST = "12".repeat(32);
  const RID = "0123456789abcdef0123456789abcdef";
  const TURN = { urls: ["turn:relay.example.test:3478"], username: "1700000000:device", credential: "secret" };
  let peers: FakePeerConnection[];

  beforeEach(() => {
    vi.useFakeTimers();
    peers = [];
    vi.stubGlobal(
      "RTCPeerConnection",
      class extends FakePeerConnection {
        constructor(configuration: RTCConfiguration) {
          super(configuration);
          peers.push(this);
        }
      },
    );
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const relay = (message: Record<string, unknown>) =>
    fakeBridge.emit("signaling-message", { type: "relay", fromFingerprint: HOST, message });
  const sent = (type: string) =>
    fakeBridge
      .callsOf("send_signaling_signal")
      .filter((call) => (call.args.message as { type: string }).type === type)
      .map((call) => ({ to: call.args.targetFingerprint, ...(call.args.message as object) }));

  it("goes from Connect to a running session with the host's answer applied", async () => {
    fakeBridge.respond("get_signaling_connection", {
      endpoint: "wss://signal.example.test/signal", fingerprint: THIS_DEVICE, iceServers: [TURN],
    });
    fakeBridge.respond("get_trusted_devices", [{ displayName: "Studio PC", publicKey: "cd".repeat(32), fingerprint: HOST }]);
    fakeBridge.respond("send_signaling_signal", null);
    fakeBridge.respond("sign_view_screen_challenge", "5a".repeat(64));
    render(<App />);
    await flush();

    const list = () => within(screen.getByRole("list", { name: "Trusted computers" }));
    fireEvent.click(list().getByRole("button", { name: "Connect to Studio PC" }));
    expect(fakeBridge.pending("request_remote_screen").args).toEqual({ targetFingerprint: HOST });
    await fakeBridge.pending("request_remote_screen").resolve(RID);
    expect(screen.getByText(REQUEST_SENT_TEXT)).toBeInTheDocument();
    expect(list().getByRole("button", { name: "Connecting to Studio PC" })).toHaveTextContent("Waiting for host…");
    expect(list().getByRole("button", { name: "Connecting to Studio PC" })).toBeDisabled();

    relay({ type: "challenge", requestId: RID, challenge: "c0ffee" });
    await flush();
    expect(sent("authentication")).toEqual([{ to: HOST, type: "authentication", requestId: RID, signature: "5a".repeat(64) }]);

    relay({ type: "decision", requestId: RID, approved: true });
    await flush();
    expect(peers).toHaveLength(1);
    const peer = peers[0]!;
    expect(sent("offer")).toEqual([{ to: HOST, type: "offer", requestId: RID, sdp: peer.offerSdp }]);
    const session = screen.getByRole("region", { name: "Active view-only session" });
    expect(within(session).getByText(HOST)).toBeInTheDocument();
    expect(within(session).getByRole("button", { name: "End session" })).toBeInTheDocument();
    expect(list().getByRole("button", { name: "Connecting to Studio PC" })).toHaveTextContent("Connecting…");

    relay({ type: "answer", requestId: RID, sdp: "v=0\r\nanswer" });
    await flush();
    expect(peer.remoteDescription).toEqual({ type: "answer", sdp: "v=0\r\nanswer" });

    act(() => {
      peer.setIceConnectionState("connected");
      peer.setConnectionState("connected");
    });
    expect(list().getByRole("button", { name: "Connected to Studio PC" })).toHaveTextContent("Connected");
    expect(screen.getByText("Connected to remote host's screen.")).toBeInTheDocument();
  });
});
