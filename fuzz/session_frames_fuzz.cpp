// The signaling session's judgement of each text frame after login. A frame
// it passes on reaches the page (and the headless door, one line per event):
// it must be one line of JSON with the value the service sent.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "platform/fakes.h"
#include "signaling_client/session_frames.h"

using namespace corvane;

namespace {

class RecordingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    FUZZ_CHECK(event == kSignalingMessageEvent);
    payloads.emplace_back(payload_json);
    return {};
  }
  std::vector<std::string> payloads;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static FakeClock clock;
  // Every pairing frame that passed its syntax check is admitted, and a
  // relayed description whose signature is all "a" counts as signed, so the
  // fuzzer reaches the delivery behind both.
  static FrameHandler handler(
      clock, [](const PairingFrame&) { return std::nullopt; }, {},
      [](std::string_view, PeerSignalType, std::string_view, std::string_view,
         std::string_view signature) { return signature == std::string(128, 'a'); });
  RecordingSink sink;

  const std::optional<SessionEnd> end = handler.handle_text(text, sink);
  if (end) {
    FUZZ_CHECK(sink.payloads.empty());
    FUZZ_CHECK(session_end_status(*end).has_value());
    return 0;
  }
  // A description that names no sender or request, or a frame claiming to
  // be the core's own note, is dropped.
  if (sink.payloads.empty()) return 0;
  FUZZ_CHECK(sink.payloads.size() == 1);
  const std::string& payload = sink.payloads.front();
  FUZZ_CHECK(payload.find_first_of("\r\n") == std::string::npos);
  // A description that is not signed reaches the page only as the core's
  // note, which is well-formed JSON of its own.
  if (payload.starts_with(R"({"type":"session-description-unverified",)")) {
    FUZZ_CHECK(parse_strict_json(payload).has_value());
    return 0;
  }

  simdjson::dom::parser sent_parser;
  simdjson::dom::parser payload_parser;
  simdjson::dom::element sent;
  simdjson::dom::element delivered;
  const auto parsed = sent_parser.parse(text.data(), text.size(), true).get(sent);
  if (parsed == simdjson::NUMBER_ERROR) {
    // Integers beyond 64 bits: the fast reader refuses them, the strict
    // one reads them, and the page gets the same value.
    const auto sent_value = parse_strict_json(text);
    const auto delivered_value = parse_strict_json(payload);
    FUZZ_CHECK(sent_value.has_value() && delivered_value.has_value());
    FUZZ_CHECK(*sent_value == *delivered_value);
    return 0;
  }
  FUZZ_CHECK(parsed == simdjson::SUCCESS);
  FUZZ_CHECK(payload_parser.parse(payload.data(), payload.size(), true).get(delivered) ==
             simdjson::SUCCESS);
  FUZZ_CHECK(simdjson::to_string(sent) == simdjson::to_string(delivered));
  return 0;
}
