import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, fakeBridge, flush } from "../test/fakeBridge";
import { AppNotice, AppNoticeProvider, NOTICE_DISPLAY_MS, TextNotice } from "./notices";
import { useNoticeText, type NoticeTextState } from "./noticeText";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);

/** Two components' worth of notice texts, each shown through a TextNotice. */
const texts: { status?: NoticeTextState; error?: NoticeTextState; second?: NoticeTextState } = {};

function Source({ name, variant }: { name: keyof typeof texts; variant: "status" | "error" }) {
  const text = useNoticeText();
  texts[name] = text;
  return (
    <>
      <TextNotice source={text} variant={variant} />
      <span data-testid={name}>{text.text}</span>
    </>
  );
}

function Page({ withSecond = true }: { withSecond?: boolean }) {
  return (
    <AppNoticeProvider>
      <Source name="status" variant="status" />
      <Source name="error" variant="error" />
      {withSecond && <Source name="second" variant="status" />}
    </AppNoticeProvider>
  );
}

const set = (name: keyof typeof texts, text: string) => act(() => texts[name]!.set(text));
const held = (name: string) => screen.getByTestId(name).textContent;
const toast = () => screen.queryByRole("alert") ?? screen.queryByRole("status");
const sounds = () => fakeBridge.callsOf("play_notification_sound").length;

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("AppNoticeProvider", () => {
  it("refuses a status while an error is shown: nothing appears, its text is cleared, no sound", () => {
    render(<Page />);
    set("error", "Could not load trusted devices: locked");
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load trusted devices: locked");
    expect(sounds()).toBe(1);

    set("status", "Pairing code copied.");
    expect(held("status")).toBe("");
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load trusted devices: locked");
    expect(sounds()).toBe(1);
  });

  it.each([
    ["an error replaces a status", "status", "error", "alert"],
    ["an error replaces an error", "error", "second-error", "alert"],
    ["a status replaces a status", "status", "second", "status"],
  ] as const)("%s and clears the text of the one it replaced", (_name, first, next, role) => {
    render(
      <AppNoticeProvider>
        <Source name="status" variant="status" />
        <Source name="error" variant="error" />
        <Source name="second" variant={next === "second-error" ? "error" : "status"} />
      </AppNoticeProvider>,
    );
    const nextName = next === "second-error" ? "second" : next;
    set(first, "first message");
    set(nextName, "second message");
    expect(screen.getByRole(role)).toHaveTextContent("second message");
    expect(screen.queryByText("first message")).toBeNull();
    expect(held(first)).toBe("");
    expect(held(nextName)).toBe("second message");
    // Both came at once: one sound.
    expect(sounds()).toBe(1);
  });

  it.each<[string, number, boolean, number]>([
    ["another matter a second later sounds again", 1_000, false, 2],
    ["another matter within the second stays quiet", 999, false, 1],
    ["progress on the same matter stays quiet, even after its last word timed out", 20_000, true, 1],
    ["progress on the same matter after a minute sounds again", 60_000, true, 2],
  ])("%s", async (_name, gap, progress, expected) => {
    function Progress() {
      const text = useNoticeText();
      texts.second = text;
      return <TextNotice source={text} variant="status" progress={progress} />;
    }
    render(
      <AppNoticeProvider>
        <Source name="status" variant="status" />
        <Progress />
      </AppNoticeProvider>,
    );
    const [first, next] = progress ? (["second", "second"] as const) : (["status", "second"] as const);
    set(first, "Reconnecting (1/6)");
    await advance(gap);
    set(next, "Reconnecting (2/6)");
    expect(screen.getByRole("status")).toHaveTextContent("Reconnecting (2/6)");
    expect(sounds()).toBe(expected);
  });

  it.each([
    ["error", "alert", NOTICE_DISPLAY_MS.error, 12_000],
    ["status", "status", NOTICE_DISPLAY_MS.status, 7_000],
  ] as const)("dismisses an %s after its display time and clears its text", async (variant, role, shownFor, expected) => {
    expect(shownFor).toBe(expected);
    render(<Page />);
    set(variant, "message");
    await advance(shownFor - 1);
    expect(screen.getByRole(role)).toHaveTextContent("message");
    await advance(1);
    expect(toast()).toBeNull();
    expect(held(variant)).toBe("");
  });

  it("stops the timer of a closed notice; the next one gets its full time", async () => {
    render(<Page />);
    set("status", "first");
    await advance(5_000);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    expect(toast()).toBeNull();
    expect(held("status")).toBe("");

    set("second", "second");
    // The first notice's timer would have fired at 7 s.
    await advance(6_999);
    expect(screen.getByRole("status")).toHaveTextContent("second");
    await advance(1);
    expect(toast()).toBeNull();
  });

  it("keeps a notice whose source went away until its own time is up", async () => {
    const { rerender } = render(<Page />);
    set("second", "still here");
    rerender(<Page withSecond={false} />);
    expect(screen.getByRole("status")).toHaveTextContent("still here");
    await advance(NOTICE_DISPLAY_MS.status);
    expect(toast()).toBeNull();
  });

  it("shows the close button with its label and tooltip, and an error as an assertive alert", () => {
    render(<Page />);
    set("error", "broken");
    const alert = screen.getByRole("alert");
    expect(alert).toHaveAttribute("aria-live", "assertive");
    const close = screen.getByRole("button", { name: "Dismiss notification" });
    expect(close).toHaveAttribute("title", "Dismiss");
    expect(close).toHaveTextContent("×");
  });

  it("writes a failed sound to the console without showing it", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeBridge.respond("play_notification_sound", () => {
      throw "Windows could not play the notification sound.";
    });
    render(<Page />);
    set("status", "hello");
    await flush();
    expect(consoleError).toHaveBeenCalledWith(
      "Could not play the notification sound:",
      "Windows could not play the notification sound.",
    );
    expect(screen.getByRole("status")).toHaveTextContent("hello");
  });

  it("plays no sound outside the app", () => {
    fakeBridge.native = false;
    render(<Page />);
    set("error", "broken");
    expect(screen.getByRole("alert")).toBeInTheDocument();
    expect(fakeBridge.calls).toEqual([]);
  });
});

