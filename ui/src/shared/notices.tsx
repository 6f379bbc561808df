// The page's notices: one toast at a time, errors before status messages.
//
// Components never talk to the toast directly. A component that has something
// to say keeps the text in its own state and places an <AppNotice> (or a
// <TextNotice>) while that text is not empty; the notice's on-dismiss empties
// the text again. So whatever makes a notice go away (its timer, the close
// button, a newer notice, or a refusal because an error is on screen) also
// clears the text that raised it, and the component's state never claims to
// show something the user cannot see. The other way round, a TextNotice whose
// owner empties the text takes its notice down.

import {
  createContext,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { invoke, isNativeShell } from "../bridge";

export type NoticeVariant = "status" | "error";

/** How long a notice stays before it dismisses itself. */
export const NOTICE_DISPLAY_MS: Record<NoticeVariant, number> = {
  error: 12_000,
  status: 7_000,
};

/**
 * A notice that replaces another this soon after it appeared plays no sound:
 * one thing that happened (a lost connection, which also ends a session and
 * drops a pairing code) is one sound, however many notices it raises.
 */
export const QUIET_REPLACEMENT_MS = 1_000;
/**
 * Progress on one matter ("Reconnecting… (4/6)" after "(3/6)") plays no
 * sound either, even when the previous word timed out during a long wait.
 */
export const QUIET_PROGRESS_MS = 60_000;

interface Notice {
  id: number;
  message: string;
  variant: NoticeVariant;
  onDismiss: () => void;
  source: object | undefined;
  shownAt: number;
}

interface NoticeApi {
  /**
   * The new notice's id, or null when it was refused. A notice from the same
   * `source` of progress as the last notice is a newer word on the same
   * matter and plays no sound.
   */
  showNotice(message: string, variant: NoticeVariant, onDismiss: () => void, source?: object): number | null;
  dismissNotice(id: number): void;
}

const NoticeContext = createContext<NoticeApi | null>(null);
/** Where the toast goes when the page has a place for it (see NoticeArea). */
const AreaContext = createContext<((element: HTMLElement | null) => void) | null>(null);

function playNotificationSound(): void {
  // Outside the app there is no core to ask, and a silent page is expected.
  if (!isNativeShell()) return;
  invoke("play_notification_sound").catch((error: unknown) => {
    // A missing sound is not worth interrupting the user for.
    console.error("Could not play the notification sound:", error);
  });
}

export function AppNoticeProvider({ children }: { children: ReactNode }) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [area, setArea] = useState<HTMLElement | null>(null);
  // The decisions below must see the notice as of now, not as of the last render.
  const current = useRef<Notice | null>(null);
  const nextId = useRef(1);
  const last = useRef<{ source: object | undefined; at: number }>({ source: undefined, at: -Infinity });

  const api = useMemo<NoticeApi>(() => {
    const makeCurrent = (next: Notice | null) => {
      current.current = next;
      setNotice(next);
    };
    return {
      showNotice(message, variant, onDismiss, source) {
        const shown = current.current;
        if (shown?.variant === "error" && variant === "status") {
          // An error stays readable; the status message is dropped at once.
          onDismiss();
          return null;
        }
        if (shown) {
          makeCurrent(null);
          shown.onDismiss();
        }
        const now = Date.now();
        const quiet =
          (shown !== null && now - shown.shownAt < QUIET_REPLACEMENT_MS) ||
          (source !== undefined && last.current.source === source && now - last.current.at < QUIET_PROGRESS_MS);
        last.current = { source, at: now };
        const id = nextId.current++;
        makeCurrent({ id, message, variant, onDismiss, source, shownAt: now });
        if (!quiet) playNotificationSound();
        return id;
      },
      dismissNotice(id) {
        const shown = current.current;
        if (shown?.id !== id) return;
        makeCurrent(null);
        shown.onDismiss();
      },
    };
  }, []);

  useEffect(() => {
    if (!notice) return;
    // Tied to this notice: replacing or removing it cancels the timer.
    const timer = setTimeout(() => api.dismissNotice(notice.id), NOTICE_DISPLAY_MS[notice.variant]);
    return () => clearTimeout(timer);
  }, [notice, api]);

  const toast = notice && (
    <div
      key={notice.id}
      className={`toast toast-${notice.variant}`}
      role={notice.variant === "error" ? "alert" : "status"}
      aria-live={notice.variant === "error" ? "assertive" : "polite"}
    >
      <p className="toast-message">{notice.message}</p>
      <button
        type="button"
        className="toast-close"
        aria-label="Dismiss notification"
        title="Dismiss"
        onClick={() => api.dismissNotice(notice.id)}
      >
        ×
      </button>
    </div>
  );

  return (
    <NoticeContext.Provider value={api}>
      <AreaContext.Provider value={setArea}>
        {children}
        {area ? createPortal(toast, area) : toast}
      </AreaContext.Provider>
    </NoticeContext.Provider>
  );
}

