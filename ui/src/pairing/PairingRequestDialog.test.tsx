import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { groupedFingerprint } from "../shared/Fingerprint";
import { AppNoticeProvider } from "../shared/notices";
import { fakeBridge, flush } from "../test/fakeBridge";
import { PairingRequestDialog } from "./PairingRequestDialog";
import { PAIRING_PEER } from "../test/fixtures";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const REQUEST_ID = "d".repeat(32);
const PEER = PAIRING_PEER;
const REQUEST = { type: "pairing-request", requestId: REQUEST_ID, peer: PEER, expiresAt: 1_900_000_000 };

function renderDialog() {
  return render(
    <AppNoticeProvider>
      <button>elsewhere</button>
      <PairingRequestDialog />
    </AppNoticeProvider>,
  );
}

const dialog = () => screen.queryByRole("dialog", { name: "Incoming device pairing" });
const toast = () => document.querySelector(".toast-message")?.textContent ?? null;
const message = (payload: unknown) => fakeBridge.emit("signaling-message", payload);

const NUMBER = { type: "pairing-verification", requestId: REQUEST_ID, verificationCode: "048291" };

/** A dialog showing REQUEST, raised by the service's event; with the number unless told otherwise. */
async function shown({ verified = true } = {}) {
  fakeBridge.respond("get_pending_device_pairing_request", null);
  renderDialog();
  await flush();
  screen.getByRole("button", { name: "elsewhere" }).focus();
  message(REQUEST);
  if (verified) message(NUMBER);
  return dialog()!;
}

beforeEach(() => {
  fakeBridge.reset();
});

