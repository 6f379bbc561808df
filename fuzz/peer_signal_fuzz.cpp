// The reader of a peer signal the page hands to send_signaling_signal, and
// the checks before it is queued. A signal read must write back as the same
// signal, and one that passes the checks must leave as a relay message
// whose `message` reads back as that signal again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "protocol/protocol.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_strict_json(text);
  if (!value) return 0;
  auto signal = read_peer_signal(*value);
  if (!signal) {
    FUZZ_CHECK(!signal.error().empty());
    return 0;
  }
  auto again = read_peer_signal(peer_signal_json(*signal));
  FUZZ_CHECK(again.has_value() && *again == *signal);

  if (!check_outgoing_signal(*signal)) return 0;
  FUZZ_CHECK(is_request_id(signal->request_id, false));
  const std::string relay = write_relay(std::string(64, 'b'), *signal);
  auto written = parse_strict_json(relay);
  FUZZ_CHECK(written.has_value() && written->is_object() && written->contains("message"));
  auto relayed = read_peer_signal((*written)["message"]);
  FUZZ_CHECK(relayed.has_value() && *relayed == *signal);
  return 0;
}
