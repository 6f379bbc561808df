#include "signaling_client/session_frames.h"

#include "protocol/wire_json.h"

namespace corvane {
namespace {

constexpr const char* kClosedMessage =
    "Signaling connection was closed; reconnect is not automatic.";
constexpr const char* kSendFailedMessage = "Could not send signaling message.";
constexpr const char* kUnsupportedMessage = "Unsupported signaling frame received.";
constexpr const char* kReplacedMessage =
    "A newer app connection for this device replaced this session.";
constexpr std::string_view kConnectionReplacedCode = "connection-replaced";

std::string status_json(std::string_view status, std::string_view message) {
  Json payload;
  payload["status"] = status;
  payload["message"] = message;
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> session_end_status(const SessionEnd& end) {
  switch (end.cause) {
    case SessionEndCause::kServiceClosed: return status_json("disconnected", kClosedMessage);
    case SessionEndCause::kSendFailed: return status_json("disconnected", kSendFailedMessage);
    case SessionEndCause::kMalformedFrame: return status_json("error", wire::kMalformedFrame);
    case SessionEndCause::kUnsupportedFrame: return status_json("error", kUnsupportedMessage);
    case SessionEndCause::kPairingRefused: return status_json("error", end.message);
    case SessionEndCause::kReplaced: return status_json("replaced", kReplacedMessage);
    case SessionEndCause::kStopped:
    case SessionEndCause::kQueueClosed: return std::nullopt;
  }
  return std::nullopt;
}

bool sends_close_frame(SessionEndCause cause) {
  switch (cause) {
    case SessionEndCause::kMalformedFrame:
    case SessionEndCause::kUnsupportedFrame:
    case SessionEndCause::kPairingRefused:
    case SessionEndCause::kStopped: return true;
    case SessionEndCause::kServiceClosed:
    case SessionEndCause::kSendFailed:
    case SessionEndCause::kReplaced:
    case SessionEndCause::kQueueClosed: return false;
  }
  return false;
}

struct FrameHandler::Impl {
  Impl(Clock& c, PairingAdmission a) : clock(c), admit(std::move(a)) {}

  Clock& clock;
  PairingAdmission admit;
  // Reused across frames: the parser keeps its buffers, the compact copy
  // its allocation.
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> compact;
  std::size_t compact_capacity = 0;
};

FrameHandler::FrameHandler(Clock& clock, PairingAdmission admit)
    : impl_(std::make_unique<Impl>(clock, std::move(admit))) {}

FrameHandler::~FrameHandler() = default;

std::optional<SessionEnd> FrameHandler::handle_text(std::string_view text, EventSink& events) {
  Impl& s = *impl_;
  simdjson::dom::element value;
  if (s.parser.parse(text.data(), text.size(), true).get(value) != simdjson::SUCCESS) {
    return SessionEnd{SessionEndCause::kMalformedFrame, {}};
  }

  simdjson::dom::object frame;
  if (value.get(frame) == simdjson::SUCCESS) {
    if (wire::has_repeated_member(frame)) return SessionEnd{SessionEndCause::kMalformedFrame, {}};
    std::string_view type;
    if (frame.at_key("type").get(type) == simdjson::SUCCESS) {
      if (type == "error") {
        std::string_view code;
        if (frame.at_key("code").get(code) == simdjson::SUCCESS && code == kConnectionReplacedCode) {
          return SessionEnd{SessionEndCause::kReplaced, {}};
        }
      } else if (auto kind = pairing_frame_kind(type)) {
        auto checked = wire::check_pairing_frame(*kind, frame, s.clock.unix_seconds());
        if (!checked) return SessionEnd{SessionEndCause::kPairingRefused, std::move(checked.error())};
        if (auto refusal = s.admit(*checked)) {
          return SessionEnd{SessionEndCause::kPairingRefused, std::move(*refusal)};
        }
      }
    }
  }

  // The interface gets the value as parsed; white space between tokens is
  // dropped so the payload stays one line for line-based front doors.
  if (s.compact_capacity < text.size()) {
    s.compact_capacity = text.size();
    s.compact = std::make_unique_for_overwrite<char[]>(s.compact_capacity);
  }
  std::size_t length = 0;
  if (simdjson::minify(text.data(), text.size(), s.compact.get(), length) != simdjson::SUCCESS) {
    return SessionEnd{SessionEndCause::kMalformedFrame, {}};
  }
  (void)events.emit(kSignalingMessageEvent, std::string_view(s.compact.get(), length));
  return std::nullopt;
}

}  // namespace corvane
