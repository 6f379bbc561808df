// The steps of connect_signaling that do not depend on the transport, shared
// by the Beast/OpenSSL transport (connection.cpp) and the WinHTTP one
// (windows/winhttp_connection.cpp): the checks before the socket opens, the
// reading of the service's challenge and confirmation, and the
// registration and announcement of the new connection. Each transport
// keeps only what its socket decides: how a message is awaited, and what
// a closed stream or a frame that is not text means at each step.
// Internal to the signaling client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "signaling_client/client_state.h"
#include "signaling_client/endpoint.h"
#include "signaling_client/signaling_client.h"

namespace corvane {

using ConnectResult = std::expected<SignalingConnectionInfo, SignalingError>;

// One connect_signaling call, as its task holds it.
struct ConnectAttempt {
  std::shared_ptr<SignalingClient::Shared> shared;
  DeviceIdentityStore& identity;
  EventSink& events;
  std::string endpoint_text;
  ConnectLimits limits;
};

ConnectResult connect_failure(SignalingErrorKind kind);
ConnectResult connect_failure(SignalingErrorKind kind, std::string detail);

// Before the socket opens: the endpoint is valid and no connection is
// registered; the pairing state starts afresh.
std::expected<SignalingEndpoint, SignalingError> begin_connect(SignalingClient::Shared& shared,
                                                               std::string_view endpoint_text);

// The answer to the service's first message (a text frame): the
// "authenticate" message to send, signed by this device.
struct ChallengeAnswer {
  std::string authenticate;
  std::string own_fingerprint;
  std::string own_public_key;  // what this device's pairings are verified with
};
std::expected<ChallengeAnswer, SignalingError> answer_challenge(std::string_view text,
                                                                DeviceIdentityStore& identity);

// The service's second message (a text frame): the confirmation that names
// this device, with acceptable ICE servers.
ConnectResult read_confirmation(std::string_view text, std::string_view own_fingerprint,
                                std::string endpoint_text);

// What a new connection is registered with; the transport's session is
// built on it before it is registered.
struct Registration {
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<StopSignal> stop;
  std::uint64_t session_id = 0;
};
Registration new_registration(SignalingClient::Shared& shared);

// Puts the connection in the slot, tells the pairing state whose key it
// authenticated, and tells the interface. On failure the slot is left as it
// was and the caller drops its socket.
std::expected<void, SignalingError> register_and_announce(SignalingClient::Shared& shared,
                                                          EventSink& events,
                                                          const SignalingConnectionInfo& info,
                                                          const Registration& registration,
                                                          std::string_view own_public_key);

}  // namespace corvane