describe("PairingRequestDialog", () => {
  it("shows the authenticated device, alerts the user and focuses Reject", async () => {
    const d = await shown();
    expect(d).toHaveAttribute("aria-modal", "true");
    expect(within(d).getByText("ONE-TIME PAIRING APPROVAL")).toBeInTheDocument();
    // Isolated from the sentence's direction: a name is another computer's text.
    expect(within(d).getByText("Office PC").tagName).toBe("BDI");
    expect(within(d).getByText("Office PC").closest("strong")).not.toBeNull();
    expect(d).toHaveAccessibleDescription(
      "Office PC entered your short-lived code. This identity was authenticated by the signaling service. Approving trusts each device on the other—no second code is needed.",
    );
    expect(within(d).getByText(groupedFingerprint(PEER.fingerprint))).toBeInTheDocument();
    expect(within(d).getByText("Pair devices only. Screen sharing remains separately approval-gated.")).toBeInTheDocument();
    expect(fakeBridge.callsOf("notify_incoming_request")).toHaveLength(1);
    expect(within(d).getByRole("button", { name: "Reject" })).toHaveFocus();
  });

  it("sends the approval, stays open until the service confirms, then says so", async () => {
    const d = await shown();
    fireEvent.click(within(d).getByRole("button", { name: "Approve pairing" }));
    expect(fakeBridge.pending("respond_to_device_pairing").args).toEqual({
      requestId: REQUEST_ID,
      approved: true,
    });
    const buttons = [
      within(d).getByRole("button", { name: "Reject" }),
      within(d).getByRole("button", { name: "Sending…" }),
    ];
    expect(buttons.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);

    await fakeBridge.pending("respond_to_device_pairing").resolve(null);
    expect(dialog()).not.toBeNull();

    message({ type: "pairing-result", requestId: "e".repeat(32), status: "rejected" });
    expect(dialog()).not.toBeNull();
    message({ type: "pairing-result", requestId: REQUEST_ID, status: "approved", peer: PEER });
    expect(dialog()).toBeNull();
    expect(toast()).toBe("Pairing approved. Both devices are being added as trusted.");
    // Focus goes back to where the user was.
    expect(screen.getByRole("button", { name: "elsewhere" })).toHaveFocus();
  });

  it("cannot approve before the number is known, then asks to compare it in two groups", async () => {
    const d = await shown({ verified: false });
    const approve = within(d).getByRole("button", { name: "Approve pairing" });
    expect(approve).toBeDisabled();
    expect(within(d).getByText("Waiting for the other computer's verification number…")).toBeInTheDocument();
    fireEvent.click(approve);
    expect(fakeBridge.callsOf("respond_to_device_pairing")).toHaveLength(0);
    // Another request's number is not this one's.
    message({ ...NUMBER, requestId: "e".repeat(32) });
    expect(approve).toBeDisabled();
    // Rejecting needs no number.
    expect(within(d).getByRole("button", { name: "Reject" })).toBeEnabled();

    message(NUMBER);
    const said = within(d).getByText("048 291");
    expect(said.tagName).toBe("STRONG");
    expect(said.parentElement).toHaveTextContent("Approve only if the other computer shows 048 291");
    expect(approve).toBeEnabled();
    fireEvent.click(approve);
    expect(fakeBridge.pending("respond_to_device_pairing").args).toEqual({ requestId: REQUEST_ID, approved: true });
  });

  it.each([
    ["five digits", "04829"],
    ["a space", "048 291"],
    ["a number", 48291],
  ])("ignores a number with %s", async (_name, verificationCode) => {
    const d = await shown({ verified: false });
    message({ ...NUMBER, verificationCode });
    expect(within(d).getByRole("button", { name: "Approve pairing" })).toBeDisabled();
  });

  it("uses a number that was told before the request was shown", async () => {
    fakeBridge.respond("get_pending_device_pairing_request", null);
    renderDialog();
    await flush();
    message(NUMBER);
    message(REQUEST);
    expect(within(dialog()!).getByText("048 291")).toBeInTheDocument();
  });

  it("lets the user answer again when sending the answer failed", async () => {
    const d = await shown();
    fireEvent.click(within(d).getByRole("button", { name: "Reject" }));
    expect(fakeBridge.pending("respond_to_device_pairing").args).toEqual({
      requestId: REQUEST_ID,
      approved: false,
    });
    await fakeBridge.pending("respond_to_device_pairing").reject("signaling connection failed: channel closed");
    expect(toast()).toBe("signaling connection failed: channel closed");
    expect(within(d).getByRole("button", { name: "Reject" })).toBeEnabled();
    expect(within(d).getByRole("button", { name: "Approve pairing" })).toBeEnabled();
  });

  it.each([
    ["a rejected result", "signaling-message", { type: "pairing-result", requestId: REQUEST_ID, status: "rejected" },
      "Pairing rejected. No trust was added."],
    ["an expired result", "signaling-message", { type: "pairing-result", requestId: REQUEST_ID, status: "expired" },
      "Pairing expired or disconnected. No trust was added."],
    ["an error with a code", "signaling-message", { type: "pairing-error", requestId: REQUEST_ID, code: "pairing-expired" },
      "The pairing request expired."],
    ["an error with another code", "signaling-message", { type: "pairing-error", requestId: REQUEST_ID, code: "rate-limited" },
      "Pairing could not be completed (rate-limited)."],
    ["an error without a code", "signaling-message", { type: "pairing-error", requestId: REQUEST_ID },
      "Pairing could not be completed."],
    ["a disconnection", "signaling-status", { status: "disconnected" },
      "Signaling disconnected. No pairing was completed."],
    ["a service error", "signaling-status", { status: "error", message: "Malformed signaling frame received." },
      "Signaling disconnected. No pairing was completed."],
    ["a replaced connection", "signaling-status", { status: "replaced" },
      "Signaling disconnected. No pairing was completed."],
    ["the core's own rejection", "signaling-message",
      { type: "pairing-verification-failed", requestId: REQUEST_ID,
        message: "The pairing request could not be verified. No device was trusted." },
      "The pairing request could not be verified. No device was trusted."],
  ])("closes on %s and tells why", async (_name, event, payload, text) => {
    await shown();
    fakeBridge.emit(event, payload);
    expect(dialog()).toBeNull();
    expect(toast()).toBe(text);
  });

  it("shows a request the core already holds at start", async () => {
    renderDialog();
    await flush();
    await fakeBridge.pending("get_pending_device_pairing_request").resolve({
      requestId: REQUEST_ID,
      peer: PEER,
      expiresAt: 1_900_000_000,
      verificationCode: "913004",
    });
    expect(dialog()).not.toBeNull();
    expect(within(dialog()!).getByText("913 004")).toBeInTheDocument();
    expect(within(dialog()!).getByRole("button", { name: "Approve pairing" })).toBeEnabled();
    expect(fakeBridge.callsOf("notify_incoming_request")).toHaveLength(1);
  });

  it("does not bring back a request whose outcome arrived before the core's answer", async () => {
    renderDialog();
    await flush();
    message({ type: "pairing-result", requestId: REQUEST_ID, status: "expired" });
    await fakeBridge.pending("get_pending_device_pairing_request").resolve({
      requestId: REQUEST_ID,
      peer: PEER,
      expiresAt: 1_900_000_000,
    });
    expect(dialog()).toBeNull();
  });

  it.each([
    ["no peer", { ...REQUEST, peer: undefined }],
    ["a peer without a name", { ...REQUEST, peer: { fingerprint: PEER.fingerprint } }],
    ["no request identifier", { ...REQUEST, requestId: undefined }],
    ["not an object", "pairing-request"],
  ])("ignores a request with %s", async (_name, payload) => {
    fakeBridge.respond("get_pending_device_pairing_request", null);
    renderDialog();
    await flush();
    message(payload);
    expect(dialog()).toBeNull();
    expect(fakeBridge.callsOf("notify_incoming_request")).toHaveLength(0);
  });

  it("reports a failed alert without closing", async () => {
    fakeBridge.respond("notify_incoming_request", () => {
      throw "Windows could not flash the window.";
    });
    await shown();
    await flush();
    expect(toast()).toBe("Incoming pairing alert failed: Windows could not flash the window.");
    expect(dialog()).not.toBeNull();
  });

  it("takes Escape as Reject, and does not close on a click beside it", async () => {
    const d = await shown();
    fireEvent.mouseDown(d.parentElement!);
    expect(fakeBridge.callsOf("respond_to_device_pairing")).toHaveLength(0);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(fakeBridge.pending("respond_to_device_pairing").args).toEqual({
      requestId: REQUEST_ID,
      approved: false,
    });
  });

  it("shows its own failure inside the dialog, where the user is looking", async () => {
    const d = await shown();
    fireEvent.click(within(d).getByRole("button", { name: "Approve pairing" }));
    await fakeBridge.pending("respond_to_device_pairing").reject("signaling client is not connected");
    expect(within(d).getByRole("alert")).toHaveTextContent("signaling client is not connected");
  });
});
