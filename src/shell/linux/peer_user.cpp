// The bridge's same-user check on Linux: the owner of the peer's socket as
// the kernel lists it in /proc/net/tcp (and /proc/net/tcp6, where a
// dual-stack client's socket shows with an IPv4-mapped address).
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "shell/bridge_server.h"

namespace corvane {
namespace {

// The kernel's name for an established connection.
constexpr std::string_view kEstablished = "01";

using Address16 = std::array<unsigned char, 16>;

struct Endpoint {
  Address16 address{};  // IPv6, or IPv4-mapped
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint mapped(const std::array<unsigned char, 4>& v4, std::uint16_t port) {
  Endpoint out;
  out.address[10] = out.address[11] = 0xff;
  std::copy(v4.begin(), v4.end(), out.address.begin() + 12);
  out.port = port;
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One "ADDRESS:PORT" column: the address as 8 (IPv4) or 32 (IPv6) hex
// digits, each 32-bit word printed in the machine's byte order.
std::optional<Endpoint> parse_endpoint(std::string_view column) {
  const std::size_t colon = column.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = column.substr(0, colon);
  const auto port = hex32(column.substr(colon + 1));
  if (!port || *port > 0xffff || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  const std::size_t words = address.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = hex32(address.substr(8 * w, 8));
    if (!word) return std::nullopt;
    // Host order as the kernel printed it: on every machine we build for
    // (little endian) the first byte in memory is the lowest.
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * w + b] = static_cast<unsigned char>(*word >> (8 * b));
    }
  }
  if (words == 1) {
    return mapped({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<std::uint16_t>(*port));
  }
  return Endpoint{bytes, static_cast<std::uint16_t>(*port)};
}

}  // namespace

bool peer_is_same_user(const BridgeConnection& connection) {
  // The peer's socket is the established one whose own end is the peer's
  // address and port and whose other end is ours: all four must match, or
  // another user's socket from a different loopback address with our port
  // as its source port would be taken for our own accepted socket.
  const Endpoint peer = mapped(connection.peer_address, connection.peer_port);
  const Endpoint ours = mapped(connection.local_address, connection.local_port);
  bool found = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
      if (!fields || state != kEstablished) continue;
      if (parse_endpoint(local) != peer || parse_endpoint(remote) != ours) continue;
      // Every listed match must be ours; none at all is a refusal too.
      if (uid != static_cast<long>(getuid())) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace corvane
