import { render, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import * as bridge from "./bridge";

vi.mock("./bridge", () => ({
  isNativeShell: vi.fn(() => false),
  invoke: vi.fn(() => new Promise(() => {})),
  listen: vi.fn(() => new Promise(() => {})),
  reportSelfCheck: vi.fn(() => Promise.resolve()),
}));

afterEach(() => {
  history.replaceState(null, "", "#");
});

describe("App", () => {
  it("renders the frame: a main area whose top bar carries the brand", () => {
    render(<App />);
    const main = screen.getByRole("main");
    const topBar = within(main).getByRole("banner");
    expect(within(topBar).getByText("Corvane")).toBeInTheDocument();
    expect(main.querySelector("#overview")).not.toBeNull();
  });

  it.each([
    ["inside the shell with selfcheck=1", true, "#token=ab&selfcheck=1", 1],
    ["inside the shell without selfcheck", true, "#token=ab", 0],
    ["outside the shell with selfcheck=1", false, "#selfcheck=1", 0],
  ])("self-check start %s", (_name, native, hash, runs) => {
    vi.mocked(bridge.isNativeShell).mockReturnValue(native);
    history.replaceState(null, "", hash);
    // StrictMode mounts effects twice; the check must still start only once.
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    expect(bridge.listen).toHaveBeenCalledTimes(runs);
    if (runs > 0) expect(bridge.listen).toHaveBeenCalledWith("self-check", expect.any(Function));
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
});
