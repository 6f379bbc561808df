#include "server/signal_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_identity/identity.h"
#include "server/http_upgrade.h"
#include "server/messages.h"
#include "server/signal_state.h"
#include "server/websocket_frames.h"

namespace corvane::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// The statement a device signs at login: a fixed label, a zero byte and
// the 32 nonce bytes.
constexpr std::string_view kAuthLabel = "Corvane signaling authentication v1";
constexpr std::size_t kNonceBytes = 32;

// One TLS record's plaintext at most comes out of one SSL_read; plain
// sockets read larger chunks.
constexpr std::size_t kReadChunk = 64 * 1024;
// A connection reading faster than it can be served yields to the others
// after this much.
constexpr std::size_t kReadBudget = 256 * 1024;
// Bytes queued for a connection that does not read; beyond this, messages
// for it are dropped rather than letting one slow reader hold the memory of
// thousands of idle connections.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// How often each I/O thread checks its connections' time limits.
constexpr milliseconds kMaxSweepInterval{250};

std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The key the per-address limits count under: the address itself, or for
// IPv6 its /64 (one subscriber usually holds a whole /64).
std::string address_key(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Relay targets are compared after trimming and ignoring case. The common
// case (exactly 64 hex digits) is lowered in place without allocating.
bool normalize_target(std::string_view target, std::array<char, 64>& out) {
  if (target.size() != 64) {
    const std::string normalized = normalize_fingerprint(target);
    if (normalized.size() != 64) return false;
    target = normalized;
    for (std::size_t i = 0; i < 64; ++i) {
      if (!is_hex(target[i])) return false;
      out[i] = lower_hex(target[i]);
    }
    return true;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    if (!is_hex(target[i])) return false;
    out[i] = lower_hex(target[i]);
  }
  return true;
}

std::string short_fp(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 12));
}

// OpenSSL's view of a connection's socket. Like the standard socket BIO,
// but it remembers whether the last read emptied the socket, which saves
// the one more read that would only answer "nothing there" (a system call
// per message when messages arrive one by one). Writes never raise SIGPIPE.
struct SocketBio {
  int fd = -1;
  bool drained = false;  // the last read returned less than asked for
};

int socket_bio_read(BIO* bio, char* buf, std::size_t size, std::size_t* read) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(s->fd, buf, size, 0);
  if (n > 0) {
    s->drained = static_cast<std::size_t>(n) < size;
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  s->drained = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return 0;
}

int socket_bio_write(BIO* bio, const char* buf, std::size_t size, std::size_t* written) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(s->fd, buf, size, MSG_NOSIGNAL);
  if (n > 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return 0;
}

long socket_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane-socket");
    BIO_meth_set_read_ex(m, socket_bio_read);
    BIO_meth_set_write_ex(m, socket_bio_write);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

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
  Outbox outbox;
  asio::steady_timer sweep_timer;
  SteadyTime last_expire{};
  bool stopping = false;

  // Frames from other shards: (connection, bytes) appended under the lock,
  // taken as a whole by one drain.
  struct InboxItem {
    std::uint64_t conn;
    std::uint32_t offset;
    std::uint32_t length;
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
  void schedule_flush();
  void flush_dirty();
  void schedule_reap(std::shared_ptr<Connection> conn);
  void drain_inbox();
  void start_accept();
  void sweep();
  void arm_sweep();
};

struct Server::Impl {
  ServerOptions options;
  SystemClock clock;
  std::unique_ptr<SignalState> state;
  SSL_CTX* tls = nullptr;
  std::vector<std::unique_ptr<Shard>> shards;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<bool> running{false};
  std::mutex stop_mutex;
  milliseconds sweep_interval{kMaxSweepInterval};

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Shard& shard(std::uint32_t index) { return *shards[index]; }

  // Sends each text of `out` to its connection, wherever it lives.
  void deliver(Shard& from, Outbox& out);
  void deliver_frame(Shard& from, ConnRef to, std::string_view frame);
};

