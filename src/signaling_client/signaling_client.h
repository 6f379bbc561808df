// SignalingClient: the one authenticated connection to the signaling
// service (the connection slot) and the pairing state, each behind its own
// lock. Both halves are shared with the session task that owns the
// WebSocket, so a session outlives the command that started it.
//
// Commands reach a live connection only through this object: they queue
// messages without waiting, read the connection's information, or stop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/signaling_types.h"

namespace corvane {

// How long a connect attempt may wait at each stage. Tests shorten them.
struct ConnectLimits {
  // Name resolution, TCP, TLS and the WebSocket upgrade together.
  std::chrono::milliseconds setup = std::chrono::seconds(10);
  // From the finished set-up until the service's challenge.
  std::chrono::milliseconds challenge = std::chrono::seconds(15);
  // From the flushed "authenticate" until the service's confirmation.
  std::chrono::milliseconds confirmation = std::chrono::seconds(15);
  // How long a closing session waits for the service to answer its close
  // frame before it drops the socket.
  std::chrono::milliseconds close_grace = std::chrono::seconds(5);
};

class AsyncRuntime;
class Clock;
class DeviceIdentityStore;
class EventSink;
class SecureRandom;
class TrustedDeviceRegistry;
class PairingState;

struct VerifiedAnswer {
  std::string host_fingerprint;
  std::string request_id;
  bool operator==(const VerifiedAnswer&) const = default;
};

class SignalingClient {
 public:
  // `clock` dates pairing frames; `random` makes session identifiers.
  SignalingClient(Clock& clock, SecureRandom& random);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // The time limits of later connect attempts (tests shorten them).
  void set_connect_limits(const ConnectLimits& limits);

  using ConnectDone = std::function<void(std::expected<SignalingConnectionInfo, SignalingError>)>;

  // connect_signaling: opens, authenticates and registers the connection
  // to `endpoint`, emits "signaling-status" "connected" and starts its
  // session, all on `runtime`; `done` runs once, from the runtime. The
  // session reports to `events`, which must outlive the runtime's threads.
  void connect(AsyncRuntime& runtime, DeviceIdentityStore& identity, EventSink& events,
               std::string endpoint, ConnectDone done);

  // The registered connection's information; nothing when not connected.
  std::expected<std::optional<SignalingConnectionInfo>, SignalingError> connection_info();

  // Relays `signal` to a trusted device: the target must be in `registry`,
  // the signal must pass the outgoing checks, and the relay message is
  // queued without waiting. The target is sent exactly as given.
  std::expected<void, SignalingError> send_peer_signal(TrustedDeviceRegistry& registry,
                                                       std::string_view target_fingerprint,
                                                       const PeerSignal& signal);

  // The latest relayed "answer" whose signature verified: the host (its
  // fingerprint, normalised) and the request identifier as the host sent
  // it. What a viewer's session is, as far as this core can tell: a host it
  // trusts answered the offer for that request.
  std::optional<VerifiedAnswer> latest_verified_answer();

  // Queues a message the caller has written (the pairing messages).
  std::expected<void, SignalingError> send_raw(std::string message_json);

  // Stops and forgets the registered connection and resets the pairing
  // state; true when there was a connection. Emits nothing: the command
  // tells the interface.
  std::expected<bool, SignalingError> disconnect();

  // ---- Pairing (pairing.cpp) ----------------------------------------------
  // Each stores its request before sending it and takes it back when the
  // send fails, so an answer that arrives at once finds it and a request
  // that never left leaves no trace.

  // Asks the service for a pairing code; answers the request identifier
  // the "pairing-code" will carry.
  std::expected<std::string, SignalingError> create_pairing_code();
  // Sends the code the user typed (exactly eight ASCII digits); answers the
  // new request identifier.
  std::expected<std::string, SignalingError> join_pairing(std::string_view code);
  // Sends the user's answer to a pairing request the service announced.
  std::expected<void, SignalingError> answer_pairing_request(std::string_view request_id,
                                                             bool approved);
  // The oldest announced request that has not lapsed, or nothing.
  std::expected<std::optional<PendingPairingRequest>, SignalingError> pending_pairing_request();
  // Takes the peer of an approved pairing out of the state; it is consumed
  // whatever the caller does with it. kPairingNotApproved when there is none.
  std::expected<PairingPeer, SignalingError> take_completed_pairing(std::string_view request_id);

  // Runs `use` on the pairing state under its lock.
  std::expected<void, SignalingError> with_pairing_state(
      const std::function<void(PairingState&)>& use);

  struct Shared;  // the two locked halves and what connect needs

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane
