import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppNoticeProvider } from "../../shared/notices";
import { fakeBridge, flush } from "../../test/fakeBridge";
import { installFakeDisplayMedia, screenStream, type FakePicker } from "../../test/fakeMedia";
import { fakeWebRtc } from "../../test/fakeWebRtc";
import { RID, VIEWER } from "../../test/fixtures";
import { RemoteAccessPanel } from "../RemoteAccessPanel";
import { ScreenRequestDialog } from "../ScreenRequestDialog";
import { browserWebRtc } from "../webrtc";
import {
  ClipboardSharingView,
  COPIES_GO_OUT_LABEL,
  PASTE_INTO_THIS_LABEL,
  STOP_CLIPBOARD_LABEL,
  VIEWER_OFF_TEXT,
  VIEWER_RECEIVES_TEXT,
  VIEWER_SENDS_TEXT,
} from "./ClipboardSharingView";
import { EMPTY_CLIPBOARD_VIEW, type ClipboardView } from "./clipboardSharing";

vi.mock("../../bridge", async () => (await import("../../test/fakeBridge")).bridgeModule);

describe("the clipboard block", () => {
  const show = (role: "host" | "viewer", clipboard: Partial<ClipboardView> = {}) => {
    const onChange = vi.fn();
    const onStop = vi.fn();
    render(
      <ClipboardSharingView
        role={role}
        clipboard={{ ...EMPTY_CLIPBOARD_VIEW, ...clipboard }}
        peerName="Büro-PC"
        onChange={onChange}
        onStop={onStop}
      />,
    );
    return { onChange, onStop };
  };
  const stopButton = () => screen.queryByRole("button", { name: STOP_CLIPBOARD_LABEL });

  it("gives the host a switch for each direction, and Stop once one is on", () => {
    const { onChange, onStop } = show("host", { hostToViewer: true });
    expect(screen.getByRole("switch", { name: PASTE_INTO_THIS_LABEL })).not.toBeChecked();
    expect(screen.getByRole("switch", { name: COPIES_GO_OUT_LABEL })).toBeChecked();
    fireEvent.click(screen.getByRole("switch", { name: PASTE_INTO_THIS_LABEL }));
    fireEvent.click(screen.getByRole("switch", { name: COPIES_GO_OUT_LABEL }));
    expect(onChange.mock.calls).toEqual([
      ["viewerToHost", true],
      ["hostToViewer", false],
    ]);
    fireEvent.click(stopButton()!);
    expect(onStop).toHaveBeenCalledOnce();
  });

  it("ignores the controls while the core answers", () => {
    const { onChange, onStop } = show("host", { viewerToHost: true, busy: true });
    fireEvent.click(screen.getByRole("switch", { name: COPIES_GO_OUT_LABEL }));
    fireEvent.click(stopButton()!);
    expect(onChange).not.toHaveBeenCalled();
    expect(onStop).not.toHaveBeenCalled();
  });

  it.each([
    [{ hostToViewer: true, viewerToHost: true }, "Last time, you allowed clipboard sharing both ways with Büro-PC."],
    [{ hostToViewer: false, viewerToHost: true }, "Last time, you allowed Büro-PC to paste into this computer."],
    [{ hostToViewer: true, viewerToHost: false }, "Last time, you let this computer's copies go to Büro-PC."],
  ])("shows the host what it allowed last time (%j)", (lastAllowed, text) => {
    show("host", { lastAllowed });
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(stopButton()).toBeNull();
  });

  it.each([
    [{}, [VIEWER_OFF_TEXT], false],
    [{ viewerToHost: true }, [VIEWER_SENDS_TEXT], true],
    [{ hostToViewer: true }, [VIEWER_RECEIVES_TEXT], true],
    [{ hostToViewer: true, viewerToHost: true }, [VIEWER_SENDS_TEXT, VIEWER_RECEIVES_TEXT], true],
  ])("tells the viewer which directions are on (%j)", (clipboard, lines, canStop) => {
    show("viewer", clipboard);
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(lines);
    expect(stopButton() !== null).toBe(canStop);
  });
});

describe("in the host's session panel", () => {
  let picker: FakePicker;

  beforeEach(() => {
    fakeBridge.reset();
    const rtc = fakeWebRtc();
    vi.spyOn(browserWebRtc, "createPeerConnection").mockImplementation(rtc.api.createPeerConnection);
    vi.spyOn(browserWebRtc, "createMediaStream").mockImplementation(rtc.api.createMediaStream);
    vi.spyOn(browserWebRtc, "now").mockImplementation(rtc.api.now);
    picker = installFakeDisplayMedia();
    for (const cmd of ["play_notification_sound", "notify_incoming_request", "start_authorized_capture", "send_signaling_signal"]) {
      fakeBridge.respond(cmd, null);
    }
    fakeBridge.respond("get_signaling_connection", { endpoint: "wss://signal.example.test/signal", fingerprint: "ab".repeat(32), iceServers: [] });
    fakeBridge.respond("get_pending_screen_request", null);
    fakeBridge.respond("respond_to_screen_request", "approved-awaiting-capture");
  });
  afterEach(() => {
    picker.uninstall();
    vi.restoreAllMocks();
  });

  it("turns a direction on through the core and shows the core's notices", async () => {
    render(
      <AppNoticeProvider>
        <ScreenRequestDialog />
        <RemoteAccessPanel onServiceStateChange={() => {}} />
      </AppNoticeProvider>,
    );
    await flush();
    fakeBridge.emit("incoming-screen-request", { requestId: RID, displayName: "Studio PC", fingerprint: VIEWER, permission: "view-screen" });
    fireEvent.click(screen.getByRole("button", { name: "Allow and choose screen" }));
    await flush();
    picker.choose(screenStream());
    await flush();

    const block = screen.getByRole("group", { name: "Clipboard" });
    fireEvent.click(within(block).getByRole("switch", { name: PASTE_INTO_THIS_LABEL }));
    await flush();
    await fakeBridge.pending("set_clipboard_sharing").resolve(null);
    expect(fakeBridge.callsOf("set_clipboard_sharing")[0]!.args).toEqual({ requestId: RID, fingerprint: VIEWER, send: false, receive: true });
    expect(within(block).getByRole("switch", { name: PASTE_INTO_THIS_LABEL })).toBeChecked();
    expect(within(block).getByRole("button", { name: STOP_CLIPBOARD_LABEL })).toBeInTheDocument();

    fakeBridge.emit("clipboard-received", { requestId: RID, kind: "text", byteLength: 5 });
    await flush();
    expect(document.querySelector(".toast .toast-message")?.textContent).toBe("Clipboard text received from Studio PC");
  });
});
