// The state SignalingClient shares with its connect task and session: the
// connection slot and the pairing state, each behind its own lock.
// Internal to the signaling client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/guarded.h"
#include "platform/clock.h"
#include "platform/secure_random.h"
#include "signaling_client/outgoing_queue.h"
#include "signaling_client/pairing_state.h"
#include "signaling_client/recent_access_requests.h"
#include "signaling_client/session_frames.h"
#include "signaling_client/signaling_client.h"

namespace corvane {

// The record of the one live connection.
struct ActiveConnection {
  SignalingConnectionInfo info;
  std::shared_ptr<StopSignal> stop;
  QueueSender queue;
  // Lets an ending session tell its own connection from a newer one.
  std::uint64_t session_id = 0;
};

struct SignalingClient::Shared {
  Shared(Clock& c, SecureRandom& r) : clock(c), random(r) {}

  Clock& clock;
  SecureRandom& random;
  Guarded<std::optional<ActiveConnection>> slot;
  Guarded<PairingState> pairing;
  RecentAccessRequests access_requests;

  std::mutex limits_mutex;
  ConnectLimits limits;  // guarded by limits_mutex

  std::mutex answer_mutex;
  std::optional<VerifiedAnswer> latest_answer;  // guarded by answer_mutex

  // Takes the connection out of the slot if it is still the one with
  // `session_id`, and then resets the pairing state; a newer connection is
  // left alone. The two locks are taken one after the other, never nested.
  void release(std::uint64_t session_id);
  // The disconnect steps: whatever connection is registered is taken out
  // and told to stop; the pairing state is reset either way.
  std::expected<bool, SignalingError> disconnect();
  void reset_pairing();
  // Queues a written message on the registered connection without waiting
  // (SignalingClient::send_raw; the session's own pairing steps).
  std::expected<void, SignalingError> send(std::string message_json);
};

// The judge of a session's frames: pairing frames pass the pairing state's
// checks, relayed access requests are remembered for their refusal, and a
// relayed offer or answer must carry its sender's signature for `identity`'s
// device, the sender being in the trusted registry.
std::unique_ptr<FrameHandler> make_frame_handler(
    const std::shared_ptr<SignalingClient::Shared>& shared, DeviceIdentityStore& identity);

}  // namespace corvane
