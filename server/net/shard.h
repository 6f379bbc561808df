// The insides of the service's network side, shared by its source files:
// the I/O threads ("shards"), the server's shared parts and the connection.
// Every connection belongs to one shard and is touched only by that shard's
// thread; other threads reach it through the shard's inbox.
//
// Brings in Asio and OpenSSL: include it only from the server's own .cpp
// files.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/net/signal_server.h"
#include "server/net/tls_socket.h"
#include "server/state/cluster/cluster_state.h"
#include "server/state/rate_limiter.h"
#include "server/state/signal_state.h"
#include "server/wire/http_upgrade.h"
#include "server/wire/messages.h"
#include "server/wire/websocket_frames.h"

namespace corvane::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The statement a device signs at login: a fixed label, a zero byte and
// the 32 nonce bytes.
inline constexpr std::string_view kAuthLabel = "Corvane signaling authentication v1";
inline constexpr std::size_t kNonceBytes = 32;

// One TLS record's plaintext at most comes out of one SSL_read; plain
// sockets read larger chunks.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// A connection reading faster than it can be served yields to the others
// after this much.
inline constexpr std::size_t kReadBudget = 256 * 1024;
// Control frames (pings, pongs) a client may send: a WebSocket library
// pings every few seconds at most, and the app answers our one ping per
// ping interval. Pings beyond the rate go unanswered.
inline constexpr double kControlFramesPerSecond = 5;
inline constexpr double kControlFrameBurst = 20;
// The longest header of a frame the service writes.
inline constexpr std::size_t kMaxFrameHeader = 10;
// After a failed accept (no descriptors or memory left) the thread waits
// this long before it accepts again, doubling up to the maximum while it
// keeps failing: retrying at once would spin while the table is full.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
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

// The key the per-address limits count under: the address itself, or for
// IPv6 its /64 (one subscriber usually holds a whole /64).
std::string address_key(const asio::ip::address& a);

// A fingerprint's first digits, enough to follow a device through the log.
std::string short_fp(std::string_view fingerprint);

class Connection;

struct Shard {
  Shard(Server::Impl& server, std::uint32_t index, std::size_t max_message)
      : server(server), index(index), reader(max_message), sweep_timer(ioc) {
    read_buf.resize(kReadChunk);
    json_buf.resize(max_message + kMessagePadding);
  }

  Server::Impl& server;
  const std::uint32_t index;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Everything below is touched by this shard's thread only, except the
  // inbox.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::vector<std::shared_ptr<Connection>> dirty;
  bool flush_posted = false;
  std::vector<std::shared_ptr<Connection>> dead;
  bool reap_posted = false;
  std::vector<char> read_buf;
  std::string json_buf;
  MessageReader reader;
  asio::steady_timer sweep_timer;
  SteadyTime last_expire{};
  bool stopping = false;
  std::chrono::milliseconds accept_backoff{0};
  std::uint64_t accept_failures = 0;
  // Refusals at accept are logged once a second with how many there were.
  SteadyTime last_refusal_log{};
  std::uint64_t refusals_unlogged = 0;

  // Frames from other shards: (connection, bytes) appended under the lock,
  // taken as a whole by one drain.
  struct InboxItem {
    std::uint64_t conn;
    std::uint32_t offset;
    std::uint32_t length;
    // For a relay: its sender, who hears "rate-limited" when the target
    // does not take it. Messages of the service itself have none.
    std::optional<ConnRef> relay_from;
  };
  std::mutex inbox_mutex;
  std::string inbox_bytes;              // guarded by inbox_mutex
  std::vector<InboxItem> inbox_items;   // guarded by inbox_mutex
  bool inbox_posted = false;            // guarded by inbox_mutex
  std::string drain_bytes;
  std::vector<InboxItem> drain_items;

  std::shared_ptr<Connection> find(std::uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
  // Appends one frame for connection `conn` of this shard (written by
  // `write` into the inbox bytes) and wakes the shard; any thread.
  template <typename Write>
  void post_to_inbox(std::uint64_t conn, std::optional<ConnRef> relay_from, Write&& write);
  void schedule_flush();
  void flush_dirty();
  void schedule_reap(std::shared_ptr<Connection> conn);
  void drain_inbox();
  void start_accept();
  void on_accept_failed(const boost::system::error_code& ec);
  void refuse_at_accept(tcp::socket& socket, const char* reason, const std::string& address);
  void sweep();
  void arm_sweep();
};

template <typename Write>
void Shard::post_to_inbox(std::uint64_t conn, std::optional<ConnRef> relay_from, Write&& write) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mutex);
    const std::size_t offset = inbox_bytes.size();
    write(inbox_bytes);
    inbox_items.push_back({conn, static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(inbox_bytes.size() - offset), relay_from});
    post = !inbox_posted;
    inbox_posted = true;
  }
  if (post) asio::post(ioc, [this] { drain_inbox(); });
}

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
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<std::uint32_t> handshakes{0};  // connections before their upgrade
  std::atomic<std::uint64_t> connections_peak{0};  // since the last trim
  std::atomic<bool> running{false};
  std::mutex stop_mutex;
  std::chrono::milliseconds sweep_interval{kMaxSweepInterval};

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
  void relay(Shard& from, Connection& sender, ConnRef to, std::string_view message_json);
  // Gives freed memory back to the system after a burst has gone (shard
  // 0's sweep).
  void trim_after_burst();
  // Counts a new connection against the cap on handshakes in progress;
  // false (and not counted) when the cap is reached.
  bool begin_handshake();
};

