// What RemoteAccessPanel shares with the parts placed inside it: the session
// half (useRemoteSession) and the trusted computers list, which the App
// hands in as a render function so that the two areas stay apart.

import type { SessionView } from "./sessionView";
import type { SignalingConnectionInfo } from "../signaling/signalingConnection";

export interface RemoteAccessContext {
  /** The open connection as last reported by the core, or null. */
  connectionInfo: SignalingConnectionInfo | null;
  /** The ICE servers a new session copies: the service's list plus the default STUN entry. */
  iceServers: RTCIceServer[];
  /** Set while a connect or an access request runs; disables the panel's buttons. */
  busy: boolean;
  setBusy(busy: boolean): void;
  /** Whether the panel still wants the connection kept and restored. */
  isStayingConnected(): boolean;
  /** The panel's own status and error notices; "" clears. */
  showStatusNotice(text: string): void;
  showErrorNotice(text: string): void;
}

/** What the trusted computers list gets besides: the session it shows on its buttons, and "Connect". */
export interface TrustedComputersContext extends RemoteAccessContext {
  /** The current session, the waiting access request and the peer label (see sessionView.ts). */
  sessionView: SessionView;
  /** Asks the trusted computer with this fingerprint for a view. */
  requestView(fingerprint: string): void;
}
