import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { RemoteAccessContext } from "../session/remoteAccessContext";
import { fakeBridge, flush } from "../test/fakeBridge";
import { EMPTY_LIST_TEXT, TrustedComputers } from "./TrustedComputers";
import { viewerRequestState, type TrustedDevice, type ViewerRequestState } from "./trustedDevices";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const OFFICE: TrustedDevice = { displayName: "Office PC", publicKey: "cd".repeat(32), fingerprint: "ab".repeat(32) };
const LAPTOP: TrustedDevice = { displayName: "Laptop", publicKey: "ef".repeat(32), fingerprint: "12".repeat(32) };
const INFO = { endpoint: "wss://signal.example.test/signal", fingerprint: "99".repeat(32), iceServers: [] };

interface Options {
  context?: Partial<RemoteAccessContext>;
  viewer?: ViewerRequestState;
  onRequestView?: ((device: TrustedDevice) => void) | null;
}

function renderList({ context = {}, viewer, onRequestView = vi.fn() }: Options = {}) {
  const showErrorNotice = vi.fn();
  const full: RemoteAccessContext = {
    connectionInfo: INFO,
    iceServers: [],
    busy: false,
    setBusy: vi.fn(),
    isStayingConnected: () => true,
    showStatusNotice: vi.fn(),
    showErrorNotice,
    ...context,
  };
  const view = render(
    <TrustedComputers context={full} viewer={viewer} onRequestView={onRequestView ?? undefined} />,
  );
  return { ...view, showErrorNotice, onRequestView };
}

/** A list whose first load answered `devices`. */
async function loaded(devices: TrustedDevice[] = [OFFICE, LAPTOP], options: Options = {}) {
  fakeBridge.respond("get_trusted_devices", devices);
  const list = renderList(options);
  await flush();
  return list;
}

const rows = () => screen.queryAllByRole("listitem").map((row) => row.querySelector("strong")?.textContent);
const rowOf = (name: string) => screen.getAllByRole("listitem").find((row) => row.textContent?.includes(name))!;
const connectOf = (name: string) => within(rowOf(name)).getAllByRole("button")[0]!;
const removeOf = (name: string) => within(rowOf(name)).getByRole("button", { name: "Remove trust" });
const dialog = () => screen.queryByRole("alertdialog", { name: "Remove this computer?" });
const inDialog = (name: string) => within(dialog()!).getByRole("button", { name });

beforeEach(() => {
  fakeBridge.reset();
});

describe("the list", () => {
  it("loads the registry once and shows each device in the order received", async () => {
    await loaded();
    expect(fakeBridge.callsOf("get_trusted_devices")).toHaveLength(1);
    expect(fakeBridge.listens).toContain("trusted-devices-updated");
    expect(rows()).toEqual(["Office PC", "Laptop"]);
    expect(within(rowOf("Laptop")).getByText("Trusted device")).toBeInTheDocument();
  });

  it("takes every update event, and a late first answer does not bring back an older list", async () => {
    renderList();
    await flush();
    fakeBridge.emit("trusted-devices-updated", [LAPTOP]);
    await fakeBridge.pending("get_trusted_devices").resolve([OFFICE, LAPTOP]);
    expect(rows()).toEqual(["Laptop"]);
    fakeBridge.emit("trusted-devices-updated", []);
    expect(screen.getByText(EMPTY_LIST_TEXT)).toBeInTheDocument();
  });

  it("reports a failed load as the panel's error notice", async () => {
    const { showErrorNotice } = renderList();
    await flush();
    await fakeBridge.pending("get_trusted_devices").reject("trusted device data is invalid");
    expect(showErrorNotice).toHaveBeenCalledWith("Could not load trusted devices: trusted device data is invalid");
    expect(screen.getByText(EMPTY_LIST_TEXT)).toBeInTheDocument();
  });

  it("outside the app asks the core nothing", async () => {
    fakeBridge.native = false;
    renderList();
    await flush();
    expect(fakeBridge.calls).toEqual([]);
    expect(fakeBridge.listens).toEqual([]);
    expect(screen.getByText(EMPTY_LIST_TEXT)).toBeInTheDocument();
  });

  it("stops listening when it goes away", async () => {
    const { unmount } = await loaded();
    unmount();
    await flush();
    expect(fakeBridge.listenerCount("trusted-devices-updated")).toBe(0);
  });
});

