// The service's reader of what a device sends. Whatever it accepts must
// hold the members its kind promises, and a relayed `message` sliced out of
// the raw text must be the very object the parser read and reach the
// target device as that object.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocol/pairing_verification.h"
#include "protocol/protocol.h"
#include "server/wire/messages.h"

using namespace corvane::signal;

namespace {
constexpr std::size_t kMaxMessage = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxMessage) return 0;
  static MessageReader reader(kMaxMessage);
  // The reader needs padding after the message, as the service's receive
  // buffer provides; the padding is garbage there too.
  std::vector<char> buffer(size + kMessagePadding, '\x7f');
  if (size != 0) std::memcpy(buffer.data(), data, size);
  auto read = reader.read(buffer.data(), size);
  if (!read) return 0;

  const ClientMessage& m = *read;
  switch (m.kind) {
    case ClientMessageKind::kRelay: {
      FUZZ_CHECK(!m.message_json.empty() && m.message_json.front() == '{');
      simdjson::dom::parser whole_parser;
      simdjson::dom::parser slice_parser;
      simdjson::dom::object message;
      simdjson::dom::object slice;
      FUZZ_CHECK(whole_parser.parse(reinterpret_cast<const char*>(data), size, true)
                     .at_key("message")
                     .get_object()
                     .get(message) == simdjson::SUCCESS);
      FUZZ_CHECK(slice_parser.parse(m.message_json.data(), m.message_json.size(), true)
                     .get_object()
                     .get(slice) == simdjson::SUCCESS);
      FUZZ_CHECK(simdjson::to_string(message) == simdjson::to_string(slice));

      // What the target device then receives must read back as the same.
      std::string frame;
      append_relay_frame(frame, std::string(64, 'a'), m.message_json);
      const std::uint8_t length_code = static_cast<std::uint8_t>(frame[1]) & 0x7F;
      const std::size_t header = length_code == 127 ? 10 : length_code == 126 ? 4 : 2;
      simdjson::dom::parser relay_parser;
      simdjson::dom::object relayed;
      FUZZ_CHECK(relay_parser.parse(frame.data() + header, frame.size() - header, true)
                     .at_key("message")
                     .get_object()
                     .get(relayed) == simdjson::SUCCESS);
      FUZZ_CHECK(simdjson::to_string(relayed) == simdjson::to_string(message));
      break;
    }
    case ClientMessageKind::kPairingJoin:
      FUZZ_CHECK(corvane::is_pairing_code(m.code));
      FUZZ_CHECK(m.commitment.empty() || corvane::is_pairing_digest_text(m.commitment));
      FUZZ_CHECK(corvane::is_request_id(m.request_id, true));
      break;
    case ClientMessageKind::kPairingNonce:
    case ClientMessageKind::kPairingReveal:
      FUZZ_CHECK(corvane::is_pairing_digest_text(m.nonce));
      [[fallthrough]];
    case ClientMessageKind::kPairingCreate:
    case ClientMessageKind::kPairingDecision:
      FUZZ_CHECK(corvane::is_request_id(m.request_id, true));
      break;
    case ClientMessageKind::kAuthenticate:
      break;
  }
  return 0;
}
