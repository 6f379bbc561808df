// HostRequestError: how the host's screen-request, capture and remote-input
// operations fail. Each kind has one fixed text, which is what a command
// answers to the interface.
#pragma once

#include <optional>
#include <string>

#include "device_identity/identity.h"

namespace corvane {

enum class HostRequestErrorKind {
  kIdentity,  // wraps an IdentityError (identity store or registry)
  kStateUnavailable,
  kBusy,
  kNoActiveChallenge,
  kChallengeForAnotherDevice,
  kChallengeMaterialUnavailable,
  kBadSignatureFormat,
  kBadRequestIdFormat,
  kResponseForAnotherRequest,
  kInvalidPeerKey,
  kBadSignature,
  kChallengeExpired,
  kChallengeUsed,
  kInvalidRequestId,
  kRequestPending,
  kNoPendingRequest,
  kOtherPendingRequest,
  kNoApprovedCapture,
  kOtherSession,
  kInputNotAuthorized,
  kInputRejected,        // carries the reason text
  kAnswerNotAuthorized,  // the relay's check of an outgoing answer
};

struct HostRequestError {
  HostRequestErrorKind kind;
  std::string detail;                     // the reason, for kInputRejected
  std::optional<IdentityError> identity;  // for kIdentity

  static HostRequestError of(HostRequestErrorKind kind) { return {kind, {}, std::nullopt}; }
  static HostRequestError from(IdentityError error) {
    return {HostRequestErrorKind::kIdentity, {}, std::move(error)};
  }
  static HostRequestError input_rejected(std::string reason) {
    return {HostRequestErrorKind::kInputRejected, std::move(reason), std::nullopt};
  }

  std::string text() const;
  bool operator==(const HostRequestError&) const = default;
};

}  // namespace corvane
