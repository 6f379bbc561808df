// Clipboard sharing within the current session: which directions are on,
// the clipboard channel, and the item going out and the item coming in.
//
// The host's user decides each direction, for one session at a time: every
// session starts with both off. The host tells its core first
// (set_clipboard_sharing) and then the viewer ("clipboard-state" on the
// control channel, also whenever the channel opens); the viewer tells its own
// core what the host allowed. Either side's "Stop clipboard sharing" turns
// both directions off on both computers ("clipboard-stop"). Nothing is read
// from the core or sent while this computer's sending is off, and nothing is
// written to it while its receiving is off; the cores enforce the same on
// their side. When the session ends, sharing ends with it.

import { deviceName } from "../../shared/deviceNames";
import { errorText } from "../../shared/errorText";
import type { Invoke } from "../../signaling/peerSignals";
import type { RemoteSession, SessionRole } from "../remoteSession";
import {
  anyDirectionOn,
  CLIPBOARD_CHANNEL_LABEL,
  clipboardStateMessage,
  clipboardStopMessage,
  coreSharing,
  readCopiedEvent,
  readReceivedEvent,
  SHARING_OFF,
  type ClipboardControlMessage,
  type ClipboardDirections,
} from "./clipboardProtocol";
import {
  PEER_STOPPED_SHARING_TEXT,
  receivedText,
  sharingChangeFailedText,
  tooLargeToSendText,
} from "./clipboardNotices";
import { storeClipboardHint, storedClipboardHint } from "./clipboardHint";
import { ClipboardReceiver } from "./clipboardReceiver";
import { ClipboardSender } from "./clipboardSender";

export type ClipboardDirection = keyof ClipboardDirections;

/** What the session panel shows of clipboard sharing. */
export interface ClipboardView extends ClipboardDirections {
  /** A change is being made in the core; the controls wait. */
  busy: boolean;
  /** Host: what was allowed with this computer last time, or null. */
  lastAllowed: ClipboardDirections | null;
}

export const EMPTY_CLIPBOARD_VIEW: ClipboardView = { ...SHARING_OFF, busy: false, lastAllowed: null };

export interface ClipboardSharingDeps {
  invoke: Invoke;
  current(): RemoteSession | null;
  isCurrent(session: RemoteSession): boolean;
  /** Sends on the session's control channel; false when dropped. */
  sendControlMessage(session: RemoteSession, message: ClipboardControlMessage): boolean;
  showClipboard(view: ClipboardView): void;
  showStatusNotice(text: string): void;
  showErrorNotice(text: string): void;
}

/** How the user's notices name the other computer: its trusted name where known. */
export function peerName(session: Pick<RemoteSession, "fingerprint" | "displayName" | "role">): string {
  return deviceName(session.fingerprint) ?? (session.role === "host" ? session.displayName : "the other computer");
}

const same = (a: ClipboardDirections, b: ClipboardDirections) =>
  a.hostToViewer === b.hostToViewer && a.viewerToHost === b.viewerToHost;
/** The directions on in both. */
const narrower = (a: ClipboardDirections, b: ClipboardDirections): ClipboardDirections => ({
  hostToViewer: a.hostToViewer && b.hostToViewer,
  viewerToHost: a.viewerToHost && b.viewerToHost,
});
/** The directions on in either. */
const wider = (a: ClipboardDirections, b: ClipboardDirections): ClipboardDirections => ({
  hostToViewer: a.hostToViewer || b.hostToViewer,
  viewerToHost: a.viewerToHost || b.viewerToHost,
});

class SessionClipboard {
  /** As this computer's core has them (the page follows only what the core accepted). */
  directions: ClipboardDirections = SHARING_OFF;
  busy = false;
  /** Host: every direction allowed during this session, for the hint. */
  allowed: ClipboardDirections = SHARING_OFF;
  lastAllowed: ClipboardDirections | null = null;
  channel: RTCDataChannel | null = null;
  /** Core calls for this session, one after another. */
  calls: Promise<void> = Promise.resolve();
  readonly sender: ClipboardSender;
  readonly receiver: ClipboardReceiver;

