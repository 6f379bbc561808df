#include "signaling_client/pairing_state.h"

#include <sodium.h>

#include <algorithm>

#include "device_identity/trusted_devices.h"

namespace corvane {
namespace {

constexpr const char* kTooManyPairingRequests = "too many pairing requests are pending";

SignalingError not_approved() {
  return SignalingError::of(SignalingErrorKind::kPairingNotApproved);
}

// Whether a time stamp has been reached at `now` (Unix seconds).
bool lapsed(std::uint64_t expires_at, std::int64_t now) {
  return now >= 0 && static_cast<std::uint64_t>(now) >= expires_at;
}

bool is_acceptable(const std::optional<PairingPeer>& peer) {
  return peer && verify_peer(peer->display_name, peer->public_key, peer->fingerprint).has_value();
}

PairingAdmission refuse(const char* text) {
  return PairingAdmission{std::string(text), true, {}, {}};
}

}  // namespace

std::expected<void, SignalingError> PairingState::add_create_request(
    const std::string& request_id) {
  if (create_requests_.size() >= kMaxAwaitedPairingCodes) {
    return std::unexpected(SignalingError::failed(kTooManyPairingRequests));
  }
  create_requests_.insert(request_id);
  return {};
}

void PairingState::withdraw_create_request(const std::string& request_id) {
  create_requests_.erase(request_id);
}

std::expected<std::string, SignalingError> PairingState::add_join_request(
    const std::string& request_id, const PairingNonce& nonce) {
  auto commitment = pairing_commitment(own_public_key_, nonce);
  if (!commitment) return std::unexpected(SignalingError::failed(kNotConnected));
  join_requests_.insert_or_assign(request_id, JoinRecord{nonce, own_public_key_, std::nullopt});
  return std::move(*commitment);
}

void PairingState::withdraw_join_request(const std::string& request_id) {
  join_requests_.erase(request_id);
}

std::expected<void, SignalingError> PairingState::answer(const std::string& request_id,
                                                         bool approved, std::int64_t now) {
  auto incoming = find_incoming(request_id);
  if (incoming == incoming_requests_.end()) return std::unexpected(not_approved());
  if (lapsed(incoming->expires_at, now)) {
    owner_checks_.erase(request_id);
    incoming_requests_.erase(incoming);
    return std::unexpected(not_approved());
  }
  if (answered_requests_.contains(request_id)) return std::unexpected(not_approved());
  // Approving before both computers can show the same number would trust
  // whatever key the service named.
  if (approved && incoming->verification_code.empty()) return std::unexpected(not_approved());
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
    if (lapsed(request.expires_at, now)) continue;
    auto check = owner_checks_.find(request.request_id);
    if (check != owner_checks_.end() && check->second.unverifiable) continue;
    return request;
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
  for (auto& [id, record] : join_requests_)
    sodium_memzero(record.nonce.data(), record.nonce.size());
  join_requests_.clear();
  incoming_requests_.clear();
  owner_checks_.clear();
  answered_requests_.clear();
  approved_requests_.clear();
}

void PairingState::set_own_public_key(std::string public_key) {
  own_public_key_ = std::move(public_key);
}

PairingAdmission PairingState::admit(const PairingFrame& frame, std::int64_t /*now*/,
                                     SecureRandom& random) {
  // `now` has already bounded the frame's own time stamps; lapsing is
  // judged when the user answers.
  switch (frame.kind) {
    case PairingFrameKind::kCode:
      if (create_requests_.erase(frame.request_id) == 0) return refuse(kUnsolicitedPairingCode);
      return {};
    case PairingFrameKind::kRequest:
      return admit_request(frame, random);
    case PairingFrameKind::kNonce:
      return admit_nonce(frame);
    case PairingFrameKind::kReveal:
      return admit_reveal(frame);
    case PairingFrameKind::kResult:
      return admit_result(frame);
    case PairingFrameKind::kError:
      // The service gave up on the request, whoever started it; known or
      // not, the interface hears of it.
      forget(frame.request_id);
      create_requests_.erase(frame.request_id);
      return {};
  }
  return {};
}

PairingAdmission PairingState::admit_request(const PairingFrame& frame, SecureRandom& random) {
  // A request that reuses one of our own join identifiers would let the
  // service turn our join into an approval of its choosing.
  if (incoming_requests_.size() >= kMaxIncomingPairingRequests ||
      find_incoming(frame.request_id) != incoming_requests_.end() ||
      join_requests_.contains(frame.request_id) || !frame.peer) {
    return refuse(kExcessivePairingRequest);
  }
  incoming_requests_.push_back({frame.request_id, *frame.peer, frame.expires_at, {}});
  OwnerCheck& check = owner_checks_[frame.request_id];
  check.commitment = frame.commitment;
  // A joiner that committed to nothing (an older app, or a service that
  // dropped the commitment) can never be verified: the user is not asked.
  if (check.commitment.empty() || own_public_key_.empty())
    return end_unverifiable(frame.request_id);
  // Our nonce leaves only now that the joiner is bound to its own.
  PairingNonce nonce{};
  random.fill(nonce);
  check.own_nonce = nonce;
  PairingAdmission admitted;
  admitted.to_service.push_back(write_pairing_nonce(frame.request_id, pairing_nonce_text(nonce)));
  return admitted;
}

PairingAdmission PairingState::admit_nonce(const PairingFrame& frame) {
  auto join = join_requests_.find(frame.request_id);
  // One owner nonce per request: a second could move the number after the
  // user has seen it.
  if (join == join_requests_.end() || join->second.owner || !frame.peer) {
    return refuse(kUnsolicitedPairingNonce);
  }
  auto owner_nonce = read_pairing_nonce(frame.nonce);
  auto code = owner_nonce
                  ? pairing_verification_code(frame.peer->public_key, join->second.own_public_key,
                                              *owner_nonce, join->second.nonce)
                  : std::nullopt;
  if (!code) return refuse(kUnsolicitedPairingNonce);
  join->second.owner = *frame.peer;
  PairingAdmission admitted;
  admitted.to_service.push_back(
      write_pairing_reveal(frame.request_id, pairing_nonce_text(join->second.nonce)));
  admitted.to_interface.push_back(write_pairing_verification(frame.request_id, *code));
  return admitted;
}

PairingAdmission PairingState::admit_reveal(const PairingFrame& frame) {
  auto incoming = find_incoming(frame.request_id);
  auto check = owner_checks_.find(frame.request_id);
  // The joiner reveals once, and only after our nonce went out.
  if (incoming == incoming_requests_.end() || check == owner_checks_.end() ||
      !check->second.own_nonce || check->second.revealed) {
    return refuse(kUnsolicitedPairingReveal);
  }
  check->second.revealed = true;
  // Answered already (the user rejected it): nothing left to show.
  if (answered_requests_.contains(frame.request_id)) return {};
  auto joiner_nonce = read_pairing_nonce(frame.nonce);
  const auto commitment =
      joiner_nonce ? pairing_commitment(incoming->peer.public_key, *joiner_nonce) : std::nullopt;
  // The revealed nonce must be the one the requester committed to with
  // the key the request names; anything else proves a change on the way.
  if (!commitment || *commitment != check->second.commitment) {
    return end_unverifiable(frame.request_id);
  }
  auto code = pairing_verification_code(own_public_key_, incoming->peer.public_key,
                                        *check->second.own_nonce, *joiner_nonce);
  if (!code) return end_unverifiable(frame.request_id);
  incoming->verification_code = *code;
  PairingAdmission admitted;
  admitted.to_interface.push_back(write_pairing_verification(frame.request_id, *code));
  return admitted;
}

PairingAdmission PairingState::end_unverifiable(const std::string& request_id) {
  owner_checks_[request_id].unverifiable = true;
  answered_requests_.insert(request_id);
  PairingAdmission ended;
  ended.to_service.push_back(write_pairing_decision(request_id, false));
  ended.to_interface.push_back(
      write_pairing_verification_failed(request_id, kUnverifiedPairingRequest));
  return ended;
}

PairingAdmission PairingState::admit_result(const PairingFrame& frame) {
  const std::string& id = frame.request_id;
  const bool approved_here = approved_requests_.contains(id);
  auto join = join_requests_.find(id);
  const bool joined_here = join != join_requests_.end();
  if (!approved_here && !joined_here && find_incoming(id) == incoming_requests_.end()) {
    return refuse(kUnsolicitedPairingResult);
  }

  if (frame.status != "approved") {  // "rejected" or "expired"
    forget(id);
    if (frame.peer) return refuse(kRejectedResultWithPeer);
    return {};
  }

  // Announced to us but not approved by our user: the service may not
  // decide for them.
  if (!approved_here && !joined_here) return refuse(kApprovalNotOurs);

  // The identity whose key went into our number: the one the user approved
  // (who revealed the nonce it committed to), or the code owner that sent
  // the nonce we joined with.
  std::optional<PairingPeer> verified;
  if (approved_here) verified = approved_requests_.at(id);
  if (joined_here) verified = join->second.owner;
  forget(id);
  if (!is_acceptable(frame.peer)) return refuse(kInvalidApprovedIdentity);
  if (!verified || *frame.peer != *verified) {
    // The request is over and nothing is stored; the session goes on, and
    // the interface hears why instead of an approval it cannot complete.
    PairingAdmission ended;
    ended.deliver = false;
    ended.to_interface.push_back(write_pairing_verification_failed(id, kUnverifiedPairingIdentity));
    return ended;
  }

  if (completed_pairings_.size() >= kMaxUncompletedPairings) {
    return refuse(kTooManyUncompletedPairings);
  }
  completed_pairings_.insert_or_assign(id, *frame.peer);
  return {};
}

void PairingState::forget(const std::string& request_id) {
  if (auto join = join_requests_.find(request_id); join != join_requests_.end()) {
    sodium_memzero(join->second.nonce.data(), join->second.nonce.size());
    join_requests_.erase(join);
  }
  if (auto incoming = find_incoming(request_id); incoming != incoming_requests_.end()) {
    incoming_requests_.erase(incoming);
  }
  owner_checks_.erase(request_id);
  approved_requests_.erase(request_id);
  answered_requests_.erase(request_id);
}

std::vector<PendingPairingRequest>::iterator PairingState::find_incoming(
    std::string_view request_id) {
  return std::find_if(incoming_requests_.begin(), incoming_requests_.end(),
                      [&](const PendingPairingRequest& r) { return r.request_id == request_id; });
}

}  // namespace corvane
