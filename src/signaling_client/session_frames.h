// The session's judgement of what the service sends after authentication,
// apart from the transport: each text frame is either handed to the
// interface as "signaling-message" or ends the session with a status.
// Internal to the signaling client (the benchmarks use it too).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "platform/clock.h"
#include "protocol/protocol.h"

namespace corvane {

inline constexpr std::string_view kSignalingStatusEvent = "signaling-status";
inline constexpr std::string_view kSignalingMessageEvent = "signaling-message";

enum class SessionEndCause {
  kServiceClosed,     // close frame, end of stream or read error
  kSendFailed,        // writing a queued message failed
  kMalformedFrame,    // text that is not JSON
  kUnsupportedFrame,  // binary message or unsolicited pong
  kPairingRefused,    // a pairing frame failed its checks
  kReplaced,          // "connection-replaced" from the service
  kStopped,           // disconnect_signaling
  kQueueClosed,       // nobody holds the connection any more
};

struct SessionEnd {
  SessionEndCause cause;
  std::string message;  // the refusal text of kPairingRefused
  bool operator==(const SessionEnd&) const = default;
};

// The "signaling-status" payload the interface gets for an ending, or
// nothing for the endings it caused itself.
std::optional<std::string> session_end_status(const SessionEnd& end);
// Whether the session says goodbye with a close frame.
bool sends_close_frame(SessionEndCause cause);

class FrameHandler {
 public:
  // The pairing state's judgement of a frame: a refusal ends the session;
  // otherwise the frame goes on (unless `deliver` is false) and then each
  // of the core's own `notices`.
  struct PairingVerdict {
    PairingVerdict() = default;
    PairingVerdict(std::nullopt_t) {}
    PairingVerdict(std::optional<std::string> r) : refusal(std::move(r)) {}
    std::optional<std::string> refusal;
    bool deliver = true;
    std::vector<std::string> notices;
  };
  // The state checks of a pairing frame, run under the pairing lock.
  using PairingAdmission = std::function<PairingVerdict(const PairingFrame&)>;
  // Told of every relayed "access-request" (sender, request identifier)
  // before it is delivered.
  using AccessRequestSeen = std::function<void(std::string_view, std::string_view)>;
  // Judges a relayed offer or answer before the interface sees it: true
  // when `signature` (empty when the message has none) is the sender's
  // signature over that description for this device. Without a check no
  // description is believed.
  using DescriptionCheck =
      std::function<bool(std::string_view from, PeerSignalType type, std::string_view request_id,
                         std::string_view sdp, std::string_view signature)>;

  FrameHandler(Clock& clock, PairingAdmission admit, AccessRequestSeen seen = {},
               DescriptionCheck check_description = {});
  ~FrameHandler();
  FrameHandler(const FrameHandler&) = delete;
  FrameHandler& operator=(const FrameHandler&) = delete;

  // One text message from the service: delivered to `events` (a failed
  // delivery is ignored), or the reason the session ends.
  std::optional<SessionEnd> handle_text(std::string_view text, EventSink& events);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
