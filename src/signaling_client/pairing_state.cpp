#include "signaling_client/pairing_state.h"

#include <algorithm>

#include "device_identity/trusted_devices.h"

namespace corvane {
namespace {

constexpr const char* kTooManyPairingRequests = "too many pairing requests are pending";

SignalingError not_approved() { return SignalingError::of(SignalingErrorKind::kPairingNotApproved); }

// Whether a time stamp has been reached at `now` (Unix seconds).
bool lapsed(std::uint64_t expires_at, std::int64_t now) {
  return now >= 0 && static_cast<std::uint64_t>(now) >= expires_at;
}

bool is_acceptable(const std::optional<PairingPeer>& peer) {
  return peer && verify_peer(peer->display_name, peer->public_key, peer->fingerprint).has_value();
}

}  // namespace

std::expected<void, SignalingError> PairingState::add_create_request(const std::string& request_id) {
  if (create_requests_.size() >= kMaxAwaitedPairingCodes) {
    return std::unexpected(SignalingError::failed(kTooManyPairingRequests));
  }
  create_requests_.insert(request_id);
  return {};
}

void PairingState::withdraw_create_request(const std::string& request_id) {
  create_requests_.erase(request_id);
}

void PairingState::add_join_request(const std::string& request_id) {
  join_requests_.insert(request_id);
}

void PairingState::withdraw_join_request(const std::string& request_id) {
  join_requests_.erase(request_id);
}

std::expected<void, SignalingError> PairingState::answer(const std::string& request_id,
                                                         bool approved, std::int64_t now) {
  auto incoming = find_incoming(request_id);
  if (incoming == incoming_requests_.end()) return std::unexpected(not_approved());
  if (lapsed(incoming->expires_at, now)) {
    incoming_requests_.erase(incoming);
    return std::unexpected(not_approved());
  }
  if (answered_requests_.contains(request_id)) return std::unexpected(not_approved());
  answered_requests_.insert(request_id);
  // The request itself stays until its result or error arrives.
  if (approved) approved_requests_[request_id] = incoming->peer;
  return {};
}

void PairingState::withdraw_answer(const std::string& request_id) {
  approved_requests_.erase(request_id);
  answered_requests_.erase(request_id);
}

std::optional<PendingPairingRequest> PairingState::pending(std::int64_t now) const {
  for (const PendingPairingRequest& request : incoming_requests_) {
    if (!lapsed(request.expires_at, now)) return request;
  }
  return std::nullopt;
}

std::optional<PairingPeer> PairingState::take_completed(std::string_view request_id) {
  auto found = completed_pairings_.find(request_id);
  if (found == completed_pairings_.end()) return std::nullopt;
  PairingPeer peer = std::move(found->second);
  completed_pairings_.erase(found);
  return peer;
}

void PairingState::reset() {
  create_requests_.clear();
  join_requests_.clear();
  incoming_requests_.clear();
  answered_requests_.clear();
  approved_requests_.clear();
}

std::optional<std::string> PairingState::admit(const PairingFrame& frame, std::int64_t /*now*/) {
  // `now` has already bounded the frame's own time stamps; lapsing is
  // judged when the user answers.
  switch (frame.kind) {
    case PairingFrameKind::kCode:
      if (create_requests_.erase(frame.request_id) == 0) return kUnsolicitedPairingCode;
      return std::nullopt;
    case PairingFrameKind::kRequest:
      return admit_request(frame);
    case PairingFrameKind::kResult:
      return admit_result(frame);
    case PairingFrameKind::kError:
      // The service gave up on the request, whoever started it; known or
      // not, the interface hears of it.
      forget(frame.request_id);
      create_requests_.erase(frame.request_id);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PairingState::admit_request(const PairingFrame& frame) {
  // A request that reuses one of our own join identifiers would let the
  // service turn our join into an approval of its choosing.
  if (incoming_requests_.size() >= kMaxIncomingPairingRequests ||
      find_incoming(frame.request_id) != incoming_requests_.end() ||
      join_requests_.contains(frame.request_id) || !frame.peer) {
    return kExcessivePairingRequest;
  }
  incoming_requests_.push_back({frame.request_id, *frame.peer, frame.expires_at});
  return std::nullopt;
}

std::optional<std::string> PairingState::admit_result(const PairingFrame& frame) {
  const std::string& id = frame.request_id;
  const bool approved_here = approved_requests_.contains(id);
  const bool joined_here = join_requests_.contains(id);
  if (!approved_here && !joined_here && find_incoming(id) == incoming_requests_.end()) {
    return kUnsolicitedPairingResult;
  }

  if (frame.status != "approved") {  // "rejected" or "expired"
    forget(id);
    if (frame.peer) return kRejectedResultWithPeer;
    return std::nullopt;
  }

  // Announced to us but not approved by our user: the service may not
  // decide for them.
  if (!approved_here && !joined_here) return kApprovalNotOurs;

  std::optional<PairingPeer> approved_identity;
  if (approved_here) approved_identity = approved_requests_.at(id);
  forget(id);
  if (!is_acceptable(frame.peer)) return kInvalidApprovedIdentity;
  // The user approved the device the request named; a result naming any
  // other device would trust someone the user never saw.
  if (approved_identity && *frame.peer != *approved_identity) return kInvalidApprovedIdentity;

  if (completed_pairings_.size() >= kMaxUncompletedPairings) return kTooManyUncompletedPairings;
  completed_pairings_.insert_or_assign(id, *frame.peer);
  return std::nullopt;
}

void PairingState::forget(const std::string& request_id) {
  join_requests_.erase(request_id);
  if (auto incoming = find_incoming(request_id); incoming != incoming_requests_.end()) {
    incoming_requests_.erase(incoming);
  }
  approved_requests_.erase(request_id);
  answered_requests_.erase(request_id);
}

std::vector<PendingPairingRequest>::iterator PairingState::find_incoming(
    std::string_view request_id) {
  return std::find_if(incoming_requests_.begin(), incoming_requests_.end(),
                      [&](const PendingPairingRequest& r) { return r.request_id == request_id; });
}

}  // namespace corvane