/**
 * The place of the toast in the page's flow. A toast laid over the page
 * covers whatever control lies beneath it (at narrow widths, the very button
 * the user needs next); in the flow it pushes the page down instead.
 */
export function NoticeArea({ className }: { className?: string }) {
  const register = useContext(AreaContext);
  return <div ref={register} className={className} />;
}

export interface AppNoticeProps {
  message: string;
  variant: NoticeVariant;
  onDismiss: () => void;
}

function useNoticeApi(): NoticeApi {
  const api = useContext(NoticeContext);
  if (!api) throw new Error("AppNotice must be rendered inside AppNoticeProvider.");
  return api;
}

/**
 * Shows `message` (unless empty) when first rendered and whenever the message,
 * variant or occasion changes, and keeps the id of the notice it raised in `shownId`
 * (null when refused). The notice runs the on-dismiss this element received
 * last while it was showing that message: a notice replaced by this
 * element's own next message must not run the on-dismiss meant for the next.
 */
function useShowNotice(
  api: NoticeApi,
  message: string,
  variant: NoticeVariant,
  onDismiss: () => void,
  shownId: { current: number | null },
  /** A change of this value also shows the message anew. */
  occasion = 0,
  /** Successive messages are progress on one matter (see showNotice). */
  progress = false,
): void {
  const [progressSource] = useState(() => ({}));
  const source = progress ? progressSource : undefined;
  const shown = useRef<{ message: string; variant: NoticeVariant; occasion: number } | null>(null);
  const handle = useRef<{ onDismiss: () => void } | null>(null);
  useLayoutEffect(() => {
    if (message === "") {
      shown.current = handle.current = null;
      return;
    }
    const last = shown.current;
    if (
      last &&
      handle.current &&
      last.message === message &&
      last.variant === variant &&
      last.occasion === occasion
    ) {
      // Same notice (also when React runs the effect twice on mount in
      // development): only the on-dismiss may have changed.
      handle.current.onDismiss = onDismiss;
      return;
    }
    shown.current = { message, variant, occasion };
    const current = { onDismiss };
    handle.current = current;
    shownId.current = api.showNotice(message, variant, () => current.onDismiss(), source);
  });
}

/**
 * Shows `message` when placed and whenever the message or variant changes.
 * Removing it leaves its notice on screen until that notice goes away by
 * itself (a closing dialog does not take its last word with it).
 */
export function AppNotice({ message, variant, onDismiss }: AppNoticeProps) {
  const api = useNoticeApi();
  const shownId = useRef<number | null>(null);
  useShowNotice(api, message, variant, onDismiss, shownId);
  return null;
}

/** A notice text together with the way to clear it (see noticeText.ts). */
export interface NoticeSource {
  readonly text: string;
  readonly serial: number;
  clear(serial: number): void;
}

/**
 * Shows `source.text` as a notice while it is not empty, like an AppNotice
 * placed for it, and shows it anew each time the owner sets it (the same
 * words can report a new event, such as another wait for the service).
 * When the owner empties the text itself (the thing it said is over: the
 * connection is back, a retry starts), the notice it raised goes too;
 * otherwise a stale error would stay up and refuse the news.
 */
export function TextNotice({
  source,
  variant,
  progress = false,
}: {
  source: NoticeSource;
  variant: NoticeVariant;
  /** Each new text is progress on the same matter, and plays no sound. */
  progress?: boolean;
}) {
  const api = useNoticeApi();
  const shownId = useRef<number | null>(null);
  const { text, serial, clear } = source;
  useShowNotice(api, text, variant, () => clear(serial), shownId, serial, progress);
  useLayoutEffect(() => {
    if (text !== "" || shownId.current === null) return;
    // A no-op when the notice already went away (and emptied the text).
    api.dismissNotice(shownId.current);
    shownId.current = null;
  }, [api, text]);
  return null;
}
