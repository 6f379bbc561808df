// The viewer's half of a session, plugged into RemoteSessionController.
//
// The controller routes to it what only a viewer acts on and calls it at
// the points where a viewer session needs its own steps; everything the
// two roles share (the session record, candidates, recovery scheduling,
// the control channel, stopSession, the quality block) stays in the
// controller and is reached through the SessionRuntime.
//
// The panel plugs in createViewerFlow (viewerSession.tsx). The inactive
// flow below ignores what it is handed, so with it no pending request and no
// viewer session can come to exist: what a controller gets when only the
// shared and host parts are under test.

import type { ReactNode } from "react";
import type { RemoteSession } from "../remoteSession";
import type { SessionRuntime } from "../sessionRuntime";
import type { SessionView } from "../sessionView";
import type { RelayedMessage } from "../../signaling/signalRouting";

export interface ViewerFlow {
  /** A trusted computer's "Connect" button. */
  requestView(fingerprint: string): void;
  /** Relayed "challenge" from a host (any sender; the core checks it belongs to our request). */
  onChallenge(fromFingerprint: string, message: RelayedMessage): Promise<void>;
  /** Relayed "decision" that matches the pending access request. */
  onDecision(fromFingerprint: string, message: RelayedMessage): Promise<void>;
  /** Relayed "answer" that matches the current viewer session. */
  onAnswer(session: RemoteSession, message: RelayedMessage): Promise<void>;
  /** The recovery timer of a viewer session fired. */
  restartIce(session: RemoteSession): void;
  /** "input-state" is turning input off: release the held keys and buttons first, while sending is still allowed. */
  releaseHeldInput(session: RemoteSession): void;
  /** The session ended: forget held keys and buttons without sending releases. */
  sessionEnded(): void;
  /** The pending access request is gone (decided, cancelled, timed out or lost). */
  requestEnded(): void;
  /** The viewer's part of the session panel, below the quality block. */
  renderStage(view: SessionView): ReactNode;
}

export type ViewerFlowFactory = (runtime: SessionRuntime) => ViewerFlow;

export const createInactiveViewerFlow: ViewerFlowFactory = () => ({
  requestView: () => {},
  onChallenge: async () => {},
  onDecision: async () => {},
  onAnswer: async () => {},
  restartIce: () => {},
  releaseHeldInput: () => {},
  sessionEnded: () => {},
  requestEnded: () => {},
  renderStage: () => null,
});