describe("connect buttons", () => {
  const upper = OFFICE.fingerprint.toUpperCase();
  it.each<[string, ViewerRequestState, string, string, boolean]>([
    ["peer of a connected session (letter case aside)", { session: { fingerprint: upper, connected: true }, pendingFingerprint: null },
      "Connected", "Connected to Office PC", true],
    ["peer of a session still connecting", { session: { fingerprint: upper, connected: false }, pendingFingerprint: null },
      "Connecting…", "Connecting to Office PC", true],
    ["the target of the waiting request", { session: null, pendingFingerprint: OFFICE.fingerprint },
      "Waiting for host…", "Connecting to Office PC", true],
    ["another device's session peer", { session: { fingerprint: LAPTOP.fingerprint, connected: true }, pendingFingerprint: null },
      "Connect", "Connect to Office PC", true],
    ["nothing going on", { session: null, pendingFingerprint: null }, "Connect", "Connect to Office PC", false],
  ])("as %s", async (_name, viewer, text, label, disabled) => {
    await loaded([OFFICE, LAPTOP], { viewer });
    const button = connectOf("Office PC");
    expect(button).toHaveTextContent(text);
    expect(button).toHaveAccessibleName(label);
    expect(button.classList.contains("connected")).toBe(text === "Connected");
    expect(button).toHaveProperty("disabled", disabled);
  });

  it("asks the viewer flow for a view of the pressed device", async () => {
    const { onRequestView } = await loaded();
    fireEvent.click(connectOf("Laptop"));
    expect(onRequestView).toHaveBeenCalledWith(LAPTOP);
  });

  it.each<[string, Options, boolean]>([
    ["without connection information", { context: { connectionInfo: null } }, false],
    ["while the panel is busy", { context: { busy: true } }, true],
    ["while this computer hosts a session", { viewer: { session: { fingerprint: "77".repeat(32), connected: true }, pendingFingerprint: null } }, false],
    ["while a request is waiting", { viewer: { session: null, pendingFingerprint: LAPTOP.fingerprint } }, false],
    ["before a viewer flow is connected", { onRequestView: null }, false],
  ])("are all disabled %s", async (_name, options, removeDisabled) => {
    await loaded([OFFICE, LAPTOP], options);
    expect(connectOf("Office PC")).toBeDisabled();
    expect(connectOf("Laptop")).toBeDisabled();
    expect(removeOf("Laptop")).toHaveProperty("disabled", removeDisabled);
  });

  it.each([
    ["connected over a completed ICE route", "connected", "completed", true],
    ["with ICE still checking", "connected", "checking", false],
    ["while the connection is still being set up", "connecting", "connected", false],
  ] as const)("reads a session snapshot %s", (_name, connectionState, iceConnectionState, connected) => {
    const state = viewerRequestState({
      session: { fingerprint: OFFICE.fingerprint, connectionState, iceConnectionState },
      pendingRequest: null,
    });
    expect(state).toEqual({ session: { fingerprint: OFFICE.fingerprint, connected }, pendingFingerprint: null });
  });
});

describe("removal confirmation", () => {
  const user = () => userEvent.setup({ delay: null });

  it("opens on Keep trusted, keeps Tab inside, and Escape returns the focus to the opener", async () => {
    await loaded();
    const u = user();
    await u.click(removeOf("Office PC"));
    expect(dialog()).toHaveTextContent(
      "Office PC will no longer be trusted on this device and won’t be able to request sessions here. You can pair again later.",
    );
    expect(inDialog("Keep trusted")).toHaveFocus();
    await u.tab();
    expect(inDialog("Remove trust")).toHaveFocus();
    await u.tab();
    expect(inDialog("Keep trusted")).toHaveFocus();
    await u.tab({ shift: true });
    expect(inDialog("Remove trust")).toHaveFocus();
    await u.keyboard("{Escape}");
    expect(dialog()).toBeNull();
    expect(removeOf("Office PC")).toHaveFocus();
    expect(fakeBridge.callsOf("revoke_trusted_device")).toEqual([]);
  });

  it("closes from Keep trusted and from a press on the backdrop, not from a press inside", async () => {
    await loaded();
    fireEvent.click(removeOf("Laptop"));
    fireEvent.mouseDown(dialog()!);
    fireEvent.mouseDown(within(dialog()!).getByText("Remove this computer?"));
    expect(dialog()).not.toBeNull();
    fireEvent.mouseDown(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
    expect(removeOf("Laptop")).toHaveFocus();

    fireEvent.click(removeOf("Laptop"));
    fireEvent.click(inDialog("Keep trusted"));
    expect(dialog()).toBeNull();
    expect(removeOf("Laptop")).toHaveFocus();
  });

  it("cannot be closed while removing; on success the returned list replaces the shown one", async () => {
    const { showErrorNotice } = await loaded();
    fireEvent.click(removeOf("Office PC"));
    fireEvent.click(inDialog("Remove trust"));
    expect(fakeBridge.pending("revoke_trusted_device").args).toEqual({ fingerprint: OFFICE.fingerprint });
    expect(showErrorNotice).toHaveBeenLastCalledWith("");
    expect(inDialog("Removing…")).toBeDisabled();
    expect(inDialog("Keep trusted")).toBeDisabled();

    fireEvent.keyDown(dialog()!, { key: "Escape" });
    fireEvent.mouseDown(dialog()!.parentElement!);
    expect(dialog()).not.toBeNull();

    await fakeBridge.pending("revoke_trusted_device").resolve([LAPTOP]);
    expect(dialog()).toBeNull();
    expect(rows()).toEqual(["Laptop"]);
  });

  it("on failure stays open with the error in it and in the panel's notice", async () => {
    const { showErrorNotice } = await loaded();
    fireEvent.click(removeOf("Office PC"));
    fireEvent.click(inDialog("Remove trust"));
    await fakeBridge.pending("revoke_trusted_device").reject("secure device key storage failed: locked");
    expect(within(dialog()!).getByRole("alert")).toHaveTextContent("secure device key storage failed: locked");
    expect(showErrorNotice).toHaveBeenLastCalledWith("secure device key storage failed: locked");
    expect(inDialog("Remove trust")).toBeEnabled();
    expect(rows()).toEqual(["Office PC", "Laptop"]);

    // A second try clears the old error first.
    fireEvent.click(inDialog("Remove trust"));
    expect(within(dialog()!).queryByRole("alert")).toBeNull();
  });

  it("stays open for its device when an update drops that device from the list", async () => {
    await loaded();
    fireEvent.click(removeOf("Office PC"));
    fakeBridge.emit("trusted-devices-updated", [LAPTOP]);
    expect(rows()).toEqual(["Laptop"]);
    expect(dialog()).toHaveTextContent("Office PC will no longer be trusted");
    fireEvent.click(inDialog("Keep trusted"));
    expect(dialog()).toBeNull();
  });
});
