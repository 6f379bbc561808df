#include "signaling_client/session_frames.h"

#include "common/json_depth.h"
#include "common/strict_json.h"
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

// The fast reader refuses integers beyond 64 bits, which are JSON all the
// same and numbers to the interface's reader. Such a rare frame is judged by
// the strict reader instead; a pairing frame with such a number cannot pass
// its checks. Nor can a relayed offer or answer (the sending core writes
// no numbers into one): `drop` is set for it, and for a frame claiming to be
// this core's own.
std::optional<SessionEnd> judge_wide_numbers(std::string_view text, std::int64_t now, bool& drop) {
  auto value = parse_strict_json(text);
  if (!value) return SessionEnd{SessionEndCause::kMalformedFrame, {}};
  if (!value->is_object()) return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "relay") {
    auto message = value->find("message");
    if (message != value->end() && message->is_object()) {
      auto signal = message->find("type");
      auto signal_type = signal != message->end() && signal->is_string()
                             ? peer_signal_type_of(signal->get_ref<const std::string&>())
                             : std::nullopt;
      drop = signal_type && carries_sdp_signature(*signal_type);
    }
  } else if (is_core_message_type(name)) {
    drop = true;
  } else if (name == "error") {
    auto code = value->find("code");
    if (code != value->end() && code->is_string() &&
        code->get_ref<const std::string&>() == kConnectionReplacedCode) {
      return SessionEnd{SessionEndCause::kReplaced, {}};
    }
  } else if (auto kind = pairing_frame_kind(name)) {
    // Refused with its kind's text, like any pairing frame whose members
    // do not read.
    simdjson::dom::parser parser;
    simdjson::dom::object nothing;
    if (parser.parse(simdjson::padded_string(std::string_view("{}"))).get(nothing) !=
        simdjson::SUCCESS) {
      return SessionEnd{SessionEndCause::kMalformedFrame, {}};
    }
    auto checked = wire::check_pairing_frame(*kind, nothing, now);
    return SessionEnd{SessionEndCause::kPairingRefused,
                      checked ? std::string(wire::kMalformedFrame) : checked.error()};
  }
  return std::nullopt;
}

void note_access_request(simdjson::dom::object frame, const FrameHandler::AccessRequestSeen& seen) {
  simdjson::dom::object message;
  std::string_view from, type, request_id;
  if (frame.at_key("fromFingerprint").get(from) == simdjson::SUCCESS &&
      frame.at_key("message").get(message) == simdjson::SUCCESS &&
      message.at_key("type").get(type) == simdjson::SUCCESS && type == "access-request" &&
      message.at_key("requestId").get(request_id) == simdjson::SUCCESS) {
    seen(from, request_id);
  }
}

// A relayed offer or answer is handed on only when its signature verifies;
// otherwise the interface hears that it came and was not believed. Nothing
// at all is handed on when the frame does not say whom and which request
// it concerns.
enum class Description { kNone, kVerified, kUnverified, kUnattributable };

struct DescriptionVerdict {
  Description verdict = Description::kNone;
  std::string_view from, request_id, type;
};

DescriptionVerdict judge_description(simdjson::dom::object frame,
                                     const FrameHandler::DescriptionCheck& check) {
  simdjson::dom::object message;
  std::string_view type;
  if (frame.at_key("message").get(message) != simdjson::SUCCESS ||
      message.at_key("type").get(type) != simdjson::SUCCESS) {
    return {};
  }
  const auto signal_type = peer_signal_type_of(type);
  if (!signal_type || !carries_sdp_signature(*signal_type)) return {};
  DescriptionVerdict out{Description::kUnattributable, {}, {}, type};
  if (frame.at_key("fromFingerprint").get(out.from) != simdjson::SUCCESS ||
      message.at_key("requestId").get(out.request_id) != simdjson::SUCCESS) {
    return out;
  }
  std::string_view sdp, signature;
  if (wire::has_repeated_member(message) || message.at_key("sdp").get(sdp) != simdjson::SUCCESS ||
      (message.at_key(kSdpSignatureMember).error() != simdjson::NO_SUCH_FIELD &&
       message.at_key(kSdpSignatureMember).get(signature) != simdjson::SUCCESS)) {
    out.verdict = Description::kUnverified;
    return out;
  }
  out.verdict = check && check(out.from, *signal_type, out.request_id, sdp, signature)
                    ? Description::kVerified
                    : Description::kUnverified;
  return out;
}