  constructor(
    readonly session: RemoteSession,
    deps: ClipboardSharingDeps,
  ) {
    const { requestId, fingerprint } = session;
    this.sender = new ClipboardSender({
      invoke: deps.invoke,
      requestId,
      fingerprint,
      channel: () => this.channel,
      showErrorNotice: (text) => deps.showErrorNotice(text),
    });
    this.receiver = new ClipboardReceiver({
      invoke: deps.invoke,
      requestId,
      fingerprint,
      mayReceive: () => deps.isCurrent(session) && this.core().receive,
      peerName: () => peerName(session),
      showErrorNotice: (text) => deps.showErrorNotice(text),
    });
  }

  get role(): SessionRole {
    return this.session.role;
  }

  /** This computer's send and receive switches. */
  core(): { send: boolean; receive: boolean } {
    return coreSharing(this.role, this.directions);
  }

  view(): ClipboardView {
    return { ...this.directions, busy: this.busy, lastAllowed: this.lastAllowed };
  }
}

export class ClipboardSharing {
  private readonly sessions = new WeakMap<RemoteSession, SessionClipboard>();

  constructor(private readonly deps: ClipboardSharingDeps) {}

  private stateOf(session: RemoteSession): SessionClipboard {
    let state = this.sessions.get(session);
    if (!state) {
      state = new SessionClipboard(session, this.deps);
      this.sessions.set(session, state);
    }
    return state;
  }

  private show(state: SessionClipboard): void {
    if (this.deps.isCurrent(state.session)) this.deps.showClipboard(state.view());
  }

  // --- the session's life ----------------------------------------------------

  /** A session became current: sharing starts off; the host sees what it allowed last time. */
  sessionBegan(session: RemoteSession): void {
    const state = this.stateOf(session);
    if (session.role === "host") state.lastAllowed = storedClipboardHint(session.fingerprint);
    this.show(state);
  }

  /**
   * The session stopped being current. Whatever was on its way stops, and
   * the core is told sharing is off (the host's core also ends it with the
   * capture; asking first costs nothing).
   */
  sessionEnded(session: RemoteSession): void {
    const state = this.sessions.get(session);
    if (!state) return;
    this.sessions.delete(session);
    state.sender.abort();
    state.receiver.drop();
    if (anyDirectionOn(state.directions) || state.busy) {
      this.deps
        .invoke("set_clipboard_sharing", {
          requestId: session.requestId,
          fingerprint: session.fingerprint,
          send: false,
          receive: false,
        })
        .catch(() => {});
    }
    state.directions = SHARING_OFF;
  }

  /** The session's clipboard channel: the viewer's own, or the one the viewer announced to the host. */
  attachChannel(session: RemoteSession, channel: RTCDataChannel): void {
    const state = this.stateOf(session);
    if (channel.label !== CLIPBOARD_CHANNEL_LABEL || state.channel !== null) {
      channel.close();
      return;
    }
    state.channel = channel;
    channel.binaryType = "arraybuffer";
    channel.addEventListener("message", (event: MessageEvent) => {
      if (this.deps.isCurrent(session)) state.receiver.onFrame(event.data);
    });
  }

  /** The session's control channel: the host tells the viewer the state whenever it opens, and stops sharing when it closes. */
  watchControlChannel(session: RemoteSession, channel: RTCDataChannel): void {
    if (session.role !== "host") return;
    channel.addEventListener("open", () => {
      if (!this.deps.isCurrent(session)) return;
      this.deps.sendControlMessage(session, clipboardStateMessage(session.requestId, this.stateOf(session).directions));
    });
    channel.addEventListener("close", () => {
      // The viewer could no longer be told what changes; nothing may go on crossing.
      if (this.deps.isCurrent(session)) this.hostChange(session, () => SHARING_OFF, false);
    });
  }

  onControlMessage(session: RemoteSession, message: ClipboardControlMessage): void {
    if (!this.deps.isCurrent(session)) return;
    if (session.role === "host") {
      if (message.type === "clipboard-stop") this.hostChange(session, () => SHARING_OFF, false, true);
      return;
    }
    this.viewerFollow(session, message.type === "clipboard-state" ? message : SHARING_OFF);
  }

  // --- what the user does ----------------------------------------------------

  /** Host: one of the two switches. */
  setDirection(direction: ClipboardDirection, on: boolean): void {
    const session = this.deps.current();
    if (!session || session.role !== "host" || this.stateOf(session).busy) return;
    this.hostChange(session, (now) => ({ ...now, [direction]: on }), true);
  }

