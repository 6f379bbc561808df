// The remote session half of RemoteAccessPanel: the one host or viewer
// session, the pending access request, the routing of relayed peer signals
// and the session panel. It arrives with the session work; until then this
// computer never has a session or a waiting request, so there is nothing for
// a connection event to end and nothing to show.
//
// What the session work plugs in here, all called by the panel:
//   onSignalingMessage  every "signaling-message" payload (relay and "error")
//   onTrustRevoked      the fingerprint of a "trusted-device-revoked" event
//   onSignalingLost     before the panel handles "disconnected", "error" or
//                       "replaced": cancel a waiting request with its status
//                       notice and stop the session without telling the peer
//   onRemoved           the panel goes away: stop the session, peer not told
//   view                the session region, shown below the trusted computers
// It receives the panel's RemoteAccessContext (connection information, ICE
// server list, busy flag, notices, whether the panel stays connected).

import type { ReactNode } from "react";
import type { RemoteAccessContext } from "./remoteAccessContext";
import type { ConnectionHooks } from "./signalingConnection";

export interface RemoteSessionControl extends ConnectionHooks {
  view: ReactNode;
}

const NO_SESSION: RemoteSessionControl = {
  onSignalingMessage: () => {},
  onTrustRevoked: () => {},
  onSignalingLost: () => {},
  onRemoved: () => {},
  view: null,
};

export function useRemoteSession(_context: RemoteAccessContext): RemoteSessionControl {
  return NO_SESSION;
}
