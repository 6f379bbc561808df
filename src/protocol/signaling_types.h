// The signaling vocabulary shared by the app and the service: the client's
// error kinds and texts, the ICE servers the service hands out, what the
// interface learns about the connection, and the peer signals two devices
// exchange through the relay. Plain types only, so any module may include
// this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_identity/identity.h"

namespace corvane {

enum class SignalingErrorKind {
  kStateUnavailable,
  kAlreadyActive,
  kInvalidEndpoint,
  kTimedOut,
  kFailed,  // carries a detail
  kInvalidChallenge,
  kRejected,  // carries a detail
  kIdentityMismatch,
  kInvalidIceServers,
  kPairingNotApproved,
  kClosedDuringAuthentication,
  kEventDelivery,  // carries a detail
  kIdentity,       // wraps an IdentityError
};

struct SignalingError {
  SignalingErrorKind kind;
  std::string detail;                     // for kFailed, kRejected, kEventDelivery
  std::optional<IdentityError> identity;  // for kIdentity

  static SignalingError of(SignalingErrorKind kind) { return {kind, {}, std::nullopt}; }
  static SignalingError failed(std::string detail) {
    return {SignalingErrorKind::kFailed, std::move(detail), std::nullopt};
  }
  static SignalingError from(IdentityError error) {
    return {SignalingErrorKind::kIdentity, {}, std::move(error)};
  }

  // The text a command answers to the interface.
  std::string text() const;
  bool operator==(const SignalingError&) const = default;
};

// Details of kFailed that callers and tests match on.
inline constexpr const char* kNotConnected = "not connected";
inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kNoCapacity = "no available capacity";

// One ICE server as the service configured it for this device; absent and
// null members are both nullopt.
struct SignalingIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  bool operator==(const SignalingIceServer&) const = default;
};

struct SignalingConnectionInfo {
  std::string endpoint;     // exactly as the caller passed it
  std::string fingerprint;  // as the service confirmed it, case included
  std::vector<SignalingIceServer> ice_servers;
  bool operator==(const SignalingConnectionInfo&) const = default;
};

enum class PeerSignalType {
  kAccessRequest,
  kChallenge,
  kAuthentication,
  kDecision,
  kOffer,
  kAnswer,
  kIceCandidate,
  kSessionStop,
};

// One signal of the relay. `text` holds the variant's one text member
// (challenge, signature, sdp or candidate); `approved` is the decision's.
// An offer or answer leaves the core with `sdp_signature`: the sending
// device's signature over the description (see session_description.h),
// added by the core itself; the page never holds a key.
struct PeerSignal {
  PeerSignalType type;
  std::string request_id;
  std::string text;
  bool approved = false;
  std::string sdp_signature;  // 128 lower-case hex digits, or empty
  bool operator==(const PeerSignal&) const = default;
};

// The other device of a pairing exchange as the service authenticated it.
struct PairingPeer {
  std::string fingerprint;
  std::string public_key;
  std::string display_name;
  bool operator==(const PairingPeer&) const = default;
};

// A pairing request the service announced to this device (the code owner)
// and that waits for the user's answer.
struct PendingPairingRequest {
  std::string request_id;
  PairingPeer peer;
  std::uint64_t expires_at = 0;  // Unix seconds
  // The six digits both computers show, once the requester revealed the
  // nonce it committed to; empty until then (and for ever when it did not).
  std::string verification_code;
  bool operator==(const PendingPairingRequest&) const = default;
};

}  // namespace corvane
