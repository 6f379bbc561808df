#include "protocol/signaling_types.h"

namespace corvane {

std::string SignalingError::text() const {
  switch (kind) {
    case SignalingErrorKind::kStateUnavailable:
      return "signaling connection state is unavailable";
    case SignalingErrorKind::kAlreadyActive:
      return "a signaling connection is already active";
    case SignalingErrorKind::kInvalidEndpoint:
      return "signaling endpoint must be a valid wss:// URL without embedded credentials";
    case SignalingErrorKind::kTimedOut:
      return "signaling connection timed out";
    case SignalingErrorKind::kFailed:
      return "signaling connection failed: " + detail;
    case SignalingErrorKind::kInvalidChallenge:
      return "signaling server sent an invalid authentication challenge";
    case SignalingErrorKind::kRejected:
      return "signaling server rejected device authentication: " + detail;
    case SignalingErrorKind::kIdentityMismatch:
      return "signaling server authenticated a different device identity";
    case SignalingErrorKind::kInvalidIceServers:
      return "signaling server sent invalid ICE server configuration";
    case SignalingErrorKind::kPairingNotApproved:
      return "pairing has not been approved by the authenticated code owner";
    case SignalingErrorKind::kClosedDuringAuthentication:
      return "signaling server closed during authentication";
    case SignalingErrorKind::kEventDelivery:
      return "signaling event could not be delivered to the app: " + detail;
    case SignalingErrorKind::kIdentity:
      return identity ? identity->text() : "device identity error";
  }
  return "signaling error";
}

}  // namespace corvane
