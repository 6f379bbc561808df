import { fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

function Dialog({ name, onDismiss, busy = false }: { name: string; onDismiss?: () => void; busy?: boolean }) {
  const first = useRef<HTMLButtonElement>(null);
  return (
    <Modal labelledBy={`${name}-title`} initialFocus={first} onDismiss={onDismiss} busy={busy}>
      <h2 id={`${name}-title`}>{name}</h2>
      <button ref={first}>{`${name} first`}</button>
      <button disabled>{`${name} disabled`}</button>
      <button>{`${name} last`}</button>
    </Modal>
  );
}

function Page({ dialogs, onDismiss }: { dialogs: string[]; onDismiss?: () => void }) {
  return (
    <>
      <button>page button</button>
      {dialogs.map((name) => (
        <Dialog key={name} name={name} onDismiss={onDismiss} />
      ))}
    </>
  );
}

const button = (name: string) => screen.getByRole("button", { name, hidden: true });
const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });

describe("Modal", () => {
  it("makes the page behind it inert, keeps Tab inside, and gives the focus back on close", () => {
    const { container, rerender } = render(<Page dialogs={[]} />);
    button("page button").focus();
    rerender(<Page dialogs={["A"]} />);

    expect(container).toHaveAttribute("inert");
    expect(screen.getByRole("dialog")).toHaveAttribute("aria-modal", "true");
    expect(button("A first")).toHaveFocus();
    tab(true);
    expect(button("A last")).toHaveFocus();
    tab();
    expect(button("A first")).toHaveFocus();
    tab();
    // The disabled button in between is passed over by the browser itself; the edges wrap.
    button("A last").focus();
    tab();
    expect(button("A first")).toHaveFocus();

    rerender(<Page dialogs={[]} />);
    expect(container).not.toHaveAttribute("inert");
    expect(button("page button")).toHaveFocus();
  });

  it("keeps the focus inside after a press on the backdrop, and brings back focus that strayed", () => {
    const onDismiss = vi.fn();
    render(<Page dialogs={["A"]} onDismiss={onDismiss} />);
    const backdrop = screen.getByRole("dialog").parentElement!;
    const press = fireEvent.mouseDown(backdrop);
    // The press did not move the focus (its default was prevented) and dismissed once.
    expect(press).toBe(false);
    expect(onDismiss).toHaveBeenCalledTimes(1);

    // Focus that got out anyway (before: Shift+Tab from the page body left the dialog).
    (document.activeElement as HTMLElement).blur();
    tab(true);
    expect(button("A last")).toHaveFocus();
    button("page button").focus();
    expect(screen.getByRole("dialog")).toHaveFocus();
  });

  it("dismisses on Escape only when the dialog has a way out", () => {
    const onDismiss = vi.fn();
    const { rerender } = render(<Page dialogs={["A"]} />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    rerender(<Page dialogs={["A"]} onDismiss={onDismiss} />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it("stacks: the newer dialog makes the older one inert until it closes", () => {
    const { container, rerender } = render(<Page dialogs={["A"]} />);
    rerender(<Page dialogs={["A", "B"]} />);
    const [a, b] = screen.getAllByRole("dialog", { hidden: true });
    expect(a!.closest(".modal-layer")).toHaveAttribute("inert");
    expect(b!.closest(".modal-layer")).not.toHaveAttribute("inert");
    expect(button("B first")).toHaveFocus();

    // The older one closes first: the page stays inert under the newer one.
    rerender(<Page dialogs={["B"]} />);
    expect(container).toHaveAttribute("inert");
    expect(b!.closest(".modal-layer")).not.toHaveAttribute("inert");
    rerender(<Page dialogs={[]} />);
    expect(container).not.toHaveAttribute("inert");
  });

  it("holds the focus on the dialog while its buttons are disabled", () => {
    function Busy() {
      const [busy, setBusy] = useState(false);
      return (
        <Modal labelledBy="t" onDismiss={() => {}} busy={busy}>
          <h2 id="t">Busy</h2>
          <button disabled={busy} onClick={() => setBusy(true)}>
            Go
          </button>
        </Modal>
      );
    }
    render(<Busy />);
    fireEvent.click(button("Go"));
    expect(screen.getByRole("dialog")).toHaveFocus();
    // Tab with nothing to focus stays on the dialog.
    tab();
    expect(screen.getByRole("dialog")).toHaveFocus();
  });
});
