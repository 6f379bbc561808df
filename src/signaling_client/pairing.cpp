// SignalingClient's pairing operations: the state steps of the pairing
// commands, each taking the pairing lock only for those steps and sending
// after releasing it.
#include <sodium.h>

#include "signaling_client/client_state.h"
#include "signaling_client/pairing_state.h"
#include "protocol/protocol.h"
#include "signaling_client/signaling_client.h"

namespace corvane {
namespace {

constexpr const char* kInvalidPairingCode = "pairing code must contain exactly eight digits";
constexpr const char* kInvalidPairingRequestId = "invalid pairing request identifier";

SignalingError unavailable() { return SignalingError::of(SignalingErrorKind::kStateUnavailable); }

// Runs `undo` on the pairing state after a failed send. A lock lost in the
// meantime is skipped: the failure the caller reports matters more, and a
// poisoned state is refused by every later use anyway.
template <typename Undo>
void roll_back(SignalingClient::Shared& shared, Undo undo) {
  if (auto pairing = shared.pairing.lock()) undo(**pairing);
}

}  // namespace

std::expected<std::string, SignalingError> SignalingClient::create_pairing_code() {
  std::string request_id = new_request_id(shared_->random);
  {
    auto pairing = shared_->pairing.lock();
    if (!pairing) return std::unexpected(unavailable());
    if (auto added = (*pairing)->add_create_request(request_id); !added) {
      return std::unexpected(added.error());
    }
  }
  if (auto sent = send_raw(write_pairing_create(request_id)); !sent) {
    roll_back(*shared_, [&](PairingState& state) { state.withdraw_create_request(request_id); });
    return std::unexpected(sent.error());
  }
  return request_id;
}

std::expected<std::string, SignalingError> SignalingClient::join_pairing(std::string_view code) {
  if (!is_pairing_code(code)) return std::unexpected(SignalingError::failed(kInvalidPairingCode));
  std::string request_id = new_request_id(shared_->random);
  // Drawn fresh for every request; the state keeps it until it is revealed.
  PairingNonce nonce{};
  shared_->random.fill(nonce);
  std::expected<std::string, SignalingError> commitment;
  {
    auto pairing = shared_->pairing.lock();
    if (!pairing) {
      sodium_memzero(nonce.data(), nonce.size());
      return std::unexpected(unavailable());
    }
    commitment = (*pairing)->add_join_request(request_id, nonce);
  }
  sodium_memzero(nonce.data(), nonce.size());
  if (!commitment) return std::unexpected(commitment.error());
  if (auto sent = send_raw(write_pairing_join(request_id, code, *commitment)); !sent) {
    roll_back(*shared_, [&](PairingState& state) { state.withdraw_join_request(request_id); });
    return std::unexpected(sent.error());
  }
  return request_id;
}

std::expected<void, SignalingError> SignalingClient::answer_pairing_request(
    std::string_view request_id, bool approved) {
  if (!is_request_id(request_id, /*lowercase_only=*/true)) {
    return std::unexpected(SignalingError::failed(kInvalidPairingRequestId));
  }
  const std::string id(request_id);
  {
    auto pairing = shared_->pairing.lock();
    if (!pairing) return std::unexpected(unavailable());
    if (auto answered = (*pairing)->answer(id, approved, shared_->clock.unix_seconds());
        !answered) {
      return answered;
    }
  }
  if (auto sent = send_raw(write_pairing_decision(id, approved)); !sent) {
    roll_back(*shared_, [&](PairingState& state) { state.withdraw_answer(id); });
    return sent;
  }
  return {};
}

std::expected<std::optional<PendingPairingRequest>, SignalingError>
SignalingClient::pending_pairing_request() {
  auto pairing = shared_->pairing.lock();
  if (!pairing) return std::unexpected(unavailable());
  return (*pairing)->pending(shared_->clock.unix_seconds());
}

std::expected<PairingPeer, SignalingError> SignalingClient::take_completed_pairing(
    std::string_view request_id) {
  const auto not_approved = SignalingError::of(SignalingErrorKind::kPairingNotApproved);
  if (!is_request_id(request_id, /*lowercase_only=*/true)) return std::unexpected(not_approved);
  auto pairing = shared_->pairing.lock();
  if (!pairing) return std::unexpected(unavailable());
  auto peer = (*pairing)->take_completed(request_id);
  if (!peer) return std::unexpected(not_approved);
  return std::move(*peer);
}

}  // namespace corvane