  /** "Stop clipboard sharing", on either side. */
  stop(): void {
    const session = this.deps.current();
    if (!session) return;
    if (session.role === "host") {
      this.hostChange(session, () => SHARING_OFF, true);
      return;
    }
    // The host first: it stops sending at once, and its answer confirms.
    this.deps.sendControlMessage(session, clipboardStopMessage(session.requestId));
    this.viewerFollow(session, SHARING_OFF);
  }

  // --- what the core reports ---------------------------------------------------

  /** "clipboard-copied": this computer's user copied something while its sending is on. */
  onCopied = (payload: unknown): void => {
    const copied = readCopiedEvent(payload);
    const session = this.deps.current();
    if (!copied || !session || copied.requestId !== session.requestId) return;
    const state = this.stateOf(session);
    if (!state.core().send) return;
    if (copied.tooLarge) {
      // The user copied something newer: the older item is no longer wanted either.
      state.sender.abort();
      this.deps.showErrorNotice(tooLargeToSendText(copied.kind, copied.limit));
      return;
    }
    void state.sender.send(copied);
  };

  /** "clipboard-received": the core placed an item from the other computer on this computer's clipboard. */
  onReceived = (payload: unknown): void => {
    const received = readReceivedEvent(payload);
    const session = this.deps.current();
    if (!received || !session || received.requestId !== session.requestId) return;
    this.deps.showStatusNotice(receivedText(received.kind, peerName(session)));
  };

  // --- internals -------------------------------------------------------------

  /** Runs `call` after the session's earlier core calls, if the session is still current then. */
  private enqueue(state: SessionClipboard, call: () => Promise<void>): void {
    state.calls = state.calls.then(() => (this.deps.isCurrent(state.session) ? call() : undefined));
  }

  /** This computer's core accepted `directions`: the page follows, and stops what may no longer cross. */
  private applied(state: SessionClipboard, directions: ClipboardDirections): void {
    state.directions = directions;
    if (!state.core().send) state.sender.abort();
    if (!state.core().receive) state.receiver.drop();
  }

  private async setCore(state: SessionClipboard, directions: ClipboardDirections): Promise<boolean> {
    const { requestId, fingerprint, role } = state.session;
    state.busy = true;
    this.show(state);
    try {
      await this.deps.invoke("set_clipboard_sharing", { requestId, fingerprint, ...coreSharing(role, directions) });
      return true;
    } catch (error) {
      if (this.deps.isCurrent(state.session)) this.deps.showErrorNotice(sharingChangeFailedText(errorText(error)));
      return false;
    } finally {
      state.busy = false;
    }
  }

  /** Host: a change of the directions, made in the core first and then told to the viewer. */
  private hostChange(
    session: RemoteSession,
    next: (now: ClipboardDirections) => ClipboardDirections,
    byUser: boolean,
    byPeer = false,
  ): void {
    const state = this.stateOf(session);
    this.enqueue(state, async () => {
      const directions = next(state.directions);
      if (same(directions, state.directions)) return;
      const accepted = await this.setCore(state, directions);
      if (!this.deps.isCurrent(session)) return;
      // A direction the user turned off stays off in the page even when the
      // core could not be told; one it turned on needs the core's consent.
      const now = accepted ? directions : narrower(state.directions, directions);
      if (!same(now, state.directions)) {
        this.applied(state, now);
        this.deps.sendControlMessage(session, clipboardStateMessage(session.requestId, now));
      }
      if (accepted && byUser && anyDirectionOn(now)) {
        state.allowed = wider(state.allowed, now);
        storeClipboardHint(session.fingerprint, state.allowed);
      }
      if (accepted && byPeer) this.deps.showStatusNotice(PEER_STOPPED_SHARING_TEXT);
      this.show(state);
    });
  }

  /** Viewer: what the host allowed, set in this computer's core. */
  private viewerFollow(session: RemoteSession, directions: ClipboardDirections): void {
    const state = this.stateOf(session);
    const wanted = { hostToViewer: directions.hostToViewer, viewerToHost: directions.viewerToHost };
    this.enqueue(state, async () => {
      if (same(wanted, state.directions)) return;
      const accepted = await this.setCore(state, wanted);
      if (!this.deps.isCurrent(session)) return;
      this.applied(state, accepted ? wanted : narrower(state.directions, wanted));
      if (!accepted && anyDirectionOn(wanted)) {
        // This computer cannot take part: the host must not go on believing it does.
        this.deps.sendControlMessage(session, clipboardStopMessage(session.requestId));
      }
      this.show(state);
    });
  }
}
