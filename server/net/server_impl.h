// The server's shared parts, behind Server: the options, the shared state,
// the shards, the worker threads that wait for the cluster, and the
// delivery of the state's messages to connections on any shard.
//
// Brings in Asio and OpenSSL: include it only from the network side's own
// .cpp files.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/net/metrics_listener.h"
#include "server/net/shard.h"
#include "server/net/signal_server.h"
#include "server/state/cluster/cluster_state.h"
#include "server/state/metrics.h"
#include "server/state/signal_state.h"

namespace corvane::signal {

// After a burst of connections has gone, the allocator keeps what they
// freed in its per-thread arenas: 3,000 TLS connections that had opened and
// closed again left the process at 45 MB instead of 11 MB, and giving the
// free pages back (malloc_trim) brought it to 21 MB. The sweep does that
// once at least this many connections, and half of the peak, have gone.
inline constexpr std::uint64_t kTrimAfterClosed = 1000;

// Threads that make the cluster's calls to NATS (logins, pairing, the end
// of a connection): each mostly waits for a JetStream round trip, so there
// are more of them than cores.
inline constexpr int kStateWorkers = 6;
inline constexpr std::size_t kStateStrands = 64;

// How often each I/O thread checks its connections' time limits.
inline constexpr std::chrono::milliseconds kMaxSweepInterval{250};

struct Server::Impl {
  ServerOptions options;
  SystemClock clock;
  std::unique_ptr<SignalState> state;
  // In a cluster: the same object as `state`. Its calls wait for NATS, so
  // they run on the worker threads, never on an I/O thread.
  ClusterSignalState* cluster = nullptr;
  std::unique_ptr<ClusterSink> sink;
  asio::io_context work{kStateWorkers};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
  std::vector<std::thread> workers;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  SSL_CTX* tls = nullptr;
  std::vector<std::unique_ptr<Shard>> shards;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint32_t> handshakes{0};        // connections before their upgrade
  std::atomic<std::uint64_t> connections_peak{0};  // since the last trim
  std::atomic<bool> running{false};
  std::mutex stop_mutex;
  std::chrono::milliseconds sweep_interval{kMaxSweepInterval};
  // What threads other than the shards count (cluster workers, NATS
  // callbacks, the shared state); each shard counts into its own block.
  metrics::Block shared_metrics;
  std::unique_ptr<MetricsListener> metrics_listener;

  // The Prometheus text of every block and the gauges read now; any
  // thread.
  std::string render_metrics();

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Shard& shard(std::uint32_t index) { return *shards[index]; }

  // Sends each text of `out` to its connection, wherever it lives.
  void deliver(Shard& from, Outbox& out);
  // The same from a thread that is not an I/O thread.
  void deliver_any(Outbox& out);
  // Runs `fn` on a worker thread, after everything posted before with the
  // same key (a connection's number): one connection's calls and answers
  // keep their order, different connections' run side by side.
  template <typename Fn>
  void on_worker(std::uint64_t key, Fn&& fn) {
    asio::post(strands[key % strands.size()], std::forward<Fn>(fn));
  }
  // Runs a call of the shared state and delivers what it answers: at once
  // on a single node, on a worker in a cluster (in order per `key`).
  template <typename Fn>
  void run_state(Shard& from, std::uint64_t key, Fn&& fn) {
    if (cluster == nullptr) {
      Outbox out;
      fn(*state, out);
      deliver(from, out);
      return;
    }
    on_worker(key, [this, fn = std::forward<Fn>(fn)]() mutable {
      Outbox out;
      fn(*state, out);
      deliver_any(out);
    });
  }
  // False in a cluster while NATS is out of reach: the node takes no new
  // devices (/healthz answers 503).
  bool healthy() const { return cluster == nullptr || cluster->reachable(); }
  void deliver_frame(Shard& from, ConnRef to, std::string_view frame);
  // A relayed message from `sender` (on `from`) to the connection `to`;
  // the sender hears "rate-limited" when the target refuses it.
  void relay(Shard& from, Connection& sender, ConnRef to, std::string_view message_json,
             SteadyTime read_at);
  // Gives freed memory back to the system after a burst has gone (shard
  // 0's sweep).
  void trim_after_burst();
  // Counts a new connection against the cap on handshakes in progress;
  // false (and not counted) when the cap is reached.
  bool begin_handshake();
};

// Hands what other nodes send to this node's connections.
std::unique_ptr<ClusterSink> make_network_sink(Server::Impl& server);

}  // namespace corvane::signal
