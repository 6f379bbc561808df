// The slot and queue operations of SignalingClient. Connecting and the
// session live in connection.cpp, the one file that compiles Beast.
#include "signaling_client/signaling_client.h"

#include "device_identity/trusted_devices.h"
#include "signaling_client/client_state.h"
#include "signaling_client/session_description.h"
#include "protocol/protocol.h"

namespace corvane {
namespace {

SignalingError unavailable() { return SignalingError::of(SignalingErrorKind::kStateUnavailable); }

}  // namespace

void SignalingClient::Shared::reset_pairing() {
  if (auto pairing_state = pairing.lock()) (*pairing_state)->reset();
}

void SignalingClient::Shared::release(std::uint64_t session_id) {
  std::optional<ActiveConnection> released;
  {
    auto held = slot.lock();
    if (!held) return;
    std::optional<ActiveConnection>& current = **held;
    if (!current || current->session_id != session_id) return;
    released = std::move(current);
    current.reset();
  }
  // Dropped outside the lock: closing its queue wakes the session.
  released.reset();
  reset_pairing();
}

std::expected<bool, SignalingError> SignalingClient::Shared::disconnect() {
  std::optional<ActiveConnection> taken;
  {
    auto held = slot.lock();
    if (!held) return std::unexpected(unavailable());
    taken = std::move(**held);
    (*held)->reset();
  }
  if (taken) taken->stop->raise();
  const bool had_connection = taken.has_value();
  taken.reset();
  reset_pairing();
  return had_connection;
}

namespace {

// Runs on the session's thread, before the description reaches the
// interface: the registry is read afresh (trust may have just been
// removed), and the identity lock is the only lock taken.
bool description_signed_by_sender(DeviceIdentityStore& identity, std::string_view from,
                                  PeerSignalType type, std::string_view request_id,
                                  std::string_view sdp, std::string_view signature) {
  if (signature.empty()) return false;
  auto sender = TrustedDeviceRegistry(identity.credentials()).find(from);
  if (!sender) return false;
  PublicKey own{};
  if (!identity.with_identity([&](const LoadedIdentity& me) { own = me.public_key; })) return false;
  return verify_session_description(sender->public_key, own, type, request_id, sdp, signature);
}

void note_verified_answer(SignalingClient::Shared& shared, std::string_view from,
                          std::string_view request_id) {
  std::lock_guard hold(shared.answer_mutex);
  shared.latest_answer = VerifiedAnswer{normalize_fingerprint(from), std::string(request_id)};
}

}  // namespace

std::unique_ptr<FrameHandler> make_frame_handler(
    const std::shared_ptr<SignalingClient::Shared>& shared, DeviceIdentityStore& identity) {
  return std::make_unique<FrameHandler>(
      shared->clock,
      [shared](const PairingFrame& frame) -> FrameHandler::PairingVerdict {
        PairingAdmission admitted;
        {
          auto pairing = shared->pairing.lock();
          if (!pairing) return std::optional<std::string>("Pairing state is unavailable.");
          admitted = (*pairing)->admit(frame, shared->clock.unix_seconds(), shared->random);
        }
        if (admitted.refusal) return std::move(admitted.refusal);
        // Queued without waiting, after the lock is gone. A message that
        // cannot be queued leaves its request to lapse: the other side
        // waits for a step that never comes, and trusts nobody.
        for (std::string& message : admitted.to_service) (void)shared->send(std::move(message));
        FrameHandler::PairingVerdict verdict;
        verdict.deliver = admitted.deliver;
        verdict.notices = std::move(admitted.to_interface);
        return verdict;
      },
      [shared](std::string_view from, std::string_view request_id) {
        shared->access_requests.note(from, request_id, shared->clock.monotonic_now());
      },
      [&identity, shared](std::string_view from, PeerSignalType type, std::string_view request_id,
                          std::string_view sdp, std::string_view signature) {
        const bool signed_by_sender =
            description_signed_by_sender(identity, from, type, request_id, sdp, signature);
        if (signed_by_sender && type == PeerSignalType::kAnswer) {
          note_verified_answer(*shared, from, request_id);
        }
        return signed_by_sender;
      });
}

SignalingClient::SignalingClient(Clock& clock, SecureRandom& random)
    : shared_(std::make_shared<Shared>(clock, random)) {}

SignalingClient::~SignalingClient() = default;

void SignalingClient::set_connect_limits(const ConnectLimits& limits) {
  std::lock_guard hold(shared_->limits_mutex);
  shared_->limits = limits;
}

std::optional<VerifiedAnswer> SignalingClient::latest_verified_answer() {
  std::lock_guard hold(shared_->answer_mutex);
  return shared_->latest_answer;
}

std::expected<std::optional<SignalingConnectionInfo>, SignalingError>
SignalingClient::connection_info() {
  auto held = shared_->slot.lock();
  if (!held) return std::unexpected(unavailable());
  const std::optional<ActiveConnection>& current = **held;
  if (!current) return std::optional<SignalingConnectionInfo>();
  return std::optional<SignalingConnectionInfo>(current->info);
}

std::expected<void, SignalingError> SignalingClient::send_peer_signal(
    TrustedDeviceRegistry& registry, std::string_view target_fingerprint,
    const PeerSignal& signal) {
  // Peer signals go only to trusted devices, but for the refusal of a
  // request such a device has just sent, so that it stops waiting.
  if (auto trusted = registry.find(target_fingerprint); !trusted) {
    const bool refusal = signal.type == PeerSignalType::kDecision && !signal.approved &&
                         shared_->access_requests.take(target_fingerprint, signal.request_id,
                                                       shared_->clock.monotonic_now());
    if (!refusal) return std::unexpected(SignalingError::from(trusted.error()));
  }
  if (auto checked = check_outgoing_signal(signal); !checked) return checked;
  return send_raw(write_relay(target_fingerprint, signal));
}

std::expected<void, SignalingError> SignalingClient::send_raw(std::string message_json) {
  return shared_->send(std::move(message_json));
}

std::expected<void, SignalingError> SignalingClient::Shared::send(std::string message_json) {
  QueueSender sender;
  {
    auto held = slot.lock();
    if (!held) return std::unexpected(unavailable());
    const std::optional<ActiveConnection>& current = **held;
    if (!current) return std::unexpected(SignalingError::failed(kNotConnected));
    sender = current->queue;
  }
  auto sent = sender.try_send(std::move(message_json));
  if (!sent) {
    return std::unexpected(SignalingError::failed(
        sent.error() == OutgoingQueue::Refusal::kFull ? kNoCapacity : kChannelClosed));
  }
  return {};
}

std::expected<bool, SignalingError> SignalingClient::disconnect() { return shared_->disconnect(); }

std::expected<void, SignalingError> SignalingClient::with_pairing_state(
    const std::function<void(PairingState&)>& use) {
  auto held = shared_->pairing.lock();
  if (!held) return std::unexpected(unavailable());
  use(**held);
  return {};
}

}  // namespace corvane