// ---------------------------------------------------------------------------
// Connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kTls, kHttp, kLogin, kRegistering, kOpen, kClosing, kClosed };

  Connection(Shard& shard, std::uint64_t id, tcp::socket socket, SSL* ssl, std::string peer)
      : shard_(shard), id_(id), socket_(std::move(socket)), ssl_(ssl), address_(std::move(peer)) {
    bio_.fd = socket_.native_handle();
    if (ssl_ != nullptr) {
      BIO* bio = BIO_new(socket_bio_method());
      BIO_set_data(bio, &bio_);
      SSL_set_bio(ssl_, bio, bio);
    }
  }

  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  ConnRef ref() const { return {shard_.index, id_}; }
  Phase phase() const { return phase_; }
  const DeviceRecord& device() const { return device_; }

  void start(SteadyTime now) {
    deadline_ = now + options().handshake_timeout;
    if (ssl_ != nullptr) {
      phase_ = Phase::kTls;
      continue_tls_handshake();
    } else {
      phase_ = Phase::kHttp;
      http_ = std::make_unique<HttpRequestReader>();
      arm_read();
    }
  }

  // Queues one whole frame; it leaves with the next flush of this thread.
  void queue_frame(std::string_view frame) {
    if (phase_ >= Phase::kClosing) return;
    if (outbuf_.size() - out_off_ > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    outbuf_.append(frame);
    mark_dirty();
  }

  void queue_text(std::string_view json) {
    if (phase_ >= Phase::kClosing) return;
    append_frame(outbuf_, Opcode::kText, json);
    mark_dirty();
  }

  std::string& outbuf_for_append() { return outbuf_; }
  bool can_take_more() const {
    return phase_ == Phase::kOpen && outbuf_.size() - out_off_ <= kMaxQueuedBytes;
  }
  void mark_dirty() {
    if (dirty_) return;
    dirty_ = true;
    shard_.dirty.push_back(shared_from_this());
    shard_.schedule_flush();
  }

  void flush_if_dirty() {
    dirty_ = false;
    if (phase_ == Phase::kClosed || write_waiting_) return;
    flush();
  }

  // Sends a close frame and winds the connection down.
  void close_with(std::uint16_t code) {
    if (phase_ >= Phase::kClosing) return;
    append_close_frame(outbuf_, code);
    begin_closing();
  }

  // The error message, then the close frame.
  void fail_with(std::string_view error_code, std::uint16_t close_code) {
    if (phase_ >= Phase::kClosing) return;
    append_frame(outbuf_, Opcode::kText, write_error(error_code));
    close_with(close_code);
  }

  // Periodic check of the time limits.
  void tick(SteadyTime now) {
    switch (phase_) {
      case Phase::kTls:
      case Phase::kHttp:
        if (now >= deadline_) abort();
        break;
      case Phase::kLogin:
        if (now >= deadline_) {
          spdlog::debug("event=login-timeout conn={} addr={}", id_, address_);
          fail_with("authentication-failed", kClosePolicyViolation);
        }
        break;
      case Phase::kRegistering:
        // The probe of the device's earlier connection always answers; this
        // only guards against a login left waiting by a fault of ours.
        if (now >= deadline_) fail_with("temporarily-unavailable", kCloseGoingAway);
        break;
      case Phase::kOpen:
        if (now - last_rx_ >= options().idle_timeout) {
          spdlog::debug("event=idle-close conn={} device={}", id_, short_fp(device_.fingerprint));
          close_with(kCloseGoingAway);
        } else if (now - last_ping_ >= options().ping_interval) {
          send_ping("");
          last_ping_ = now;
        }
        break;
      case Phase::kClosing:
        if (now >= deadline_) abort();
        break;
      case Phase::kClosed:
        break;
    }
  }

  // ---- One live connection per device

  // Another login of this device asks whether this connection is alive: a
  // ping goes out, and any frame that comes back within the probe time
  // says yes.
  void probe(ConnRef waiter) {
    if (phase_ != Phase::kOpen) {
      answer_probe_to(waiter, false);
      return;
    }
    probe_waiters_.push_back(waiter);
    if (probe_timer_) return;
    probe_timer_ = std::make_unique<asio::steady_timer>(shard_.ioc, options().probe_timeout);
    send_ping("probe");
    probe_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->finish_probe(false);
    });
  }

  // The answer to our own probe of the device's earlier connection.
  void on_probe_result(ConnRef old_conn, bool alive) {
    if (phase_ != Phase::kRegistering) return;
    if (alive) {
      spdlog::info("event=login-refused reason=device-already-connected conn={} device={}", id_,
                   short_fp(device_.fingerprint));
      fail_with("device-already-connected", kClosePolicyViolation);
      return;
    }
    Outbox out;
    if (state().take_over(device_, old_conn, ref(), out)) {
      asio::post(server().shard(old_conn.shard).ioc, [&s = server().shard(old_conn.shard), old_conn] {
        if (auto old = s.find(old_conn.id)) old->replaced();
      });
      server().deliver(shard_, out);
      spdlog::info("event=connection-replaced device={} old={} new={}",
                   short_fp(device_.fingerprint), old_conn.id, id_);
      complete_login();
    } else {
      register_device();  // the holder changed meanwhile: start over
    }
  }

  void replaced() {
    registered_ = false;  // the device belongs to the newer connection now
    fail_with("connection-replaced", kClosePolicyViolation);
  }

  // Graceful goodbye at shutdown.
  void shutdown() {
    if (phase_ == Phase::kTls || phase_ == Phase::kHttp) {
      abort();
    } else {
      close_with(kCloseGoingAway);
    }
  }

  // Drops the connection at once.
  void abort() {
    if (phase_ == Phase::kClosed) return;
    const bool was_open = phase_ == Phase::kOpen || (registered_ && phase_ == Phase::kClosing);
    phase_ = Phase::kClosed;
    boost::system::error_code ignored;
    socket_.close(ignored);
    bio_.fd = -1;  // the number may soon belong to another connection
    std::string().swap(outbuf_);
    std::string().swap(inbuf_);
    std::string().swap(fragments_);
    http_.reset();
    if (probe_timer_) probe_timer_->cancel();
    finish_probe(false);
    if (counted_) state().close_connection(address_);
    if (registered_ || !device_.fingerprint.empty()) {
      Outbox out;
      state().release(registered_ ? std::string_view(device_.fingerprint) : std::string_view(), ref(),
                      out);
      server().deliver(shard_, out);
    }
    if (was_open) {
      spdlog::debug("event=disconnect conn={} device={}", id_, short_fp(device_.fingerprint));
    }
    server().open_connections.fetch_sub(1, std::memory_order_relaxed);
    shard_.schedule_reap(shared_from_this());
  }

 private:
  Server::Impl& server() { return shard_.server; }
  const ServerOptions& options() { return shard_.server.options; }
  SignalState& state() { return *shard_.server.state; }
  SteadyTime now() { return shard_.server.clock.monotonic_now(); }

  // ---- Readiness

  void arm_read() {
    if (read_waiting_ || phase_ == Phase::kClosed) return;
    read_waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->read_waiting_ = false;
      if (ec || self->phase_ == Phase::kClosed) return;
      if (self->write_wants_read_) {
        self->write_wants_read_ = false;
        self->flush();
      }
      self->on_readable();
    });
  }

  void arm_write() {
    if (write_waiting_ || phase_ == Phase::kClosed) return;
    write_waiting_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->write_waiting_ = false;
      if (ec || self->phase_ == Phase::kClosed) return;
      if (self->phase_ == Phase::kTls) {
        self->continue_tls_handshake();
        return;
      }
      if (self->read_wants_write_) {
        self->read_wants_write_ = false;
        self->on_readable();
      }
      self->flush();
    });
  }

  void continue_tls_handshake() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      phase_ = Phase::kHttp;
      http_ = std::make_unique<HttpRequestReader>();
      on_readable();  // the request may already sit in OpenSSL's buffer
      return;
    }
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        arm_read();
        return;
      case SSL_ERROR_WANT_WRITE:
        arm_write();
        return;
      default:
        spdlog::debug("event=tls-failed conn={} addr={} error=\"{}\"", id_, address_, ssl_error_text());
        ssl_failed_ = true;
        abort();
    }
  }

  // Reads what is available: >0 bytes, 0 when it must wait (and has armed
  // the wait), -1 when the connection is over.
  long read_some(char* buf, std::size_t size) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf, size, &n);
      if (r == 1) return static_cast<long>(n);
      switch (SSL_get_error(ssl_, r)) {
        case SSL_ERROR_WANT_READ:
          arm_read();
          return 0;
        case SSL_ERROR_WANT_WRITE:
          read_wants_write_ = true;
          arm_write();
          return 0;
        case SSL_ERROR_ZERO_RETURN:
          return -1;
        default:
          ssl_failed_ = true;
          return -1;
      }
    }
    const ssize_t n = ::recv(socket_.native_handle(), buf, size, 0);
    if (n > 0) {
      bio_.drained = static_cast<std::size_t>(n) < size;
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm_read();
      return 0;
    }
    return -1;
  }

  void on_readable() {
    if (phase_ == Phase::kTls) {
      continue_tls_handshake();
      return;
    }
    auto self = shared_from_this();
    std::size_t total = 0;
    while (phase_ != Phase::kClosed) {
      const long n = read_some(shard_.read_buf.data(), shard_.read_buf.size());
      if (n == 0) return;
      if (n < 0) {
        abort();
        return;
      }
      last_rx_ = now();
      if (!probe_waiters_.empty()) finish_probe(true);
      process(shard_.read_buf.data(), static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      if (bio_.drained && (ssl_ == nullptr || (SSL_pending(ssl_) == 0 && !SSL_has_pending(ssl_)))) {
        // The socket was empty a moment ago: wait instead of asking again.
        // Bytes that arrived since are not missed: arming a wait re-arms
        // the socket in epoll (EPOLL_CTL_MOD), which reports it at once
        // when it is readable.
        arm_read();
        return;
      }
      if (total >= kReadBudget) {
        // Let the other connections of this thread have their turn.
        asio::post(shard_.ioc, [self] {
          if (self->phase_ != Phase::kClosed) self->on_readable();
        });
        return;
      }
    }
  }

  void flush() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kTls) return;
    while (out_off_ < outbuf_.size()) {
      const char* data = outbuf_.data() + out_off_;
      const std::size_t size = outbuf_.size() - out_off_;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        std::size_t written = 0;
        const int r = SSL_write_ex(ssl_, data, size, &written);
        if (r == 1) {
          out_off_ += written;
          continue;
        }
        switch (SSL_get_error(ssl_, r)) {
          case SSL_ERROR_WANT_WRITE:
            arm_write();
            return;
          case SSL_ERROR_WANT_READ:
            write_wants_read_ = true;
            arm_read();
            return;
          default:
            ssl_failed_ = true;
            abort();
            return;
        }
      }
      const ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
      if (n > 0) {
        out_off_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm_write();
        return;
      }
      abort();
      return;
    }
    // Everything is out: give the memory back, so that idle connections
    // cost nothing beyond their state.
    std::string().swap(outbuf_);
    out_off_ = 0;
    if (phase_ == Phase::kClosing && !write_shut_) {
      write_shut_ = true;
      if (ssl_ != nullptr && !ssl_failed_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
      }
      ::shutdown(socket_.native_handle(), SHUT_WR);
      arm_read();  // until the peer closes too, or the close time runs out
    }
  }

  void begin_closing() {
    phase_ = Phase::kClosing;
    deadline_ = now() + options().close_timeout;
    mark_dirty();
  }

  void send_ping(std::string_view payload) {
    append_frame(outbuf_, Opcode::kPing, payload);
    mark_dirty();
  }

  void answer_probe_to(ConnRef waiter, bool alive) {
    const ConnRef me = ref();
    asio::post(server().shard(waiter.shard).ioc, [&s = server().shard(waiter.shard), waiter, me, alive] {
      if (auto c = s.find(waiter.id)) c->on_probe_result(me, alive);
    });
  }

  void finish_probe(bool alive) {
    if (probe_timer_) {
      probe_timer_->cancel();
      probe_timer_.reset();
    }
    auto waiters = std::move(probe_waiters_);
    probe_waiters_.clear();
    for (ConnRef w : waiters) answer_probe_to(w, alive);
  }

  // ---- Bytes to messages

  void process(const char* data, std::size_t size) {
    std::string leftover;
    if (phase_ == Phase::kHttp) {
      const auto status = http_->feed(data, size);
      if (status == HttpRequestReader::Status::kNeedMore) return;
      if (status == HttpRequestReader::Status::kError) {
        outbuf_.append(bad_request_response());
        phase_ = Phase::kClosing;
        deadline_ = now() + options().close_timeout;
        mark_dirty();
        return;
      }
      leftover = http_->take_leftover();
      on_request();
      if (leftover.empty() || phase_ != Phase::kLogin) return;
      data = leftover.data();
      size = leftover.size();
    }
    if (!websocket_ || phase_ == Phase::kClosed) return;
    if (inbuf_.empty()) {
      const std::size_t used = consume_frames(data, size);
      if (used < size && phase_ != Phase::kClosed) inbuf_.assign(data + used, size - used);
    } else {
      inbuf_.append(data, size);
      const std::size_t used = consume_frames(inbuf_.data(), inbuf_.size());
      if (phase_ == Phase::kClosed) return;
      if (used == inbuf_.size()) {
        std::string().swap(inbuf_);
      } else {
        inbuf_.erase(0, used);
      }
    }
  }

  void on_request() {
    UpgradeVerdict verdict = http_->verdict(options().upgrade);
    http_.reset();
    if (verdict.kind != RequestKind::kWebSocket) {
      if (verdict.kind == RequestKind::kRefused) {
        spdlog::debug("event=http-refused conn={} addr={} reason=\"{}\"", id_, address_, verdict.reason);
      }
      outbuf_.append(verdict.response);
      phase_ = Phase::kClosing;
      deadline_ = now() + options().close_timeout;
      mark_dirty();
      return;
    }
    if (!verdict.forwarded_address.empty()) {
      boost::system::error_code ec;
      const auto a = asio::ip::make_address(verdict.forwarded_address, ec);
      if (!ec) address_ = address_key(a);
    }
    websocket_ = true;
    outbuf_.append(verdict.response);
    counted_ = true;
    if (!state().open_connection(address_)) {
      spdlog::info("event=refused reason=connections-per-address addr={}", address_);
      fail_with("rate-limited", kClosePolicyViolation);
      return;
    }
    if (!state().allow_login(address_)) {
      spdlog::info("event=refused reason=logins-per-address addr={}", address_);
      fail_with("rate-limited", kClosePolicyViolation);
      return;
    }
    randombytes_buf(nonce_.data(), nonce_.size());
    append_frame(outbuf_, Opcode::kText, write_challenge(hex_encode(nonce_)));
    phase_ = Phase::kLogin;
    deadline_ = now() + options().login_timeout;
    mark_dirty();
  }

  // Handles every complete frame in [data, data+size); answers how many
  // bytes it used.
  std::size_t consume_frames(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t pos = 0;
    while (pos < size && phase_ != Phase::kClosed) {
      FrameHeader h;
      const HeaderResult r =
          parse_client_frame_header(bytes + pos, size - pos, options().max_message_size, h);
      if (r.status == HeaderStatus::kNeedMore) break;
      if (r.status == HeaderStatus::kInvalid) {
        protocol_failure(r.close_code);
        return size;
      }
      if (size - pos - h.header_length < h.payload_length) break;
      on_frame(h, bytes + pos + h.header_length);
      pos += h.header_length + h.payload_length;
    }
    return pos;
  }

  void protocol_failure(std::uint16_t close_code) {
    spdlog::debug("event=protocol-error conn={} close={}", id_, close_code);
    if (phase_ >= Phase::kClosing) {
      abort();
      return;
    }
    close_with(close_code);
  }

  void on_frame(const FrameHeader& h, const std::uint8_t* payload) {
    const std::size_t length = static_cast<std::size_t>(h.payload_length);
    switch (h.opcode) {
      case Opcode::kPing: {
        if (phase_ >= Phase::kClosing) return;
        char pong[125];
        unmask_copy(payload, length, h.mask, 0, reinterpret_cast<std::uint8_t*>(pong));
        append_frame(outbuf_, Opcode::kPong, std::string_view(pong, length));
        mark_dirty();
        return;
      }
      case Opcode::kPong:
        return;  // liveness is any received byte
      case Opcode::kClose: {
        if (phase_ == Phase::kClosing) {
          abort();  // our close was answered
          return;
        }
        std::uint16_t code = kCloseNormal;
        if (length >= 2) {
          std::uint8_t raw[2];
          unmask_copy(payload, 2, h.mask, 0, raw);
          code = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
          if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || code >= 5000) {
            code = kCloseProtocolError;
          }
        }
        close_with(code);
        return;
      }
      case Opcode::kBinary:
        // The protocol is JSON text only.
        if (phase_ < Phase::kClosing) close_with(kCloseUnsupportedData);
        return;
      case Opcode::kText:
      case Opcode::kContinuation:
        break;
    }
    if (phase_ >= Phase::kClosing) return;

    const bool continuation = h.opcode == Opcode::kContinuation;
    if (continuation != in_fragments_) {
      protocol_failure(kCloseProtocolError);
      return;
    }
    if (!h.fin || in_fragments_) {
      if (fragments_.size() + length > options().max_message_size) {
        protocol_failure(kCloseTooBig);
        return;
      }
      const std::size_t start = fragments_.size();
      fragments_.resize(start + length);
      unmask_copy(payload, length, h.mask, 0, reinterpret_cast<std::uint8_t*>(fragments_.data() + start));
      in_fragments_ = !h.fin;
      if (!h.fin) return;
      std::memcpy(shard_.json_buf.data(), fragments_.data(), fragments_.size());
      const std::size_t total = fragments_.size();
      std::string().swap(fragments_);
      on_message(total);
      return;
    }
    unmask_copy(payload, length, h.mask, 0, reinterpret_cast<std::uint8_t*>(shard_.json_buf.data()));
    on_message(length);
  }

  // ---- Messages

  void on_message(std::size_t size) {
    switch (phase_) {
      case Phase::kLogin:
        authenticate(size);
        return;
      case Phase::kOpen:
        break;
      default:
        return;  // nothing is expected while the login is being registered
    }
    const SteadyTime t = now();
    const double rate = options().messages_per_second;
    if (!bucket_.take(rate, rate, t)) {
      // One notice per second: answering every message of a flood would
      // let the flood double itself.
      if (t - last_rate_notice_ >= std::chrono::seconds(1)) {
        last_rate_notice_ = t;
        queue_text(write_error("rate-limited"));
      }
      return;
    }
    auto message = shard_.reader.read(shard_.json_buf.data(), size);
    if (!message) {
      // Answered, and the session goes on: a client that sends something
      // we do not understand learns it without losing its connection.
      queue_text(write_error(message.error() == ReadError::kUnknownType ? "unknown-message"
                                                                        : "invalid-message"));
      return;
    }
    Outbox& out = shard_.outbox;
    out.clear();
    switch (message->kind) {
      case ClientMessageKind::kRelay:
        relay(message->target_fingerprint, message->message_json);
        return;
      case ClientMessageKind::kAuthenticate:
        queue_text(write_error("invalid-message"));  // already logged in
        return;
      case ClientMessageKind::kPairingCreate:
        state().create_code(device_, ref(), message->request_id, out);
        break;
      case ClientMessageKind::kPairingJoin:
        state().join(device_, ref(), address_, message->request_id, message->code, out);
        break;
      case ClientMessageKind::kPairingDecision:
        state().decide(device_, ref(), message->request_id, message->approved, out);
        break;
    }
    server().deliver(shard_, out);
  }

  void relay(std::string_view target_text, std::string_view message_json) {
    std::array<char, 64> target;
    std::optional<ConnRef> to;
    if (normalize_target(target_text, target)) {
      to = state().find(std::string_view(target.data(), target.size()));
    }
    if (!to) {
      queue_text(write_error("peer-unavailable"));
      return;
    }
    server().relayed.fetch_add(1, std::memory_order_relaxed);
    if (to->shard == shard_.index) {
      auto peer = shard_.find(to->id);
      if (!peer || !peer->can_take_more()) {
        if (peer) queue_text(write_error("temporarily-unavailable"));
        return;
      }
      append_relay_frame(peer->outbuf_for_append(), device_.fingerprint, message_json);
      peer->mark_dirty();
      return;
    }
    Shard& target_shard = server().shard(to->shard);
    bool post = false;
    {
      std::lock_guard lock(target_shard.inbox_mutex);
      const std::size_t offset = target_shard.inbox_bytes.size();
      append_relay_frame(target_shard.inbox_bytes, device_.fingerprint, message_json);
      target_shard.inbox_items.push_back(
          {to->id, static_cast<std::uint32_t>(offset),
           static_cast<std::uint32_t>(target_shard.inbox_bytes.size() - offset)});
      post = !target_shard.inbox_posted;
      target_shard.inbox_posted = true;
    }
    if (post) asio::post(target_shard.ioc, [&target_shard] { target_shard.drain_inbox(); });
  }

  void authenticate(std::size_t size) {
    auto message = shard_.reader.read(shard_.json_buf.data(), size);
    auto fail = [&](const char* why) {
      spdlog::info("event=login-failed conn={} addr={} reason={}", id_, address_, why);
      fail_with("authentication-failed", kClosePolicyViolation);
    };
    if (!message || message->kind != ClientMessageKind::kAuthenticate) return fail("not-authenticate");
    auto key = hex_decode(message->public_key);
    auto sig = hex_decode(message->signature);
    if (!key || key->size() != 32) return fail("public-key");
    if (!sig || sig->size() != 64) return fail("signature-form");
    auto device = verify_device(message->display_name, *key);
    if (!device) {
      return fail(device.error().kind == IdentityErrorKind::kDeviceNameInvalid ? "display-name"
                                                                               : "public-key");
    }
    std::array<unsigned char, kAuthLabel.size() + 1 + kNonceBytes> statement{};
    std::memcpy(statement.data(), kAuthLabel.data(), kAuthLabel.size());
    statement[kAuthLabel.size()] = 0;
    std::memcpy(statement.data() + kAuthLabel.size() + 1, nonce_.data(), kNonceBytes);
    Signature signature;
    std::copy(sig->begin(), sig->end(), signature.begin());
    if (!verify_signature(device->public_key, statement, signature)) return fail("signature");
    // One nonce, one proof.
    sodium_memzero(nonce_.data(), nonce_.size());

    device_.fingerprint = fingerprint_of(device->public_key);
    device_.public_key = hex_encode(device->public_key);
    device_.display_name = device->display_name;
    phase_ = Phase::kRegistering;
    deadline_ = now() + 3 * options().probe_timeout + std::chrono::seconds(1);
    register_device();
  }

  void register_device() {
    auto holder = state().claim(device_, ref());
    if (!holder) {
      complete_login();
      return;
    }
    const ConnRef me = ref();
    const ConnRef old = *holder;
    asio::post(server().shard(old.shard).ioc, [&s = server().shard(old.shard), old, me] {
      if (auto c = s.find(old.id)) {
        c->probe(me);
      } else {
        // Gone from its thread but still registered: it is closing.
        auto& w = s.server.shard(me.shard);
        asio::post(w.ioc, [&w, me, old] {
          if (auto waiter = w.find(me.id)) waiter->on_probe_result(old, false);
        });
      }
    });
  }

  void complete_login() {
    registered_ = true;
    phase_ = Phase::kOpen;
    const SteadyTime t = now();
    last_ping_ = t;
    last_rx_ = t;
    bucket_ = TokenBucket(options().messages_per_second, t);
    const std::string ice = options().ice->json_for(device_.fingerprint, shard_.server.clock.unix_seconds());
    std::string text = write_authenticated(device_.fingerprint, ice);
    queue_text(text);
    sodium_memzero(text.data(), text.size());
    spdlog::debug("event=login conn={} device={} addr={}", id_, short_fp(device_.fingerprint), address_);
  }

  Shard& shard_;
  const std::uint64_t id_;
  tcp::socket socket_;
  SSL* ssl_;
  SocketBio bio_;
  std::string address_;  // key for the per-address limits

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
  bool counted_ = false;
  bool registered_ = false;
  bool in_fragments_ = false;
  std::uint32_t dropped_ = 0;

  std::unique_ptr<HttpRequestReader> http_;
  std::string inbuf_;      // an incomplete frame
  std::string fragments_;  // a message that arrives in several frames
  std::string outbuf_;     // frames not yet written
  std::size_t out_off_ = 0;

  std::array<unsigned char, kNonceBytes> nonce_{};
  DeviceRecord device_;
  TokenBucket bucket_;
  SteadyTime last_rate_notice_{};

  std::unique_ptr<asio::steady_timer> probe_timer_;
  std::vector<ConnRef> probe_waiters_;
};