describe("AppNotice", () => {
  it("shows once when React mounts it twice in development", () => {
    render(
      <StrictMode>
        <Page />
      </StrictMode>,
    );
    set("status", "once");
    expect(sounds()).toBe(1);
    expect(held("status")).toBe("once");
    expect(screen.getByRole("status")).toHaveTextContent("once");
  });

  it("shows again when its message changes, and the newer text survives the replacement", async () => {
    render(<Page />);
    set("error", "first failure");
    set("error", "second failure");
    expect(screen.getByRole("alert")).toHaveTextContent("second failure");
    expect(held("error")).toBe("second failure");
    expect(sounds()).toBe(1);
    await advance(NOTICE_DISPLAY_MS.error);
    expect(held("error")).toBe("");
  });

  it("does not let an old notice clear a text that was cleared and set again", async () => {
    render(<Page />);
    set("error", "attempt failed");
    set("error", "");
    // The old notice is still on screen; the same text comes back.
    set("error", "attempt failed");
    expect(held("error")).toBe("attempt failed");
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    await advance(NOTICE_DISPLAY_MS.error);
    expect(held("error")).toBe("");
    expect(toast()).toBeNull();
  });

  it("runs the on-dismiss it received last", () => {
    const seen: string[] = [];
    function Changing() {
      const [round, setRound] = useState(1);
      return (
        <>
          <AppNotice message="same" variant="status" onDismiss={() => seen.push(`round ${round}`)} />
          <button onClick={() => setRound((r) => r + 1)}>next</button>
        </>
      );
    }
    render(
      <AppNoticeProvider>
        <Changing />
      </AppNoticeProvider>,
    );
    fireEvent.click(screen.getByText("next"));
    fireEvent.click(screen.getByText("next"));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    expect(seen).toEqual(["round 3"]);
  });

  it("fails outside a provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<AppNotice message="x" variant="status" onDismiss={() => {}} />)).toThrow(
      "AppNotice must be rendered inside AppNoticeProvider.",
    );
  });
});
