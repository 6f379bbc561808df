// The one modal dialog frame of the page: a backdrop over everything, the
// rest of the page made inert (no clicks, no focus, hidden from assistive
// technology), Tab and Shift+Tab kept inside the dialog, Escape and a press
// on the backdrop as the dialog's way out (when it has one), and the focus
// returned on close to where the user was.
//
// The dialog is placed directly under <body>, so "the rest of the page" is
// simply every other child of <body>. Two dialogs can be open at once (a
// pairing and a screen request may arrive together); the newest one is on
// top and the older one is inert until the newer one closes.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

const FOCUSABLE =
  'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

/** The open dialogs' hosts, oldest first. */
const openHosts: HTMLElement[] = [];
/** The elements this module made inert, so that only those are restored. */
const madeInert = new Set<Element>();

function updateInert(): void {
  const top = openHosts.at(-1) ?? null;
  for (const child of [...document.body.children]) {
    const shouldBeInert = top !== null && child !== top;
    if (shouldBeInert && !child.hasAttribute("inert")) {
      child.setAttribute("inert", "");
      madeInert.add(child);
    } else if (!shouldBeInert && madeInert.has(child)) {
      child.removeAttribute("inert");
      madeInert.delete(child);
    }
  }
  for (const element of [...madeInert]) {
    if (!element.isConnected) madeInert.delete(element);
  }
}

function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.getAttribute("aria-hidden") !== "true",
  );
}

export interface ModalProps {
  /** The id of the dialog's title. */
  labelledBy: string;
  describedBy?: string;
  role?: "dialog" | "alertdialog";
  className?: string;
  /** Receives the focus when the dialog opens (the dialog itself when absent). */
  initialFocus?: RefObject<HTMLElement | null>;
  /**
   * Escape and a press on the backdrop (not inside the dialog). Without it
   * the dialog can only be left through its own buttons.
   */
  onDismiss?: () => void;
  /**
   * Whether a press on the backdrop dismisses too (default). A decision that
   * matters (an approval) should not be taken by a stray click.
   */
  backdropDismisses?: boolean;
  /**
   * While true the dialog's buttons are disabled: the focus is held on the
   * dialog itself so that Tab and Escape keep working.
   */
  busy?: boolean;
  /**
   * Where the focus goes on close; by default back to the element that had
   * it when the dialog opened, if that is still on the page.
   */
  returnFocus?: () => HTMLElement | null;
  children: ReactNode;
}

export function Modal({
  labelledBy,
  describedBy,
  role = "dialog",
  className,
  initialFocus,
  onDismiss,
  backdropDismisses = true,
  busy = false,
  returnFocus,
  children,
}: ModalProps) {
  const [host] = useState(() => document.createElement("div"));
  const dialog = useRef<HTMLDivElement>(null);
  // The latest callbacks, for listeners installed once.
  const latest = useRef({ onDismiss, returnFocus, initialFocus });
  useLayoutEffect(() => {
    latest.current = { onDismiss, returnFocus, initialFocus };
  });

  useLayoutEffect(() => {
    const previous = document.activeElement;
    host.className = "modal-layer";
    document.body.appendChild(host);
    openHosts.push(host);
    updateInert();
    (latest.current.initialFocus?.current ?? dialog.current)?.focus();

    const isTop = () => openHosts.at(-1) === host;
    const onKeyDown = (event: KeyboardEvent) => {
      const box = dialog.current;
      if (!isTop() || !box) return;
      if (event.key === "Escape") {
        if (latest.current.onDismiss) {
          event.preventDefault();
          latest.current.onDismiss();
        }
        return;
      }
      if (event.key !== "Tab") return;
      const focusable = focusableIn(box);
      const first = focusable[0];
      const last = focusable.at(-1);
      const active = document.activeElement;
      const inside = active instanceof Node && box.contains(active) && active !== box;
      let next: HTMLElement | undefined;
      if (!first || !last) next = box;
      else if (!inside) next = event.shiftKey ? last : first;
      else if (event.shiftKey && active === first) next = last;
      else if (!event.shiftKey && active === last) next = first;
      if (next) {
        event.preventDefault();
        next.focus();
      }
    };
    // Focus that ends up outside the top dialog (a script, a click that
    // reached the page) is brought back in.
    const onFocusIn = (event: FocusEvent) => {
      if (!isTop() || !dialog.current) return;
      if (event.target instanceof Node && !host.contains(event.target)) dialog.current.focus();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);

    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
      const index = openHosts.indexOf(host);
      if (index >= 0) openHosts.splice(index, 1);
      host.remove();
      updateInert();
      // A dialog still open underneath keeps the focus.
      if (openHosts.length > 0) return;
      const target =
        latest.current.returnFocus?.() ?? (previous instanceof HTMLElement ? previous : null);
      if (target?.isConnected) target.focus();
    };
    // Opened once per mount; the callbacks are read through `latest`.
  }, [host]);

  useEffect(() => {
    // The focused button is about to be disabled; keep the focus in the dialog.
    if (busy) dialog.current?.focus();
  }, [busy]);

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // A press beside the dialog must not take the focus out of it.
        event.preventDefault();
        if (backdropDismisses) latest.current.onDismiss?.();
      }}
    >
      <div
        ref={dialog}
        className={className ? `modal ${className}` : "modal"}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>,
    host,
  );
}
