import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppNoticeProvider } from "../shared/notices";
import { fakeBridge, flush } from "../test/fakeBridge";
import { ScreenPreview, STOPPED_TEXT, UNSUPPORTED_TEXT } from "./ScreenPreview";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

class FakeTrack extends EventTarget {
  stopped = false;
  stop() {
    // Like a real track: stopping it here does not fire "ended".
    this.stopped = true;
  }
}

function fakeCapture() {
  const track = new FakeTrack();
  const stream = { id: "capture", getTracks: () => [track] } as unknown as MediaStream;
  return { stream, track };
}

/** getDisplayMedia that waits for the test to answer, like the system picker. */
function installPicker() {
  const picker = {
    resolve: (_stream: MediaStream) => {},
    reject: (_error: unknown) => {},
  };
  const getDisplayMedia = vi.fn(
    () =>
      new Promise<MediaStream>((resolve, reject) => {
        picker.resolve = resolve;
        picker.reject = reject;
      }),
  );
  Object.defineProperty(navigator, "mediaDevices", { value: { getDisplayMedia }, configurable: true });
  return { getDisplayMedia, picker };
}

function renderCard(showCard = true) {
  const tree = (show: boolean) => <AppNoticeProvider>{show && <ScreenPreview />}</AppNoticeProvider>;
  const view = render(tree(showCard));
  return { ...view, removeCard: () => view.rerender(tree(false)) };
}

const chooseButton = () => screen.getByRole("button", { name: "Choose a screen" });
const badge = () => screen.getByText(/^(Preview active|Not sharing)$/);
const video = () => screen.getByLabelText("Local screen preview") as HTMLVideoElement;
const errorNotice = () => screen.queryByRole("alert")?.querySelector(".toast-message")?.textContent ?? null;

beforeEach(() => {
  fakeBridge.reset();
  fakeBridge.native = false;
});
afterEach(() => {
  Reflect.deleteProperty(navigator, "mediaDevices");
});

describe("ScreenPreview", () => {
  it("shows the chosen screen until it is stopped, then stops the capture", async () => {
    const { getDisplayMedia, picker } = installPicker();
    const { stream, track } = fakeCapture();
    renderCard();
    expect(badge()).toHaveTextContent("Not sharing");
    expect(video()).not.toBeVisible();

    fireEvent.click(chooseButton());
    expect(getDisplayMedia).toHaveBeenCalledWith({ video: { frameRate: { ideal: 30, max: 30 } }, audio: false });
    const waiting = screen.getByRole("button", { name: "Waiting for screen selection…" });
    expect(waiting).toBeDisabled();
    fireEvent.click(waiting);
    expect(getDisplayMedia).toHaveBeenCalledTimes(1);

    picker.resolve(stream);
    await flush();
    expect(badge()).toHaveTextContent("Preview active");
    expect(video()).toBeVisible();
    expect(video().srcObject).toBe(stream);

    fireEvent.click(screen.getByRole("button", { name: "Stop preview" }));
    expect(track.stopped).toBe(true);
    expect(video().srcObject).toBeNull();
    expect(badge()).toHaveTextContent("Not sharing");
    expect(chooseButton()).toBeEnabled();
    expect(errorNotice()).toBeNull();
  });

  it("stops at once a capture that the picker delivers after the card went away", async () => {
    const { picker } = installPicker();
    const { stream, track } = fakeCapture();
    const { removeCard } = renderCard();
    fireEvent.click(chooseButton());
    removeCard();
    picker.resolve(stream);
    await flush();
    expect(track.stopped).toBe(true);
  });

  it("stops and says so when the capture ends outside the card", async () => {
    const { picker } = installPicker();
    const { stream, track } = fakeCapture();
    renderCard();
    fireEvent.click(chooseButton());
    picker.resolve(stream);
    await flush();
    track.dispatchEvent(new Event("ended"));
    await flush();
    expect(track.stopped).toBe(true);
    expect(badge()).toHaveTextContent("Not sharing");
    expect(errorNotice()).toBe(STOPPED_TEXT);
  });

  it.each([
    ["a cancelled picker", new DOMException("denied", "NotAllowedError"), "Screen sharing was cancelled or permission was denied."],
    ["nothing to share", new DOMException("none", "NotFoundError"), "No screen or window is available to share."],
    ["a busy capture device", new DOMException("busy", "NotReadableError"),
      "This computer could not start capturing this screen. Close other capture apps and try again."],
    ["another DOM exception", new DOMException("Invalid state", "InvalidStateError"), "Screen sharing could not start: Invalid state"],
    ["another error", new TypeError("constraints are not supported"), "Screen sharing could not start: constraints are not supported"],
    ["something that is no error", "no", "Screen sharing could not start. Please try again."],
  ])("reports %s and offers the picker again", async (_name, failure, text) => {
    const { picker } = installPicker();
    renderCard();
    fireEvent.click(chooseButton());
    picker.reject(failure);
    await flush();
    expect(errorNotice()).toBe(text);
    expect(chooseButton()).toBeEnabled();
    expect(badge()).toHaveTextContent("Not sharing");
  });

  it("explains when this environment cannot capture the screen", () => {
    renderCard();
    fireEvent.click(chooseButton());
    expect(errorNotice()).toBe(UNSUPPORTED_TEXT);
    expect(chooseButton()).toBeEnabled();
  });
});