// ---------------------------------------------------------------------------
// Shard

void Shard::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  // Posted behind the handlers already queued, so that everything this
  // round of events produced for a connection leaves in one write.
  asio::post(ioc, [this] { flush_dirty(); });
}

void Shard::flush_dirty() {
  flush_posted = false;
  auto batch = std::move(dirty);
  dirty.clear();
  for (auto& c : batch) c->flush_if_dirty();
  if (dirty.empty() && dirty.capacity() < batch.capacity()) {
    batch.clear();
    dirty.swap(batch);  // keep the capacity
  }
}

void Shard::schedule_reap(std::shared_ptr<Connection> conn) {
  dead.push_back(std::move(conn));
  if (reap_posted) return;
  reap_posted = true;
  asio::post(ioc, [this] {
    reap_posted = false;
    for (auto& c : dead) conns.erase(c->ref().id);
    dead.clear();
  });
}

void Shard::drain_inbox() {
  {
    std::lock_guard lock(inbox_mutex);
    drain_bytes.swap(inbox_bytes);
    drain_items.swap(inbox_items);
    inbox_posted = false;
  }
  for (const InboxItem& item : drain_items) {
    auto it = conns.find(item.conn);
    if (it == conns.end()) continue;  // closed meanwhile
    it->second->queue_frame(std::string_view(drain_bytes.data() + item.offset, item.length));
  }
  drain_items.clear();
  drain_bytes.clear();
  // A burst can leave a large buffer behind; keep a moderate one.
  if (drain_bytes.capacity() > 1024 * 1024) std::string().swap(drain_bytes);
}

