// What both approval dialogs (a screen request, a device pairing) do with a
// request that comes in from another computer: listen for it from mount to
// unmount, ask the core once at start for one that arrived before the page
// did (an answer that an event has overtaken is dropped), raise the alert
// when one is shown, and keep the shown request where event handlers and
// continuations read it as of now. Only the core raises a request; the
// dialogs never treat one as authentic by themselves.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { invoke, isNativeShell } from "../bridge";
import { unlistenAll } from "../bridge/subscriptions";
import { errorText } from "./errorText";

/** What a dialog's listeners work with while it is mounted. */
export interface IncomingRequestWatch<R> {
  /** False once the dialog unmounted: late events and answers change nothing. */
  alive(): boolean;
  /**
   * An event decided what is shown: the answer to the start-up question,
   * asked before it, must not bring back an older request.
   */
  decided(): void;
  /** Shows `next` and alerts the user (sound, a flashing window): they may be elsewhere. */
  present(next: R): void;
}

export interface IncomingRequestSetup {
  /** The core's events the dialog listens to, with their handlers. */
  subscribe(): Promise<() => void>[];
  /** The command that answers a request still waiting from before the page started. */
  pendingCommand: string;
  /** Its answer, when no event decided meanwhile. */
  pending(value: unknown): void;
  pendingFailed(error: unknown): void;
  /** Said when the alert fails, before the reason. */
  alertFailedText: string;
}

export interface IncomingRequest<R> {
  /** The request on screen, for rendering. */
  request: R | null;
  /** The same, as of now. */
  shown: RefObject<R | null>;
  /** Whether the dialog is mounted, for continuations. */
  mounted: RefObject<boolean>;
  /** Shows `next` (or nothing) without an alert. */
  show(next: R | null): void;
}

/**
 * `setup` is called once per mount (outside the shell, never), with the
 * watch its handlers use; `showError` reports a failed alert.
 */
export function useIncomingRequest<R>(
  setup: (watch: IncomingRequestWatch<R>) => IncomingRequestSetup,
  showError: (text: string) => void,
): IncomingRequest<R> {
  const [request, setRequest] = useState<R | null>(null);
  const shown = useRef<R | null>(null);
  const mounted = useRef(false);
  // Read by the listeners installed once per mount.
  const latest = useRef({ setup, showError });
  useLayoutEffect(() => {
    latest.current = { setup, showError };
  });

  useEffect(() => {
    mounted.current = true;
    if (!isNativeShell()) {
      return () => {
        mounted.current = false;
      };
    }
    let alive = true;
    // Counts the events that decided what is shown (see `decided`).
    let decidingEvents = 0;

    const watch: IncomingRequestWatch<R> = {
      alive: () => alive,
      decided: () => {
        decidingEvents++;
      },
      present: (next) => {
        shown.current = next;
        setRequest(next);
        invoke("notify_incoming_request").catch((error: unknown) => {
          if (alive) latest.current.showError(`${current.alertFailedText}: ${errorText(error)}`);
        });
      },
    };
    const current = latest.current.setup(watch);
    const subscriptions = current.subscribe();

    const eventsAtCall = decidingEvents;
    invoke(current.pendingCommand).then(
      (value) => {
        if (alive && decidingEvents === eventsAtCall) current.pending(value);
      },
      (error: unknown) => {
        if (alive) current.pendingFailed(error);
      },
    );

    return () => {
      alive = false;
      mounted.current = false;
      unlistenAll(subscriptions);
    };
  }, []);

  const show = (next: R | null) => {
    shown.current = next;
    setRequest(next);
  };

  return { request, shown, mounted, show };
}
