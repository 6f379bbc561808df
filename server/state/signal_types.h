// The vocabulary of the service's state, shared by its implementations and
// the network side: a connection's reference, the messages an operation
// leaves for devices, and the limits the state enforces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::signal {

// One connection of the service: the I/O thread that owns it and an
// identifier that is never reused. In a cluster, `node` names the node
// that holds it (0 is this node; others are numbered as this node learns
// of them).
struct ConnRef {
  std::uint32_t shard = 0;
  std::uint64_t id = 0;
  std::uint32_t node = 0;
  bool operator==(const ConnRef&) const = default;
};

// The holder a cluster's claim answers when the shared store cannot be
// reached: the login cannot be decided now.
inline constexpr std::uint32_t kUnreachableNode = 0xffffffff;

struct Outgoing {
  ConnRef to;
  std::string text;  // one JSON message
};
using Outbox = std::vector<Outgoing>;

struct StateLimits {
  std::uint32_t joins_per_device_per_minute = 10;
  std::uint32_t joins_per_address_per_minute = 30;
  std::uint32_t logins_per_address_per_minute = 120;
  std::uint32_t connections_per_address = 200;
  std::uint32_t creates_per_device_per_minute = 10;
  std::uint32_t creates_per_address_per_minute = 30;
  // A code is shown for four minutes; its owner has 45 s to answer a
  // request. The client believes a time stamp only up to 330 s and 90 s
  // ahead of its own clock, and drops the whole connection otherwise: these
  // leave 90 s and 45 s for a device clock that runs behind ours (and as
  // long as the lifetime itself for one that runs ahead).
  std::chrono::seconds code_lifetime = std::chrono::seconds(240);
  std::chrono::seconds request_lifetime = std::chrono::seconds(45);
  // The client ends its session when the service announces a ninth open
  // request, so the service never sends one.
  std::size_t max_pending_per_owner = 8;
  // Live and pending codes; far above any real load, it keeps a flood of
  // code requests from filling memory. One address may hold a thousandth of
  // it (at least one code), so that no single source can turn pairing off
  // for everybody.
  std::size_t max_codes = 1'000'000;
};

}  // namespace corvane::signal
