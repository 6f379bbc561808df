import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppNoticeProvider, NOTICE_DISPLAY_MS } from "../shared/notices";
import { advance, fakeBridge, flush } from "../test/fakeBridge";
import { ConnectionWorkspace } from "./ConnectionWorkspace";
import { PAIRING_PEER } from "../test/fixtures";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

const NOW = Date.UTC(2030, 0, 1, 12, 0, 0);
const NOW_S = NOW / 1000;
const IDENTITY = {
  displayName: "Studio PC",
  publicKey: "cd".repeat(32),
  fingerprint: "0123456789abcdef" + "9".repeat(48),
};
const CONNECTION = { endpoint: "wss://signal.example.test/signal", fingerprint: IDENTITY.fingerprint, iceServers: [] };
const OWN = "a".repeat(32);
const JOIN = "b".repeat(32);
const PEER = PAIRING_PEER;

function renderWorkspace({ connected = true } = {}) {
  fakeBridge.respond("get_device_identity", IDENTITY);
  fakeBridge.respond("get_signaling_connection", connected ? CONNECTION : null);
  return render(
    <AppNoticeProvider>
      <ConnectionWorkspace />
    </AppNoticeProvider>,
  );
}

const message = (payload: Record<string, unknown>) => fakeBridge.emit("signaling-message", payload);
const status = (value: string) => fakeBridge.emit("signaling-status", { status: value });
const codeMessage = (requestId: string, extra: Record<string, unknown> = {}) =>
  message({ type: "pairing-code", requestId, code: "12345678", expiresAt: NOW_S + 300, ...extra });

const input = () => screen.getByLabelText("Enter computer code") as HTMLInputElement;
const submitButton = () => input().form!.querySelector<HTMLButtonElement>('button[type="submit"]')!;
const thisComputer = () => screen.getByRole("article", { name: "This computer" });
const connectCard = () => screen.getByRole("article", { name: "Connect to a computer" });
const shownCode = () => within(thisComputer()).queryByText(/^\d{8}$/)?.textContent ?? null;
const errorNotice = () => screen.queryByRole("alert", { name: "" })?.querySelector(".toast-message")?.textContent ?? null;
const toast = () => document.querySelector(".toast-message")?.textContent ?? null;
const creates = () => fakeBridge.callsOf("create_device_pairing_code");

/** Renders a connected workspace whose automatic code request was answered with OWN. */
async function withOwnCode() {
  renderWorkspace();
  await flush();
  await fakeBridge.pending("create_device_pairing_code").resolve(OWN);
  codeMessage(OWN);
}

/**
 * Renders a connected workspace whose automatic code request has been
 * answered (until then the join form waits, as the workspace is loading).
 */
async function ready() {
  renderWorkspace();
  await flush();
  await fakeBridge.pending("create_device_pairing_code").resolve(OWN);
}

/** Renders a connected workspace that has sent a join request answered with JOIN. */
async function joined(code = "87654321") {
  await ready();
  fireEvent.change(input(), { target: { value: code } });
  fireEvent.click(submitButton());
  await fakeBridge.pending("request_device_pairing").resolve(JOIN);
}

const VERIFY = { type: "pairing-verification", requestId: JOIN, verificationCode: "482913" };
const APPROVED = { type: "pairing-result", requestId: JOIN, status: "approved", peer: PEER };
const matchButton = () => within(connectCard()).queryByRole("button", { name: "The numbers match" });