void Shard::start_accept() {
  acceptor->async_accept(ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: wait a little instead of spinning.
      spdlog::warn("event=accept-failed shard={} error=\"{}\"", index, ec.message());
      auto timer = std::make_shared<asio::steady_timer>(ioc, milliseconds(100));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!stopping) start_accept();
      });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    socket.native_non_blocking(true, ignored);
    const auto remote = socket.remote_endpoint(ignored);
    SSL* ssl = nullptr;
    if (server.tls != nullptr) {
      ssl = SSL_new(server.tls);
      if (ssl == nullptr) {
        start_accept();
        return;
      }
      SSL_set_accept_state(ssl);
    }
    const std::uint64_t id = server.next_id.fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<Connection>(*this, id, std::move(socket), ssl, address_key(remote.address()));
    conns.emplace(id, conn);
    server.open_connections.fetch_add(1, std::memory_order_relaxed);
    conn->start(server.clock.monotonic_now());
    start_accept();
  });
}

void Shard::arm_sweep() {
  sweep_timer.expires_after(server.sweep_interval);
  sweep_timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    arm_sweep();
  });
}

void Shard::sweep() {
  const SteadyTime now = server.clock.monotonic_now();
  for (auto& [id, conn] : conns) conn->tick(now);
  if (index == 0 && now - last_expire >= std::chrono::seconds(1)) {
    last_expire = now;
    outbox.clear();
    server.state->expire(outbox);
    server.deliver(*this, outbox);
  }
}