// Hands what other nodes send to this node's connections.
std::unique_ptr<ClusterSink> make_network_sink(Server::Impl& server);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kTls, kHttp, kLogin, kRegistering, kOpen, kClosing, kClosed };

  // `counted`: already counted against its address (at accept).
  Connection(Shard& shard, std::uint64_t id, tcp::socket socket, SSL* ssl, std::string peer,
             bool counted)
      : shard_(shard),
        id_(id),
        socket_(std::move(socket)),
        ssl_(ssl),
        address_(std::move(peer)),
        counted_(counted) {
    bio_.fd = socket_.native_handle();
    if (ssl_ != nullptr) attach_socket_bio(ssl_, bio_);
  }

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  ConnRef ref() const { return {shard_.index, id_}; }
  Phase phase() const { return phase_; }
  const DeviceRecord& device() const { return device_; }

  void start(SteadyTime now);

  // The service's own messages. Every byte queued for the connection
  // counts against its cap; beyond it the connection is dropped (and
  // logged with its address). It leaves with the next flush of this thread.
  void queue_frame(std::string_view frame);
  void queue_text(std::string_view json);

  // A relay for this connection is first admitted (the target's inbound
  // rate and what it has not read yet), then appended.
  enum class RelayVerdict { kAdmitted, kRefused, kGone };
  RelayVerdict admit_relay(std::size_t frame_bytes);
  void append_relay(std::string_view from_fingerprint, std::string_view message_json);
  void append_admitted(std::string_view frame);

  const std::string& fingerprint() const { return device_.fingerprint; }
  void mark_dirty();

  void flush_if_dirty();

  // Sends a close frame and winds the connection down.
  void close_with(std::uint16_t code);

  // The error message, then the close frame.
  void fail_with(std::string_view error_code, std::uint16_t close_code);

  // Periodic check of the time limits.
  void tick(SteadyTime now);

  // ---- One live connection per device

  // Another login of this device asks whether this connection is alive: a
  // ping goes out, and any frame that comes back within the probe time
  // says yes.
  void probe(ConnRef waiter);

  // The answer to our own probe of the device's earlier connection.
  void on_probe_result(ConnRef old_conn, bool alive);

  void replaced();

  // Graceful goodbye at shutdown.
  void shutdown();

  // Drops the connection at once.
  void abort();

 private:
  Server::Impl& server() { return shard_.server; }
  const ServerOptions& options() { return shard_.server.options; }
  SignalState& state() { return *shard_.server.state; }
  SteadyTime now() { return shard_.server.clock.monotonic_now(); }

  std::size_t queued() const { return outbuf_.size() - out_off_; }
  // Room for `bytes` more of the service's own output, or the connection
  // is dropped.
  bool reserve(std::size_t bytes);
  double inbound_bytes_capacity();
  // The connection is past its upgrade (or gone): it no longer counts as a
  // handshake in progress.
  void leave_handshake();
  // An HTTP answer that ends the connection.
  void send_response_and_close(std::string_view response);

  // ---- Readiness

  void arm_read();

  void arm_write();

  void continue_tls_handshake();

  // Reads what is available: >0 bytes, 0 when it must wait (and has armed
  // the wait), -1 when the connection is over.
  long read_some(char* buf, std::size_t size);

  void on_readable();

  void flush();

  void begin_closing();

  void send_ping(std::string_view payload);

  void answer_probe_to(ConnRef waiter, bool alive);

  void finish_probe(bool alive);

  // ---- Bytes to messages

  void process(const char* data, std::size_t size);

  void on_request();

  // Handles every complete frame in [data, data+size); answers how many
  // bytes it used.
  std::size_t consume_frames(const char* data, std::size_t size);

  void protocol_failure(std::uint16_t close_code);

  void on_frame(const FrameHeader& h, const std::uint8_t* payload);

  // ---- Messages

  void on_message(std::size_t size);

  void relay(std::string_view target_text, std::string_view message_json);

  void authenticate(std::size_t size);

  void register_device();
  // The answer of the shared state to our claim of the device.
  void on_claimed(std::optional<ConnRef> holder);
  void probe_holder(ConnRef holder);
  void on_taken_over(ConnRef old_conn, bool taken, Outbox& out);

  void complete_login();

  Shard& shard_;
  const std::uint64_t id_;
  tcp::socket socket_;
  SSL* ssl_;
  SocketBio bio_;
  std::string address_;  // key for the per-address limits
  bool counted_;         // against address_
  bool in_handshake_ = true;

  Phase phase_ = Phase::kTls;
  SteadyTime deadline_{};
  SteadyTime last_rx_{};
  SteadyTime last_ping_{};
  bool read_waiting_ = false;
  bool write_waiting_ = false;
  bool read_wants_write_ = false;
  bool write_wants_read_ = false;
  bool dirty_ = false;
  bool write_shut_ = false;
  bool ssl_failed_ = false;
  bool websocket_ = false;
  bool registered_ = false;
  bool in_fragments_ = false;

  std::unique_ptr<HttpRequestReader> http_;
  std::string inbuf_;      // an incomplete frame
  std::string fragments_;  // a message that arrives in several frames
  std::string outbuf_;     // frames not yet written
  std::size_t out_off_ = 0;

  std::array<unsigned char, kNonceBytes> nonce_{};
  DeviceRecord device_;
  TokenBucket bucket_;
  SteadyTime last_rate_notice_{};
  TokenBucket control_bucket_;
  TokenBucket inbound_messages_;
  TokenBucket inbound_bytes_;

  std::unique_ptr<asio::steady_timer> probe_timer_;
  std::vector<ConnRef> probe_waiters_;
  // Our probe of a holder on another node: a node that died since it was
  // last heard never answers.
  std::unique_ptr<asio::steady_timer> remote_probe_timer_;
  bool remote_probe_pending_ = false;
};

}  // namespace corvane::signal
