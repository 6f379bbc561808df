// What the service counts for its operators, and the Prometheus text it is
// scraped as (served by net/metrics_listener.cpp on its own address).
//
// Counting costs no lock and no shared cache line on the relay path: each
// I/O thread (shard) has a block of its own that only it writes, with
// relaxed atomic loads and stores (no read-modify-write instruction), and
// the scrape sums the blocks. Threads that are not a shard (the cluster's
// workers and NATS callbacks, the shared state) count into one shared
// block with atomic additions: none of them is on the relay path of a
// single node.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::signal::metrics {

enum class Counter : std::uint8_t {
  kConnectionsAccepted,
  kLogins,
  kRelayedMessages,
  kRelayedBytes,
  kPairingCodesIssued,
  kPairingJoined,
  kPairingExpired,
  kClusterMessagesOut,  // frames for devices on other nodes
  kClusterBytesOut,
  kClusterMessagesIn,  // frames from other nodes for devices here
  kClusterBytesIn,
  kCount
};

// Why a login failed; the names are those of the service's log.
enum class LoginFailure : std::uint8_t {
  kNotAuthenticate,
  kPublicKey,
  kSignatureForm,
  kDisplayName,
  kSignature,
  kTimeout,
  kDeviceAlreadyConnected,
  kClusterUnreachable,
  kCount
};

// What the service refused, by the error it answers or the reason it logs.
enum class Refusal : std::uint8_t {
  kRateLimited,             // the sender's own message rate
  kInboundRateLimited,      // the target's inbound rate (the sender hears rate-limited)
  kQueueOverflow,           // the target's queue is full (relay), or a connection's (dropped)
  kPeerUnavailable,         // relay to a device that is not online
  kInvalidMessage,          // a message the service could not read
  kUnknownMessage,          // a message of a type it does not know
  kConnectionsPerAddress,   // --max-connections-per-address
  kLoginsPerAddress,        // --max-logins-per-address
  kHandshakesInProgress,    // --max-handshakes
  kTemporarilyUnavailable,  // cut off from the cluster
  kHttpRefused,             // an HTTP request that is not a WebSocket upgrade we take
  kProtocolError,           // a WebSocket protocol error
  kCount
};

// A connection's state (the Connection's phases, closed ones gone).
enum class ConnState : std::uint8_t { kTls, kHttp, kLogin, kRegistering, kOpen, kClosing, kCount };

enum class Histogram : std::uint8_t {
  kHandshake,  // accept to the end of the WebSocket upgrade (TCP, TLS, HTTP)
  kLogin,      // the challenge to the device logged in
  kRelay,      // a relayed message read to its place in the target's queue
  kCount
};

std::string_view name_of(LoginFailure f);
std::string_view name_of(Refusal r);
std::string_view name_of(ConnState s);

// Upper bounds of the buckets, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 13> kHandshakeBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::array<double, 13> kRelayBuckets = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
    0.0025,  0.005,    0.01,    0.025,  0.05,    0.1};
inline constexpr std::size_t kBuckets = kHandshakeBuckets.size() + 1;

template <typename E>
constexpr std::size_t count_of() {
  return static_cast<std::size_t>(E::kCount);
}

// One thread's counts. `add` and friends are for the one thread that owns
// the block; `add_shared` for a block that several threads write.
struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, count_of<Counter>()> counters{};
  std::array<std::atomic<std::uint64_t>, count_of<LoginFailure>()> login_failures{};
  std::array<std::atomic<std::uint64_t>, count_of<Refusal>()> refusals{};
  std::array<std::atomic<std::int64_t>, count_of<ConnState>()> states{};
  struct Hist {
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};  // not cumulative
    std::atomic<std::uint64_t> sum_ns{0};
  };
  std::array<Hist, count_of<Histogram>()> histograms{};

  static void bump(std::atomic<std::uint64_t>& a, std::uint64_t n) {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void add(Counter c, std::uint64_t n = 1) { bump(counters[static_cast<std::size_t>(c)], n); }
  void add(LoginFailure f) { bump(login_failures[static_cast<std::size_t>(f)], 1); }
  void add(Refusal r, std::uint64_t n = 1) { bump(refusals[static_cast<std::size_t>(r)], n); }
  void add_shared(Counter c, std::uint64_t n = 1) {
    counters[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
  }
  void add_shared(Refusal r, std::uint64_t n = 1) {
    refusals[static_cast<std::size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
  // A connection moved from one state to another (kCount: none).
  void move(ConnState from, ConnState to) {
    if (from != ConnState::kCount) {
      auto& a = states[static_cast<std::size_t>(from)];
      a.store(a.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    if (to != ConnState::kCount) {
      auto& a = states[static_cast<std::size_t>(to)];
      a.store(a.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  void observe(Histogram h, std::chrono::nanoseconds elapsed);
};

// A value the scrape reads at that moment (open connections, NATS up).
struct Gauge {
  std::string name;  // without the corvane_signal_ prefix
  std::string help;
  double value = 0;
};

// The Prometheus text exposition (version 0.0.4) of the blocks summed,
// followed by the gauges.
std::string render(const std::vector<const Block*>& blocks, const std::vector<Gauge>& gauges);

}  // namespace corvane::signal::metrics