// ---------------------------------------------------------------------------
// Server

void Server::Impl::deliver(Shard& from, Outbox& out) {
  std::string frame;
  for (Outgoing& o : out) {
    frame.clear();
    append_frame(frame, Opcode::kText, o.text);
    deliver_frame(from, o.to, frame);
  }
  out.clear();
}

void Server::Impl::deliver_frame(Shard& from, ConnRef to, std::string_view frame) {
  if (to.shard == from.index) {
    if (auto c = from.find(to.id)) c->queue_frame(frame);
    return;
  }
  Shard& target = shard(to.shard);
  bool post = false;
  {
    std::lock_guard lock(target.inbox_mutex);
    const std::size_t offset = target.inbox_bytes.size();
    target.inbox_bytes.append(frame);
    target.inbox_items.push_back({to.id, static_cast<std::uint32_t>(offset),
                                  static_cast<std::uint32_t>(frame.size())});
    post = !target.inbox_posted;
    target.inbox_posted = true;
  }
  if (post) asio::post(target.ioc, [&target] { target.drain_inbox(); });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::expected<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options) {
  // A peer that vanishes mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  ServerOptions& o = impl->options;
  if (!o.ice) {
    auto ice = IceServers::create({});
    if (!ice) return std::unexpected(ice.error());
    o.ice = std::make_shared<const IceServers>(std::move(*ice));
  }
  impl->sweep_interval = std::min<milliseconds>(
      {kMaxSweepInterval, o.login_timeout / 4, o.idle_timeout / 4, o.ping_interval / 4,
       o.close_timeout / 2, o.handshake_timeout / 4});
  if (impl->sweep_interval < milliseconds(10)) impl->sweep_interval = milliseconds(10);
  impl->state = std::make_unique<InMemorySignalState>(
      o.limits, impl->clock, [](std::uint32_t upper) { return randombytes_uniform(upper); });

  if (!o.plain) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return std::unexpected("TLS context: " + ssl_error_text());
    impl->tls = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Release the record buffers (about 34 KiB) whenever a connection has
    // nothing in flight: most connections are idle most of the time.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    // Devices keep one long connection; resumption would only cost memory
    // for a session cache.
    SSL_CTX_set_num_tickets(ctx, 0);
    // Read whatever the socket holds in one system call instead of two per
    // record (header, then body): a busy connection brings many records.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx, o.tls_cert_file.c_str()) != 1) {
      return std::unexpected("cannot load --tls-cert " + o.tls_cert_file + ": " + ssl_error_text());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, o.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return std::unexpected("cannot load --tls-key " + o.tls_key_file + ": " + ssl_error_text());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected("--tls-key does not match --tls-cert");
    }
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(o.address, ec);
  if (ec) return std::unexpected("invalid listen address " + o.address);
  if (o.plain && !address.is_loopback()) {
    return std::unexpected("plain mode is allowed on a loopback address only");
  }
  const unsigned threads = std::max(1u, o.threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl->shards.push_back(std::make_unique<Shard>(*impl, i, o.max_message_size));
  }
  tcp::endpoint endpoint(address, o.port);
  for (auto& shard : impl->shards) {
    // Each thread accepts on its own socket; the kernel spreads new
    // connections over them.
    tcp::acceptor acceptor(shard->ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      int one = 1;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(4096, ec);
    if (ec) {
      return std::unexpected("cannot listen on " + o.address + ":" + std::to_string(endpoint.port()) +
                             ": " + ec.message());
    }
    endpoint.port(acceptor.local_endpoint().port());
    shard->acceptor.emplace(std::move(acceptor));
  }
  impl->port = endpoint.port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::start() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->running.exchange(true)) return;
  for (auto& shard : impl_->shards) {
    Shard* s = shard.get();
    asio::post(s->ioc, [s] {
      s->start_accept();
      s->arm_sweep();
    });
    s->thread = std::thread([s] {
      for (;;) {
        try {
          s->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A bug in one handler must not take every device offline.
          spdlog::error("event=handler-exception shard={} error=\"{}\"", s->index, e.what());
        }
      }
    });
  }
  spdlog::info("event=listening address={} port={} tls={} threads={}", impl_->options.address,
               impl_->port, impl_->tls != nullptr, impl_->shards.size());
}

void Server::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (!impl_->running.exchange(false)) return;
  spdlog::info("event=shutdown-begin connections={}", impl_->open_connections.load());
  for (auto& shard : impl_->shards) {
    Shard* s = shard.get();
    asio::post(s->ioc, [s] {
      s->stopping = true;
      boost::system::error_code ignored;
      s->acceptor->close(ignored);
      std::vector<std::shared_ptr<Connection>> all;
      for (auto& [id, c] : s->conns) all.push_back(c);
      for (auto& c : all) c->shutdown();
    });
  }
  const auto until = std::chrono::steady_clock::now() + impl_->options.shutdown_grace;
  while (impl_->open_connections.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (auto& shard : impl_->shards) shard->ioc.stop();
  for (auto& shard : impl_->shards) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  spdlog::info("event=shutdown-complete unclosed={}", impl_->open_connections.load());
}

Server::Stats Server::stats() const {
  return {impl_->open_connections.load(), impl_->state->device_count(), impl_->relayed.load()};
}

}  // namespace corvane::signal