/** The joiner's user saw the same number on the other computer. */
function confirmNumbers() {
  message(VERIFY);
  fireEvent.click(matchButton()!);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  fakeBridge.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("this computer's code", () => {
  it("shows a code that arrived before its create command answered", async () => {
    renderWorkspace();
    await flush();
    const create = fakeBridge.pending("create_device_pairing_code");
    expect(within(thisComputer()).getByText("Getting a secure pairing code…")).toBeInTheDocument();

    codeMessage(OWN);
    expect(shownCode()).toBeNull();
    await create.resolve(OWN);

    expect(shownCode()).toBe("12345678");
    // Asked for by the page itself: the code area shows it, no notice pushes another aside.
    expect(toast()).toBeNull();
    expect(screen.getByText("Your new pairing code is 1 2 3 4 5 6 7 8.")).toBeInTheDocument();
    const bar = screen.getByRole("progressbar", { name: "Pairing code time remaining" });
    expect(bar).toHaveAttribute("aria-valuenow", "300");
    expect(bar).toHaveAttribute("aria-valuetext", "05:00 remaining");
    expect(within(thisComputer()).getByText("New code in")).toBeInTheDocument();
  });

  it("counts down, warns near expiry, and asks for a new code when it expires", async () => {
    await withOwnCode();
    expect(shownCode()).toBe("12345678");
    await advance(1_000);
    expect(within(thisComputer()).getByText("04:59")).toBeInTheDocument();

    await advance(238_999);
    expect(within(thisComputer()).getByText("New code in")).toBeInTheDocument();
    await advance(1);
    expect(within(thisComputer()).getByText("Refreshing soon")).toBeInTheDocument();
    expect(within(thisComputer()).getByText("01:00")).toBeInTheDocument();

    expect(creates()).toHaveLength(1);
    await advance(60_000);
    expect(shownCode()).toBeNull();
    expect(toast()).toBe("Your pairing code expired. A new code is being requested.");
    expect(creates()).toHaveLength(2);
  });

  it.each([
    ["seven digits", { code: "1234567" }],
    ["a letter", { code: "1234567a" }],
    ["an expiry that has passed", { expiresAt: NOW_S }],
    ["no expiry", { expiresAt: undefined }],
  ])("refuses a code with %s", async (_name, extra) => {
    renderWorkspace();
    await flush();
    await fakeBridge.pending("create_device_pairing_code").resolve(OWN);
    codeMessage(OWN, extra);
    expect(shownCode()).toBeNull();
    expect(errorNotice()).toBe("The signaling service returned an invalid pairing code response.");
    expect(within(thisComputer()).queryByText("Getting a secure pairing code…")).toBeNull();
  });

  it.each([
    ["disconnected", "Disconnected from signaling; any unused code was discarded."],
    ["error", "The secure service reported an error; any unused code was discarded."],
  ])("drops the code on %s and asks for a new one once connected again", async (value, text) => {
    await withOwnCode();
    status(value);
    expect(shownCode()).toBeNull();
    // Said where the code was: the connection's own notice is what the user needs now.
    expect(toast()).toBeNull();
    expect(within(thisComputer()).getByText(text)).toBeInTheDocument();

    status("connected");
    expect(creates()).toHaveLength(2);
  });

  it("keeps the code when the connection was replaced", async () => {
    await withOwnCode();
    status("replaced");
    expect(shownCode()).toBe("12345678");
    expect(creates()).toHaveLength(1);
  });

  it("ignores a create answer that belongs to a connection lost meanwhile", async () => {
    renderWorkspace();
    await flush();
    const create = fakeBridge.pending("create_device_pairing_code");
    status("disconnected");
    await create.resolve(OWN);
    status("connected");
    // Not blocked by the dead request: a fresh code is asked for.
    await fakeBridge.pending("create_device_pairing_code").resolve("c".repeat(32));
    codeMessage("c".repeat(32));
    expect(shownCode()).toBe("12345678");
  });

  it("makes the user wait a minute after the service refused to issue a code", async () => {
    renderWorkspace();
    await flush();
    await fakeBridge.pending("create_device_pairing_code").resolve(OWN);
    message({ type: "pairing-error", requestId: OWN, code: "pairing-unavailable" });

    const panel = within(thisComputer()).getByRole("alert");
    expect(panel).toHaveTextContent("The service could not issue a pairing code.");
    const retry = within(panel).getByRole("button");
    expect(retry).toHaveTextContent("Refresh code in 01:00");
    expect(retry).toBeDisabled();
    // Joining another computer's code is a different request: it does not wait.
    fireEvent.change(input(), { target: { value: "12345678" } });
    expect(submitButton()).toBeEnabled();

    await advance(60_000);
    expect(retry).toHaveTextContent("Refresh pairing code");
    expect(retry).toBeEnabled();
    fireEvent.click(retry);
    expect(creates()).toHaveLength(2);
  });

  it("offers a retry when the create command fails", async () => {
    renderWorkspace();
    await flush();
    await fakeBridge.pending("create_device_pairing_code").reject("signaling connection failed: not connected");
    const panel = within(thisComputer()).getByRole("alert");
    expect(panel).toHaveTextContent(
      "Pairing could not be completed (signaling connection failed: not connected). Check the other computer's connection and try again.",
    );
    fireEvent.click(within(panel).getByRole("button", { name: "Refresh pairing code" }));
    expect(creates()).toHaveLength(2);
  });

  it("copies the code to the clipboard, or says why not", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await withOwnCode();
    fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith("12345678");
    expect(toast()).toBe("Pairing code copied. Share it only with the intended person.");

    writeText.mockRejectedValue(new DOMException("Document is not focused.", "NotAllowedError"));
    fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
    await flush();
    expect(errorNotice()).toBe("Could not copy the pairing code: Document is not focused.");
  });

  it("shows the whole fingerprint in groups of four, the same form as the dialogs, and copies it exactly", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    renderWorkspace();
    await flush();
    const details = within(thisComputer()).getByText("Device security details").closest("details")!;
    expect(details).not.toHaveAttribute("open");
    expect(within(details).getByText(`0123 4567 89AB CDEF ${"9999 ".repeat(11)}9999`)).toBeInTheDocument();
    fireEvent.click(within(details).getByRole("button", { name: "Copy device fingerprint" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(IDENTITY.fingerprint);
    expect(within(thisComputer()).getByText("Studio PC")).toBeInTheDocument();
    vi.unstubAllGlobals();
  });
});

describe("joining another computer", () => {
  it.each([
    ["12ab34", "1234", "Enter all 8 digits (4/8).", true],
    ["1234567890", "12345678", "8 digits", false],
    ["١٢٣٤٥٦٧٨", "", "8 digits", false],
    ["1234 5678", "12345678", "8 digits", false],
  ])("typing %s keeps %s", async (typed, kept, hint, invalid) => {
    await ready();
    fireEvent.change(input(), { target: { value: typed } });
    expect(input().value).toBe(kept);
    expect(input()).toHaveAttribute("aria-invalid", String(invalid));
    expect(within(connectCard()).getByText(hint)).toBeInTheDocument();
    expect(submitButton()).toHaveProperty("disabled", kept.length !== 8);
  });

  it.each(["2686 3582", "2686-3582", " 26863582 "])("keeps all 8 digits of a pasted %s", async (pasted) => {
    await ready();
    // The clipboard and the field's own length limit are the browser's part of a paste.
    vi.useRealTimers();
    const user = userEvent.setup();
    await user.click(input());
    await user.paste(pasted);
    expect(input().value).toBe("26863582");
  });

  it("sends the code, waits for approval and completes the approved pairing once", async () => {
    await joined("87654321");
    expect(fakeBridge.callsOf("request_device_pairing")[0]!.args).toEqual({ code: "87654321" });
    expect(input().value).toBe("");
    expect(submitButton()).toHaveTextContent("Waiting for approval…");
    // Refuses a second press but keeps the focus where the user pressed.
    expect(submitButton()).toHaveAttribute("aria-disabled", "true");
    fireEvent.click(submitButton());
    expect(fakeBridge.callsOf("request_device_pairing")).toHaveLength(1);
    expect(toast()).toBe("Pairing request sent. Waiting for the code owner to approve.");

    confirmNumbers();
    const approved = APPROVED;
    message(approved);
    expect(fakeBridge.callsOf("complete_device_pairing").map((c) => c.args)).toEqual([{ requestId: JOIN }]);
    await fakeBridge.pending("complete_device_pairing").resolve([PEER]);
    expect(toast()).toBe("Paired with \u2068Office PC\u2069. Both devices now trust one another.");
    expect(submitButton()).toHaveTextContent("Request pairing");

    message(approved);
    expect(fakeBridge.callsOf("complete_device_pairing")).toHaveLength(1);
  });

  it("shows the number to compare while it waits, and only for its own request", async () => {
    const compare = () => within(connectCard()).queryByText(/^Check that the other computer shows/);
    // Told before the join command answered: kept until it does.
    await ready();
    fireEvent.change(input(), { target: { value: "87654321" } });
    fireEvent.click(submitButton());
    message({ type: "pairing-verification", requestId: JOIN, verificationCode: "007431" });
    expect(compare()).toBeNull();
    await fakeBridge.pending("request_device_pairing").resolve(JOIN);
    expect(compare()).toHaveTextContent("Check that the other computer shows 007 431 and approves");
    expect(within(connectCard()).getByText("007 431").tagName).toBe("STRONG");

    // Another request's number (this computer's own, as code owner) is not shown here.
    message({ type: "pairing-verification", requestId: "d".repeat(32), verificationCode: "111111" });
    expect(compare()).toHaveTextContent("007 431");

    // Gone with the wait.
    message({ type: "pairing-result", requestId: JOIN, status: "rejected" });
    expect(compare()).toBeNull();
  });

  it("ends the wait when the core refused the service's identity, and says why", async () => {
    await joined("87654321");
    message({ type: "pairing-verification", requestId: JOIN, verificationCode: "007431" });
    const why = "The signaling service returned an identity other than the one verified. No device was trusted.";
    message({ type: "pairing-verification-failed", requestId: JOIN, message: why });
    expect(errorNotice()).toBe(why);
    expect(submitButton()).toHaveTextContent("Request pairing");
    expect(input().value).toBe("87654321");
    expect(within(connectCard()).queryByText(/^Check that the other computer shows/)).toBeNull();
    expect(fakeBridge.callsOf("complete_device_pairing")).toHaveLength(0);
  });

  describe("completes only once its user confirmed the number", () => {
    const completions = () => fakeBridge.callsOf("complete_device_pairing").map((c) => c.args);
    const waitText = () => within(connectCard()).getByRole("status");

    it("holds an approval that came first until the numbers are confirmed", async () => {
      await joined();
      message(APPROVED);
      expect(completions()).toEqual([]);
      expect(within(connectCard()).queryByText(/^The other computer approved/)).toBeNull();

      message(VERIFY);
      expect(completions()).toEqual([]);
      expect(waitText()).toHaveTextContent("The other computer approved. Confirm that it shows 482 913 to finish.");
      expect(within(connectCard()).getByRole("button", { name: "Cancel" })).toBeInTheDocument();

      fireEvent.click(matchButton()!);
      expect(completions()).toEqual([{ requestId: JOIN }]);
      await fakeBridge.pending("complete_device_pairing").resolve([PEER]);
      expect(toast()).toBe("Paired with \u2068Office PC\u2069. Both devices now trust one another.");
      message(APPROVED);
      expect(completions()).toHaveLength(1);
    });

    it("completes once when the confirmation came before the approval", async () => {
      await joined();
      expect(matchButton()).toBeNull();
      message(VERIFY);
      matchButton()!.focus();
      fireEvent.click(matchButton()!);
      expect(matchButton()).toBeNull();
      // The pressed button is gone; the focus goes to what is left to press.
      expect(within(connectCard()).getByRole("button", { name: "Cancel" })).toHaveFocus();
      expect(waitText()).toHaveTextContent("Waiting for the other computer to approve…");
      expect(completions()).toEqual([]);

      message(APPROVED);
      message(APPROVED);
      expect(completions()).toEqual([{ requestId: JOIN }]);
    });

    it("holds an approval that overtook the join command's answer", async () => {
      const OWNED = "d".repeat(32);
      await ready();
      fireEvent.change(input(), { target: { value: "87654321" } });
      fireEvent.click(submitButton());
      message(APPROVED);
      // One this computer approved as the code owner: whose it is shows once the join's answer names JOIN.
      message({ ...APPROVED, requestId: OWNED });
      expect(completions()).toEqual([]);
      await fakeBridge.pending("request_device_pairing").resolve(JOIN);
      expect(completions()).toEqual([{ requestId: OWNED }]);
      await fakeBridge.pending("complete_device_pairing").resolve([PEER]);
      message(VERIFY);
      expect(completions()).toEqual([{ requestId: OWNED }]);
      expect(waitText()).toHaveTextContent("The other computer approved. Confirm that it shows 482 913 to finish.");
      fireEvent.click(matchButton()!);
      expect(completions()).toEqual([{ requestId: OWNED }, { requestId: JOIN }]);
    });

    it("stores nothing when the user cancels instead of confirming a forged approval", async () => {
      await joined("87654321");
      message(VERIFY);
      message(APPROVED);
      fireEvent.click(within(connectCard()).getByRole("button", { name: "Cancel" }));
      expect(toast()).toBe("Pairing request cancelled. This computer trusts no new device.");
      expect(matchButton()).toBeNull();
      message(APPROVED);
      expect(completions()).toEqual([]);
    });

    it.each([
      ["an earlier join that was refused", { type: "pairing-result", requestId: JOIN, status: "rejected" }],
      ["an earlier join whose request failed", { type: "pairing-error", requestId: JOIN, code: "invalid-code" }],
    ])("does not complete the approval of %s", async (_, ending) => {
      const NEXT = "e".repeat(32);
      await joined("87654321");
      confirmNumbers();
      message(ending);
      fireEvent.change(input(), { target: { value: "11112222" } });
      fireEvent.click(submitButton());
      await fakeBridge.pending("request_device_pairing").resolve(NEXT);

      // Confirmed for JOIN, which ended: neither its approval nor the next join's completes.
      message(APPROVED);
      message({ ...APPROVED, requestId: NEXT });
      expect(completions()).toEqual([]);
      message({ ...VERIFY, requestId: NEXT });
      expect(waitText()).toHaveTextContent("The other computer approved. Confirm that it shows 482 913 to finish.");
      fireEvent.click(matchButton()!);
      expect(completions()).toEqual([{ requestId: NEXT }]);
    });
  });

  it("completes a pairing this computer approved as the code owner, and replaces the spent code", async () => {
    await withOwnCode();
    message({ type: "pairing-result", requestId: "d".repeat(32), status: "approved", peer: PEER });
    await fakeBridge.pending("complete_device_pairing").resolve([PEER]);
    expect(toast()).toBe("Paired with \u2068Office PC\u2069. Both devices now trust one another.");
    // The used code and its countdown are gone; a fresh one is on its way.
    expect(shownCode()).toBeNull();
    expect(creates()).toHaveLength(2);
    await fakeBridge.pending("create_device_pairing_code").resolve("c".repeat(32));
    message({ type: "pairing-code", requestId: "c".repeat(32), code: "55554444", expiresAt: NOW_S + 300 });
    expect(shownCode()).toBe("55554444");
  });

  it("cancels the wait for approval and ignores a late answer to it", async () => {
    await joined("87654321");
    fireEvent.click(within(connectCard()).getByRole("button", { name: "Cancel" }));
    expect(submitButton()).toHaveTextContent("Request pairing");
    expect(submitButton()).toBeEnabled();
    expect(input().value).toBe("87654321");
    expect(toast()).toBe("Pairing request cancelled. This computer trusts no new device.");
    expect(within(connectCard()).queryByRole("button", { name: "Cancel" })).toBeNull();

    message({ type: "pairing-result", requestId: JOIN, status: "approved", peer: PEER });
    expect(fakeBridge.callsOf("complete_device_pairing")).toHaveLength(0);
  });

  it("keeps a join's wait to the join: this computer's own code can still be refreshed", async () => {
    await withOwnCode();
    fireEvent.change(input(), { target: { value: "87654321" } });
    fireEvent.click(submitButton());
    await fakeBridge.pending("request_device_pairing").reject("pairing-error: rate-limited");
    expect(within(connectCard()).getByRole("button", { name: /^Try again in 01:00$/ })).toBeDisabled();
    const refresh = within(thisComputer()).getByRole("button", { name: "Refresh pairing code" });
    expect(refresh).toBeEnabled();
    fireEvent.click(refresh);
    expect(creates()).toHaveLength(2);
  });

  it("does not bring an old failure back as a notice when the connection drops", async () => {
    await ready();
    fireEvent.change(input(), { target: { value: "87654321" } });
    fireEvent.click(submitButton());
    await fakeBridge.pending("request_device_pairing").reject("pairing-error: rate-limited");
    expect(within(connectCard()).getByRole("status")).toHaveTextContent("Too many pairing attempts");
    status("disconnected");
    expect(errorNotice()).toBeNull();
    expect(toast()).toBeNull();
  });

  it("says so when the approved pairing could not be saved, and tries again on a repeated result", async () => {
    await joined();
    confirmNumbers();
    const approved = APPROVED;
    message(approved);
    await fakeBridge.pending("complete_device_pairing").reject("secure device key storage failed: locked");
    expect(errorNotice()).toBe(
      "Pairing was approved, but local trust could not be saved: secure device key storage failed: locked",
    );
    message(approved);
    expect(fakeBridge.callsOf("complete_device_pairing")).toHaveLength(2);
  });

  it.each([
    ["rejected", "The other computer rejected pairing. No device was trusted.", ""],
    ["expired", "Pairing request expired. No device was trusted. Ask the other computer for a fresh code.", "87654321"],
  ])("reports a %s request", async (result, text, inputAfter) => {
    await joined("87654321");
    message({ type: "pairing-result", requestId: "f".repeat(32), status: result });
    expect(submitButton()).toHaveTextContent("Waiting for approval…");

    message({ type: "pairing-result", requestId: JOIN, status: result });
    expect(toast()).toBe(text);
    expect(input().value).toBe(inputAfter);
    expect(submitButton()).not.toHaveTextContent("Waiting for approval…");
  });

  it("counts the rate limit down from 01:00, one step per second, then allows a retry", async () => {
    await joined("87654321");
    message({ type: "pairing-error", requestId: JOIN, code: "rate-limited" });

    const panel = within(connectCard()).getByRole("status");
    expect(panel).toHaveTextContent(
      "Too many pairing attempts were made recently. Please wait 60 seconds before trying again.",
    );
    expect(input().value).toBe("87654321");
    const retry = within(panel).getByRole("button");
    for (let left = 60; left > 0; left--) {
      const mm = String(Math.floor(left / 60)).padStart(2, "0");
      const ss = String(left % 60).padStart(2, "0");
      expect(retry).toHaveTextContent(`Try again in ${mm}:${ss}`);
      expect(retry).toBeDisabled();
      expect(submitButton()).toBeDisabled();
      await advance(1_000);
    }
    expect(retry).toHaveTextContent("Try pairing again");
    expect(retry).toBeEnabled();
    expect(submitButton()).toBeEnabled();

    fireEvent.click(retry);
    expect(fakeBridge.callsOf("request_device_pairing")).toHaveLength(2);
  });

  it("needs a different code after invalid-code", async () => {
    await joined("87654321");
    message({ type: "pairing-error", requestId: JOIN, code: "invalid-code" });
    const retry = within(connectCard()).getByRole("button", { name: "Enter the new code to retry" });
    expect(retry).toBeDisabled();
    expect(submitButton()).toBeDisabled();
    fireEvent.submit(input().form!);
    expect(fakeBridge.callsOf("request_device_pairing")).toHaveLength(1);

    fireEvent.change(input(), { target: { value: "87654320" } });
    expect(retry).toHaveTextContent("Try pairing again");
    expect(retry).toBeEnabled();
    expect(submitButton()).toBeEnabled();
  });

  it("keeps an error that arrived before the join command answered", async () => {
    await ready();
    fireEvent.change(input(), { target: { value: "87654321" } });
    fireEvent.click(submitButton());
    message({ type: "pairing-error", requestId: JOIN, code: "peer-unavailable" });
    await fakeBridge.pending("request_device_pairing").resolve(JOIN);

    expect(within(connectCard()).getByRole("status")).toHaveTextContent(
      "The computer that owns this code is not connected.",
    );
    expect(input().value).toBe("87654321");
    expect(submitButton()).toHaveTextContent("Request pairing");
  });

  it("puts the code back when the join command fails", async () => {
    await ready();
    fireEvent.change(input(), { target: { value: "87654321" } });
    fireEvent.click(submitButton());
    expect(submitButton()).toHaveTextContent("Sending request…");
    await fakeBridge.pending("request_device_pairing").reject(
      "signaling connection failed: duplicate-request",
    );
    expect(within(connectCard()).getByRole("status")).toHaveTextContent(
      "A pairing request is already active for this computer.",
    );
    expect(input().value).toBe("87654321");
  });
});

describe("start", () => {
  it("trusts a status event over an older connection answer", async () => {
    fakeBridge.respond("get_device_identity", IDENTITY);
    render(
      <AppNoticeProvider>
        <ConnectionWorkspace />
      </AppNoticeProvider>,
    );
    await flush();
    status("connected");
    await fakeBridge.pending("create_device_pairing_code").resolve(OWN);
    await fakeBridge.pending("get_signaling_connection").resolve(null);
    // Still connected as far as the workspace knows: joining is possible.
    fireEvent.change(input(), { target: { value: "12345678" } });
    expect(submitButton()).toBeEnabled();
  });

  it("keeps offering to load the device details again after their error notice went", async () => {
    fakeBridge.respond("get_signaling_connection", null);
    render(
      <AppNoticeProvider>
        <ConnectionWorkspace />
      </AppNoticeProvider>,
    );
    await flush();
    await fakeBridge.pending("get_device_identity").reject("device identity lock is unavailable");
    expect(errorNotice()).toBe("device identity lock is unavailable");
    expect(within(thisComputer()).getByText("Device name unavailable")).toBeInTheDocument();

    await advance(NOTICE_DISPLAY_MS.error);
    const retry = within(thisComputer()).getByRole("button", { name: "Retry device details" });
    fireEvent.click(retry);
    expect(within(thisComputer()).getByText("Loading device name…")).toBeInTheDocument();
    await fakeBridge.pending("get_device_identity").resolve(IDENTITY);
    expect(within(thisComputer()).getByText("Studio PC")).toBeInTheDocument();
    expect(within(thisComputer()).queryByRole("button", { name: "Retry device details" })).toBeNull();
  });

  it("outside the app calls nothing and says that pairing needs the app", async () => {
    fakeBridge.native = false;
    render(
      <AppNoticeProvider>
        <ConnectionWorkspace />
      </AppNoticeProvider>,
    );
    await flush();
    expect(errorNotice()).toBe("Device identity is available only in the Corvane app.");
    expect(within(thisComputer()).getByText("Connect to the secure service to get a code.")).toBeInTheDocument();
    fireEvent.change(input(), { target: { value: "12345678" } });
    expect(submitButton()).toBeDisabled();
    act(() => {
      fireEvent.submit(input().form!);
    });
    expect(fakeBridge.calls).toEqual([]);
    expect(fakeBridge.listens).toEqual([]);
  });
});
