// The reader of the signaling endpoint the user types. An endpoint it
// accepts goes into the WebSocket request line and Host header, so those
// must carry no byte that could break out of them; and reading the URL it
// serialises must give the same endpoint again (browser URL rules are
// idempotent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "signaling_client/endpoint.h"

using namespace corvane;

namespace {

bool is_plain_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto endpoint = parse_signaling_endpoint(text);
  if (!endpoint) return 0;

  FUZZ_CHECK(!endpoint->host.empty() && is_plain_ascii(endpoint->host));
  FUZZ_CHECK(is_plain_ascii(endpoint->host_header()));
  FUZZ_CHECK(endpoint->target.starts_with("/") && is_plain_ascii(endpoint->target));
  FUZZ_CHECK(endpoint->target.find('#') == std::string::npos);
  FUZZ_CHECK(endpoint->port != 0 || !endpoint->default_port);
  FUZZ_CHECK(!endpoint->default_port || endpoint->port == 443);
  const bool bracketed = endpoint->host.front() == '[' && endpoint->host.back() == ']';
  FUZZ_CHECK(bracketed == (endpoint->host_kind == SignalingEndpoint::HostKind::kIpv6));
  FUZZ_CHECK(!endpoint->address().empty());
  for (char c : endpoint->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  const std::string serialised = "wss://" + endpoint->host_header() + endpoint->target;
  auto again = parse_signaling_endpoint(serialised);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host_kind == endpoint->host_kind && again->host == endpoint->host &&
             again->port == endpoint->port && again->default_port == endpoint->default_port &&
             again->target == endpoint->target);
  return 0;
}
