#include "host_requests/host_request_error.h"

namespace corvane {

std::string HostRequestError::text() const {
  switch (kind) {
    case HostRequestErrorKind::kIdentity:
      return identity ? identity->text() : std::string("device identity error");
    case HostRequestErrorKind::kStateUnavailable:
      return "host request state is unavailable";
    case HostRequestErrorKind::kBusy:
      return "a request or authentication challenge is already in progress";
    case HostRequestErrorKind::kNoActiveChallenge:
      return "no active authentication challenge";
    case HostRequestErrorKind::kChallengeForAnotherDevice:
      return "authentication challenge belongs to a different trusted device";
    case HostRequestErrorKind::kChallengeMaterialUnavailable:
      return "unable to create secure challenge or request identifier";
    case HostRequestErrorKind::kBadSignatureFormat:
      return "device authentication signature must be 128 hexadecimal characters";
    case HostRequestErrorKind::kBadRequestIdFormat:
      return "request identifier must be exactly 32 hexadecimal characters";
    case HostRequestErrorKind::kResponseForAnotherRequest:
      return "authentication response belongs to a different request";
    case HostRequestErrorKind::kInvalidPeerKey:
      return "device public key is invalid";
    case HostRequestErrorKind::kBadSignature:
      return "device authentication signature is invalid";
    case HostRequestErrorKind::kChallengeExpired:
      return "device authentication challenge has expired";
    case HostRequestErrorKind::kChallengeUsed:
      return "device authentication challenge has already been used";
    case HostRequestErrorKind::kInvalidRequestId:
      return "request identifier is invalid";
    case HostRequestErrorKind::kRequestPending:
      return "another request is already pending";
    case HostRequestErrorKind::kNoPendingRequest:
      return "there is no pending request";
    case HostRequestErrorKind::kOtherPendingRequest:
      return "request identifier does not match the pending request";
    case HostRequestErrorKind::kNoApprovedCapture:
      return "there is no approved capture";
    case HostRequestErrorKind::kOtherSession:
      return "session identifier does not match the active session";
    case HostRequestErrorKind::kInputNotAuthorized:
      return "remote input is not authorized for this session";
    case HostRequestErrorKind::kInputRejected:
      return "remote input was rejected: " + detail;
    case HostRequestErrorKind::kAnswerNotAuthorized:
      return "screen session is not authorized for this device";
  }
  return "host request error";
}

}  // namespace corvane