std::string unverified_description_json(const DescriptionVerdict& verdict) {
  Json payload;
  payload["type"] = kUnverifiedDescriptionType;
  payload["fromFingerprint"] = verdict.from;
  payload["requestId"] = verdict.request_id;
  payload["signal"] = verdict.type;
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> session_end_status(const SessionEnd& end) {
  switch (end.cause) {
    case SessionEndCause::kServiceClosed:
      return status_json("disconnected", kClosedMessage);
    case SessionEndCause::kSendFailed:
      return status_json("disconnected", kSendFailedMessage);
    case SessionEndCause::kMalformedFrame:
      return status_json("error", wire::kMalformedFrame);
    case SessionEndCause::kUnsupportedFrame:
      return status_json("error", kUnsupportedMessage);
    case SessionEndCause::kPairingRefused:
      return status_json("error", end.message);
    case SessionEndCause::kReplaced:
      return status_json("replaced", kReplacedMessage);
    case SessionEndCause::kStopped:
    case SessionEndCause::kQueueClosed:
      return std::nullopt;
  }
  return std::nullopt;
}

bool sends_close_frame(SessionEndCause cause) {
  switch (cause) {
    case SessionEndCause::kMalformedFrame:
    case SessionEndCause::kUnsupportedFrame:
    case SessionEndCause::kPairingRefused:
    case SessionEndCause::kStopped:
      return true;
    case SessionEndCause::kServiceClosed:
    case SessionEndCause::kSendFailed:
    case SessionEndCause::kReplaced:
    case SessionEndCause::kQueueClosed:
      return false;
  }
  return false;
}

struct FrameHandler::Impl {
  Impl(Clock& c, PairingAdmission a, AccessRequestSeen s, DescriptionCheck d)
      : clock(c), admit(std::move(a)), seen(std::move(s)), check_description(std::move(d)) {}

  Clock& clock;
  PairingAdmission admit;
  AccessRequestSeen seen;
  DescriptionCheck check_description;
  // Reused across frames: the parser keeps its buffers, the compact copy
  // its allocation.
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> compact;
  std::size_t compact_capacity = 0;
};

FrameHandler::FrameHandler(Clock& clock, PairingAdmission admit, AccessRequestSeen seen,
                           DescriptionCheck check_description)
    : impl_(std::make_unique<Impl>(clock, std::move(admit), std::move(seen),
                                   std::move(check_description))) {}

FrameHandler::~FrameHandler() = default;

std::optional<SessionEnd> FrameHandler::handle_text(std::string_view text, EventSink& events) {
  Impl& s = *impl_;
  // The payload goes on to the interface's reader, which recurses.
  if (!json_nesting_within(text)) return SessionEnd{SessionEndCause::kMalformedFrame, {}};
  simdjson::dom::element value;
  const auto parsed = s.parser.parse(text.data(), text.size(), true).get(value);
  if (parsed == simdjson::NUMBER_ERROR) {
    bool drop = false;
    if (auto ending = judge_wide_numbers(text, s.clock.unix_seconds(), drop)) return ending;
    if (drop) return std::nullopt;
  } else if (parsed != simdjson::SUCCESS) {
    return SessionEnd{SessionEndCause::kMalformedFrame, {}};
  }

  // What the pairing state adds after the frame, and whether the frame
  // itself goes on.
  std::vector<std::string> notices;
  bool deliver = true;
  simdjson::dom::object frame;
  if (parsed == simdjson::SUCCESS && value.get(frame) == simdjson::SUCCESS) {
    if (wire::has_repeated_member(frame)) return SessionEnd{SessionEndCause::kMalformedFrame, {}};
    std::string_view type;
    if (frame.at_key("type").get(type) == simdjson::SUCCESS) {
      if (type == "error") {
        std::string_view code;
        if (frame.at_key("code").get(code) == simdjson::SUCCESS &&
            code == kConnectionReplacedCode) {
          return SessionEnd{SessionEndCause::kReplaced, {}};
        }
      } else if (auto kind = pairing_frame_kind(type)) {
        auto checked = wire::check_pairing_frame(*kind, frame, s.clock.unix_seconds());
        if (!checked)
          return SessionEnd{SessionEndCause::kPairingRefused, std::move(checked.error())};
        PairingVerdict verdict = s.admit(*checked);
        if (verdict.refusal) {
          return SessionEnd{SessionEndCause::kPairingRefused, std::move(*verdict.refusal)};
        }
        notices = std::move(verdict.notices);
        deliver = verdict.deliver;
      } else if (type == "relay") {
        if (s.seen) note_access_request(frame, s.seen);
        const DescriptionVerdict description = judge_description(frame, s.check_description);
        if (description.verdict == Description::kUnattributable) return std::nullopt;
        if (description.verdict == Description::kUnverified) {
          (void)events.emit(kSignalingMessageEvent, unverified_description_json(description));
          return std::nullopt;
        }
      } else if (is_core_message_type(type)) {
        // Only this core says so: the service can neither end an attempt
        // nor show a verification number by claiming it.
        return std::nullopt;
      }
    }
  }

  if (!deliver) {
    for (const std::string& notice : notices) (void)events.emit(kSignalingMessageEvent, notice);
    return std::nullopt;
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
  for (const std::string& notice : notices) (void)events.emit(kSignalingMessageEvent, notice);
  return std::nullopt;
}

}  // namespace corvane
