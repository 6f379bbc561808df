#include "signaling_client/connect_steps.h"

#include <array>

#include "protocol/protocol.h"
#include "signaling_client/authentication.h"
#include "signaling_client/session_frames.h"

namespace corvane {
namespace {

using Kind = SignalingErrorKind;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string connected_status(const SignalingConnectionInfo& info) {
  Json payload;
  payload["status"] = "connected";
  payload["info"] = connection_info_json(info);
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

ConnectResult connect_failure(SignalingErrorKind kind) {
  return std::unexpected(SignalingError::of(kind));
}

ConnectResult connect_failure(SignalingErrorKind kind, std::string detail) {
  return std::unexpected(SignalingError{kind, std::move(detail), std::nullopt});
}

std::expected<SignalingEndpoint, SignalingError> begin_connect(SignalingClient::Shared& shared,
                                                               std::string_view endpoint_text) {
  auto endpoint = parse_signaling_endpoint(endpoint_text);
  if (!endpoint) return std::unexpected(endpoint.error());
  {
    auto slot = shared.slot.lock();
    if (!slot) return std::unexpected(SignalingError::of(Kind::kStateUnavailable));
    if (**slot) return std::unexpected(SignalingError::of(Kind::kAlreadyActive));
  }
  auto pairing = shared.pairing.lock();
  if (!pairing) return std::unexpected(SignalingError::of(Kind::kStateUnavailable));
  (*pairing)->reset();
  return endpoint;
}

std::expected<ChallengeAnswer, SignalingError> answer_challenge(std::string_view text,
                                                                DeviceIdentityStore& identity) {
  auto challenge = read_server_message(text);
  if (!challenge) return std::unexpected(SignalingError::of(Kind::kInvalidChallenge));
  if (auto* refusal = std::get_if<ServiceErrorMessage>(&*challenge)) {
    return std::unexpected(SignalingError{Kind::kRejected, refusal->code, std::nullopt});
  }
  auto* nonce = std::get_if<ChallengeMessage>(&*challenge);
  if (nonce == nullptr) return std::unexpected(SignalingError::of(Kind::kInvalidChallenge));

  auto signature = sign_signaling_challenge(identity, nonce->nonce);
  if (!signature) return std::unexpected(SignalingError::from(signature.error()));
  auto own = identity.own_device();
  if (!own) return std::unexpected(SignalingError::from(own.error()));
  return ChallengeAnswer{write_authenticate(own->public_key, own->display_name, *signature),
                         own->fingerprint, own->public_key};
}

ConnectResult read_confirmation(std::string_view text, std::string_view own_fingerprint,
                                std::string endpoint_text) {
  auto confirmation = read_server_message(text);
  if (!confirmation) return connect_failure(Kind::kRejected, "invalid server response");
  if (auto* refusal = std::get_if<ServiceErrorMessage>(&*confirmation)) {
    return connect_failure(Kind::kRejected, refusal->code);
  }
  auto* accepted = std::get_if<AuthenticatedMessage>(&*confirmation);
  if (accepted == nullptr) return connect_failure(Kind::kClosedDuringAuthentication);
  if (!equal_ignoring_ascii_case(accepted->fingerprint, own_fingerprint)) {
    return connect_failure(Kind::kIdentityMismatch);
  }
  if (auto checked = check_ice_servers(accepted->ice_servers); !checked) {
    return std::unexpected(checked.error());
  }
  return SignalingConnectionInfo{std::move(endpoint_text), accepted->fingerprint,
                                 std::move(accepted->ice_servers)};
}

Registration new_registration(SignalingClient::Shared& shared) {
  Registration out{std::make_shared<OutgoingQueue>(), std::make_shared<StopSignal>(), 0};
  std::array<unsigned char, 8> id_bytes{};
  shared.random.fill(id_bytes);
  for (unsigned char b : id_bytes) out.session_id = out.session_id << 8 | b;
  return out;
}

std::expected<void, SignalingError> register_and_announce(SignalingClient::Shared& shared,
                                                          EventSink& events,
                                                          const SignalingConnectionInfo& info,
                                                          const Registration& registration,
                                                          std::string_view own_public_key) {
  {
    // Before the slot holds the connection, so that no frame of it is read
    // without the key.
    auto pairing = shared.pairing.lock();
    if (!pairing) return std::unexpected(SignalingError::of(Kind::kStateUnavailable));
    (*pairing)->set_own_public_key(std::string(own_public_key));
  }
  {
    auto slot = shared.slot.lock();
    if (!slot) return std::unexpected(SignalingError::of(Kind::kStateUnavailable));
    if (**slot) return std::unexpected(SignalingError::of(Kind::kAlreadyActive));
    **slot = ActiveConnection{info, registration.stop, QueueSender(registration.queue),
                              registration.session_id};
  }
  if (auto emitted = events.emit(kSignalingStatusEvent, connected_status(info)); !emitted) {
    registration.stop->raise();
    shared.release(registration.session_id);
    return std::unexpected(SignalingError{Kind::kEventDelivery, emitted.error(), std::nullopt});
  }
  return {};
}

}  // namespace corvane
