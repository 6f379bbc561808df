// The signaling endpoint: a wss URL read the way a browser reads it (the
// WHATWG URL rules), so the address the interface shows and the address the
// core connects to are the same. Only "wss" is accepted, with a host and
// without user name, password or fragment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/signaling_types.h"

namespace corvane {

struct SignalingEndpoint {
  enum class HostKind { kDomain, kIpv4, kIpv6 };

  HostKind host_kind = HostKind::kDomain;
  // As the URL serialises it: a lower-case domain, a dotted IPv4 address,
  // or an IPv6 address in brackets.
  std::string host;
  // The port, 443 when the URL names none (or names the default).
  std::uint16_t port = 443;
  bool default_port = true;
  // Path and query: the request target of the WebSocket upgrade.
  std::string target;

  // What the resolver gets: the host without IPv6 brackets.
  std::string address() const;
  // The Host header: the host, and the port unless it is the default.
  std::string host_header() const;
};

// kInvalidEndpoint unless `text` is a wss URL with a host and no
// credentials or fragment. Hosts outside ASCII are refused: the core has no
// IDNA mapping, and the interface's endpoint is ASCII.
std::expected<SignalingEndpoint, SignalingError> parse_signaling_endpoint(std::string_view text);

}  // namespace corvane
