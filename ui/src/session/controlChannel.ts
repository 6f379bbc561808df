// The control data channel between the two pages of a session: the viewer
// creates it (ordered, label CONTROL_CHANNEL_LABEL) and the host accepts it.
// It carries "session-stop" both ways, the host's "input-state" and the
// viewer's "input" events, the host's monitors ("displays", host to viewer;
// "display-request", viewer to host: see displays.ts) and the clipboard's
// "clipboard-state" and "clipboard-stop" (see clipboard/clipboardProtocol.ts).
// Every message names the session's request, and a message for another
// request is dropped, so a stale channel can never act on a newer session.

import { isRecord } from "../shared/errorText";
import { readDisplaysMessage, type HostDisplay, type HostDisplays } from "./displays";
import type { RemoteSession } from "./remoteSession";
import { characterCount } from "./text";
import { readClipboardControl, type ClipboardControlMessage } from "./clipboard/clipboardProtocol";

export const CONTROL_CHANNEL_LABEL = "corvane-control";
/** Longer messages are dropped unread: a real input event is far shorter. */
export const MAX_CONTROL_MESSAGE_LENGTH = 2048;
/** Beyond this much unsent data the channel is not keeping up; new messages are dropped. */
export const MAX_CONTROL_BUFFERED_BYTES = 32_768;

export type ControlMessage =
  | { type: "session-stop"; requestId: string }
  | { requestId: string; type: "input-state"; enabled: boolean }
  | { requestId: string; type: "input"; input: unknown }
  | { requestId: string; type: "displays"; displays: HostDisplay[]; shown: number | null }
  | { requestId: string; type: "display-request"; display: number }
  | ClipboardControlMessage;

export function sessionStopMessage(requestId: string): ControlMessage {
  return { type: "session-stop", requestId };
}

export function inputStateMessage(requestId: string, enabled: boolean): ControlMessage {
  return { requestId, type: "input-state", enabled };
}

export function inputMessage(requestId: string, input: unknown): ControlMessage {
  return { requestId, type: "input", input };
}

export function displaysMessage(requestId: string, { displays, shown }: HostDisplays): ControlMessage {
  return { requestId, type: "displays", displays, shown };
}

export function displayRequestMessage(requestId: string, display: number): ControlMessage {
  return { requestId, type: "display-request", display };
}

/** Whether a message may be sent now; if not it is dropped (input is not worth queueing). */
export function canSend(channel: RTCDataChannel | null): channel is RTCDataChannel {
  return (
    channel !== null &&
    channel.readyState === "open" &&
    channel.bufferedAmount < MAX_CONTROL_BUFFERED_BYTES
  );
}

/** Sends one message as a JSON text; true when it went out. */
export function sendControlMessage(channel: RTCDataChannel | null, message: ControlMessage): boolean {
  if (!canSend(channel)) return false;
  try {
    channel.send(JSON.stringify(message));
    return true;
  } catch {
    // The channel closed between the check and the send: dropped like any unsendable message.
    return false;
  }
}

/**
 * The message in a channel's data, or null when it must be dropped: not
 * text, too long, not JSON, not an object with a `type`, or for another
 * request.
 */
export function readControlMessage(
  data: unknown,
  requestId: string,
): (Record<string, unknown> & { type: string }) | null {
  if (typeof data !== "string") return null;
  if (data.length > MAX_CONTROL_MESSAGE_LENGTH && characterCount(data) > MAX_CONTROL_MESSAGE_LENGTH) {
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isRecord(parsed) || parsed.requestId !== requestId || typeof parsed.type !== "string") {
    return null;
  }
  return parsed as Record<string, unknown> & { type: string };
}

/** What a session does with its control channel's events. */
export interface ControlChannelHandlers {
  isCurrent(session: RemoteSession): boolean;
  /** The peer said it ended the session. */
  peerStopped(session: RemoteSession): void;
  /** Viewer: the host turned input on or off. */
  inputState(session: RemoteSession, enabled: boolean): void;
  /** Host: one input event from the viewer while input is granted (not awaited). */
  applyInput(session: RemoteSession, input: unknown): void;
  /** Host: the channel closed, so any grant must go. */
  revokeInput(session: RemoteSession): void;
  /** Viewer: the channel closed, so no more input can be sent. */
  inputLost(session: RemoteSession): void;
  /** Host: the channel opened, so the viewer may learn the host's monitors. */
  channelOpened(session: RemoteSession): void;
  /** Viewer: the host's monitors and which one is shown. */
  hostDisplays(session: RemoteSession, displays: HostDisplays): void;
  /** Host: the viewer asks to see another monitor (the message, checked by the host's own list). */
  displayRequested(session: RemoteSession, message: Record<string, unknown>): void;
  /** "clipboard-state" or "clipboard-stop", either role. */
  clipboard(session: RemoteSession, message: ClipboardControlMessage): void;
}

/**
 * Takes `channel` as the session's control channel. A channel with another
 * label is not ours to use and is closed at once.
 */
export function attachControlChannel(
  session: RemoteSession,
  channel: RTCDataChannel,
  handlers: ControlChannelHandlers,
): void {
  if (channel.label !== CONTROL_CHANNEL_LABEL) {
    channel.close();
    return;
  }
  session.controlChannel = channel;

  channel.addEventListener("open", () => {
    if (!handlers.isCurrent(session) || session.role !== "host") return;
    // The viewer learns the input state (also a grant given before the channel opened).
    sendControlMessage(channel, inputStateMessage(session.requestId, session.controlEnabled && !session.inputSuspended));
    handlers.channelOpened(session);
  });

  channel.addEventListener("message", (event: MessageEvent) => {
    if (!handlers.isCurrent(session)) return;
    const message = readControlMessage(event.data, session.requestId);
    if (!message) return;
    const clipboard = readClipboardControl(message);
    if (message.type === "session-stop") {
      handlers.peerStopped(session);
    } else if (clipboard) {
      handlers.clipboard(session, clipboard);
    } else if (
      session.role === "viewer" &&
      message.type === "input-state" &&
      typeof message.enabled === "boolean"
    ) {
      handlers.inputState(session, message.enabled);
    } else if (session.role === "host" && message.type === "input" && session.controlEnabled) {
      handlers.applyInput(session, message.input);
    } else if (session.role === "viewer" && message.type === "displays") {
      const displays = readDisplaysMessage(message);
      if (displays) handlers.hostDisplays(session, displays);
    } else if (session.role === "host" && message.type === "display-request") {
      handlers.displayRequested(session, message);
    }
  });

  channel.addEventListener("close", () => {
    if (!handlers.isCurrent(session)) return;
    if (session.role === "host") handlers.revokeInput(session);
    else handlers.inputLost(session);
  });
}
