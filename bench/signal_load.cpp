// Load generator for corvane-signal (not a test): opens real device logins
// over TLS 1.3 (or plain WebSocket) and measures what the service sustains.
//
//   signal_load connections --count 19000 --server-pid PID   resident memory per connection
//   signal_load relay --pairs 200 --seconds 10                relayed messages per second
//   signal_load relay --pairs 200 --seconds 10 --rate 75000   latency at a fixed rate
//   signal_load logins --seconds 10                           full logins per second
//   signal_load relay ... --metrics-port 9464                 scrapes /metrics every second
//                                                             and checks its counts against ours
//
// Against a cluster: --peer-port puts the second device of every pair on
// another node, --server-pid may name every node (memory and CPU are
// summed), and --watch NAME:PID reports the CPU of NATS, HAProxy or a node
// on its own.
//
// It writes pre-built frames with a zero mask key (valid WebSocket, and
// free to "mask") and batches its writes, so that it spends as little of
// the shared CPU as it can; it reports its own CPU share.
#include <sodium.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_identity/identity.h"
#include "server/wire/messages.h"
#include "server/wire/websocket_frames.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::signal::Opcode;

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8443;
  bool plain = false;
  std::string ca;
  unsigned threads = 1;
  unsigned count = 1000;
  unsigned concurrency = 200;
  unsigned pairs = 200;
  unsigned window = 16;
  double rate = 0;  // relay: messages per second in total; 0 = as fast as possible
  double seconds = 10;
  double hold = 5;
  std::vector<int> server_pids;
  std::uint16_t peer_port = 0;     // relay: where the second device of each pair logs in
  std::vector<std::string> watch;  // NAME:PID
  std::uint16_t metrics_port = 0;  // relay: the service's /metrics, scraped during the run
  double scrape_interval = 1;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += rss_kib(pid);
  return pids.empty() ? -1 : sum;
}

double process_cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += process_cpu_seconds(pid);
  return sum;
}

// The CPU of each watched process over a measurement.
struct Watched {
  explicit Watched(const std::vector<std::string>& names_and_pids) {
    for (const auto& item : names_and_pids) {
      const auto colon = item.rfind(':');
      if (colon == std::string::npos) continue;
      const int pid = std::atoi(item.c_str() + colon + 1);
      entries.push_back({item.substr(0, colon), pid, process_cpu_seconds(pid)});
    }
  }
  void print(double elapsed) const {
    for (const auto& e : entries) {
      std::printf("  %s CPU: %.2f cores\n", e.name.c_str(),
                  (process_cpu_seconds(e.pid) - e.before) / elapsed);
    }
  }
  void print_rss() const {
    for (const auto& e : entries)
      std::printf("  %s RSS: %ld KiB\n", e.name.c_str(), rss_kib(e.pid));
  }
  struct Entry {
    std::string name;
    int pid;
    double before;
  };
  std::vector<Entry> entries;
};

struct Device {
  Device() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::string fingerprint() const { return corvane::fingerprint_of(pk); }
  std::string authenticate(std::string_view nonce_hex) const {
    auto nonce = corvane::hex_decode(nonce_hex);
    std::string statement = "Corvane signaling authentication v1";
    statement.push_back('\0');
    statement.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                         sk.data());
    return R"({"type":"authenticate","publicKey":")" + corvane::hex_encode(pk) +
           R"(","displayName":"load generator","signature":")" + corvane::hex_encode(sig) + "\"}";
  }
};

constexpr std::array<std::uint8_t, 4> kZeroMask{0, 0, 0, 0};

std::string client_frame(Opcode op, std::string_view payload) {
  std::string out;
  corvane::signal::append_client_frame(out, op, payload, kZeroMask);
  return out;
}

// What each connection does with a received text message.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on_ready(class Conn& c) = 0;
  virtual void on_text(Conn& c, std::string_view text) = 0;
  virtual void on_closed(Conn& c, const std::string& why) = 0;
};

// One device connection: TCP, TLS, upgrade, login, then frames.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using TlsStream = ssl::stream<tcp::socket>;

  Conn(asio::io_context& ioc, ssl::context* tls, Handler& handler, std::shared_ptr<Device> device)
      : ioc_(ioc), handler_(handler), device_(std::move(device)) {
    if (tls) {
      tls_.emplace(ioc, *tls);
    } else {
      plain_.emplace(ioc);
    }
    inbuf_.resize(64 * 1024);
  }

  const Device& device() const { return *device_; }
  std::size_t index = 0;
  std::int64_t started_ns = 0;

  void start(const tcp::endpoint& endpoint) {
    started_ns = now_ns();
    lowest().async_connect(endpoint, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail("connect: " + ec.message());
      self->lowest().set_option(tcp::no_delay(true));
      if (self->tls_) {
        SSL_set_tlsext_host_name(self->tls_->native_handle(), "localhost");
        self->tls_->async_handshake(ssl::stream_base::client, [self](boost::system::error_code ec) {
          if (ec) return self->fail("tls: " + ec.message());
          self->upgrade();
        });
      } else {
        self->upgrade();
      }
    });
  }

  void send(std::string_view frame) {
    pending_.append(frame);
    if (!writing_) write_now();
  }
  void send_text(std::string_view text) { send(client_frame(Opcode::kText, text)); }
  // Sends a pre-built frame with a 19-digit time stamp written at `offset`.
  void send_stamped(const std::string& frame, std::size_t offset, std::int64_t stamp) {
    const std::size_t start = pending_.size();
    pending_.append(frame);
    char* digits = pending_.data() + start + offset;
    for (int i = 18; i >= 0; --i, stamp /= 10) digits[i] = static_cast<char>('0' + stamp % 10);
    if (!writing_) write_now();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    lowest().close(ec);
  }
  bool closed() const { return closed_; }

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  template <typename F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  void fail(const std::string& why) {
    if (closed_) return;
    close();
    handler_.on_closed(*this, why);
  }

  void upgrade() {
    pending_ =
        "GET /signal HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    write_now();
    read_more();
  }

  void write_now() {
    if (pending_.empty() || closed_) return;
    writing_ = true;
    inflight_.swap(pending_);
    pending_.clear();
    with_stream([&](auto& s) {
      asio::async_write(s, asio::buffer(inflight_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->writing_ = false;
                          self->inflight_.clear();
                          if (ec) return self->fail("write: " + ec.message());
                          self->write_now();
                        });
    });
  }

  void read_more() {
    with_stream([&](auto& s) {
      s.async_read_some(asio::buffer(inbuf_.data() + used_, inbuf_.size() - used_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          if (ec) return self->fail("read: " + ec.message());
                          self->used_ += n;
                          self->consume();
                          if (!self->closed_) self->read_more();
                        });
    });
  }

  void consume() {
    std::size_t pos = 0;
    if (!upgraded_) {
      std::string_view view(inbuf_.data(), used_);
      const auto end = view.find("\r\n\r\n");
      if (end == std::string_view::npos) return;
      if (view.substr(0, 12) != "HTTP/1.1 101")
        return fail("upgrade refused: " + std::string(view.substr(0, 12)));
      upgraded_ = true;
      pos = end + 4;
    }
    while (used_ - pos >= 2) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(inbuf_.data() + pos);
      std::size_t header = 2;
      std::uint64_t length = p[1] & 0x7F;
      if (length == 126) {
        if (used_ - pos < 4) break;
        length = (std::uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (length == 127) {
        if (used_ - pos < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
        header = 10;
      }
      if (used_ - pos < header + length) {
        if (header + length > inbuf_.size()) inbuf_.resize(header + length + 1024);
        break;
      }
      const auto op = static_cast<Opcode>(p[0] & 0x0F);
      std::string_view payload(inbuf_.data() + pos + header, length);
      pos += header + length;
      if (op == Opcode::kPing) {
        send(client_frame(Opcode::kPong, payload));
      } else if (op == Opcode::kClose) {
        return fail("closed by service");
      } else if (op == Opcode::kText) {
        on_text(payload);
        if (closed_) return;
      }
    }
    if (pos > 0) {
      std::memmove(inbuf_.data(), inbuf_.data() + pos, used_ - pos);
      used_ -= pos;
    }
  }

  void on_text(std::string_view text) {
    if (!logged_in_) {
      if (text.find("\"challenge\"") != std::string_view::npos) {
        const auto at = text.find("\"nonce\":\"") + 9;
        send_text(device_->authenticate(text.substr(at, 64)));
      } else if (text.find("\"authenticated\"") != std::string_view::npos) {
        logged_in_ = true;
        handler_.on_ready(*this);
      } else {
        fail("login refused: " + std::string(text));
      }
      return;
    }
    handler_.on_text(*this, text);
  }

  asio::io_context& ioc_;
  Handler& handler_;
  std::shared_ptr<Device> device_;
  std::optional<TlsStream> tls_;
  std::optional<tcp::socket> plain_;
  std::vector<char> inbuf_;
  std::size_t used_ = 0;
  std::string pending_;
  std::string inflight_;
  bool writing_ = false;
  bool upgraded_ = false;
  bool logged_in_ = false;
  bool closed_ = false;
};

struct Workers {
  explicit Workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(asio::make_work_guard(*contexts.back()));
    }
  }
  void run() {
    for (auto& c : contexts) threads.emplace_back([&ctx = *c] { ctx.run(); });
  }
  void stop() {
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context& next() { return *contexts[round_++ % contexts.size()]; }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::size_t round_ = 0;
};

std::unique_ptr<ssl::context> make_tls(const Settings& s) {
  if (s.plain) return nullptr;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  if (!s.ca.empty()) ctx->load_verify_file(s.ca);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// ---- connections: hold N logged-in devices and report memory ------------

class HoldHandler : public Handler {
 public:
  std::atomic<unsigned> ready{0}, failed{0};
  std::atomic<unsigned> outstanding{0};
  std::mutex error_mutex;
  std::string first_error;
  void on_ready(Conn&) override {
    ++ready;
    --outstanding;
  }
  void on_text(Conn&, std::string_view) override {}
  void on_closed(Conn&, const std::string& why) override {
    ++failed;
    --outstanding;
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = why;
  }
};

int run_connections(const Settings& s, const tcp::endpoint& endpoint) {
  auto tls = make_tls(s);
  Workers workers(s.threads);
  workers.run();
  HoldHandler handler;
  const long rss_before = rss_kib(s.server_pids);
  const Watched watched(s.watch);
  if (!watched.entries.empty()) std::printf("before:\n");
  watched.print_rss();
  const double server_cpu_before = process_cpu_seconds(s.server_pids);
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(s.count);
  const auto t0 = Clock::now();
  for (unsigned i = 0; i < s.count; ++i) {
    while (handler.outstanding.load() >= s.concurrency)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto& ioc = workers.next();
    auto c = std::make_shared<Conn>(ioc, tls.get(), handler, std::make_shared<Device>());
    ++handler.outstanding;
    asio::post(ioc, [c, endpoint] { c->start(endpoint); });
    conns.push_back(std::move(c));
  }
  while (handler.outstanding.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("logged in: %u of %u in %.1f s (%u failed%s%s)\n", handler.ready.load(), s.count,
              setup, handler.failed.load(),
              handler.first_error.empty() ? "" : ", first: ", handler.first_error.c_str());
  std::this_thread::sleep_for(std::chrono::duration<double>(s.hold));
  if (!s.server_pids.empty()) {
    const long rss_after = rss_kib(s.server_pids);
    const unsigned alive = handler.ready.load();
    std::printf(
        "server RSS: %ld KiB before, %ld KiB with %u connections held %.0f s: %.1f KiB per "
        "connection\n",
        rss_before, rss_after, alive, s.hold,
        alive ? static_cast<double>(rss_after - rss_before) / alive : 0.0);
    std::printf("server CPU during setup and hold: %.1f s\n",
                process_cpu_seconds(s.server_pids) - server_cpu_before);
    if (!watched.entries.empty()) std::printf("with the connections held:\n");
    watched.print_rss();
  }
  unsigned still_open = 0;
  for (auto& c : conns) still_open += c->closed() ? 0 : 1;
  std::printf("still open after hold: %u\n", still_open);
  for (auto& c : conns) asio::post(workers.next(), [c] { c->close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  workers.stop();
  return handler.ready.load() == s.count ? 0 : 1;
}

// ---- the service's metrics -------------------------------------------------

// One scrape of the service's /metrics (plain HTTP on loopback): the
// relayed messages and bytes it has counted; nothing when it did not answer.
struct RelayCounts {
  double messages = 0;
  double bytes = 0;
};

std::optional<RelayCounts> scrape_relay_counts(const std::string& host, std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return std::nullopt;
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  auto value = [&](std::string_view name) -> std::optional<double> {
    const std::string line = "\n" + std::string(name) + " ";
    const auto at = answer.find(line);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(answer.c_str() + at + line.size(), nullptr);
  };
  auto messages = value("corvane_signal_relayed_messages_total");
  auto bytes = value("corvane_signal_relayed_bytes_total");
  if (!messages || !bytes) return std::nullopt;
  return RelayCounts{*messages, *bytes};
}

// ---- relay: pairs sending to each other -----------------------------------

class RelayHandler : public Handler {
 public:
  RelayHandler(const Settings& s) : settings(s) {}
  const Settings& settings;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> frames;  // per connection: the relay to its partner
  std::size_t stamp_offset = 0;     // where the 19-digit time stamp sits in a frame
  std::atomic<unsigned> ready{0}, failed{0};
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> received{0};
  // Every relay received since the pairs logged in, measured or not; once
  // `draining`, the closed loop sends no more.
  std::atomic<std::uint64_t> received_total{0};
  std::atomic<bool> draining{false};
  std::mutex latency_mutex;
  std::vector<std::vector<std::int64_t>> latencies;  // per thread index (by conn index parity)

  static std::string stamp_text(std::int64_t stamp) {
    std::string digits = std::to_string(stamp);
    return std::string(19 - digits.size(), '0') + digits;
  }

  std::string relay_text(std::size_t from, std::int64_t stamp) const {
    const auto& target = conns[from ^ 1]->device().fingerprint();
    return R"({"type":"relay","targetFingerprint":")" + target +
           R"(","message":{"type":"ice-candidate","requestId":"00112233445566778899aabbccddeeff","candidate":")" +
           stamp_text(stamp) +
           R"( candidate:842163049 1 udp 1677729535 203.0.113.7 52113 typ srflx raddr 0.0.0.0 rport 0 generation 0"}})";
  }

  void on_ready(Conn&) override { ++ready; }
  void on_closed(Conn&, const std::string& why) override {
    if (++failed == 1) std::fprintf(stderr, "connection closed: %s\n", why.c_str());
  }
  void on_text(Conn& c, std::string_view text) override {
    if (text.find("\"error\"") != std::string_view::npos && text.size() < 80) {
      std::fprintf(stderr, "service error: %.*s\n", static_cast<int>(text.size()), text.data());
      return;
    }
    if (settings.metrics_port != 0) received_total.fetch_add(1, std::memory_order_relaxed);
    if (!measuring.load(std::memory_order_relaxed)) {
      if (settings.rate == 0 && !draining.load(std::memory_order_relaxed)) {
        c.send(frames[c.index]);  // keep the window full
      }
      return;
    }
    received.fetch_add(1, std::memory_order_relaxed);
    if (settings.rate == 0) {
      c.send(frames[c.index]);
      return;
    }
    const auto at = text.find("\"candidate\":\"");
    if (at == std::string_view::npos) return;
    const std::int64_t sent = std::atoll(text.data() + at + 13);
    thread_local std::vector<std::int64_t>* mine = nullptr;
    if (mine == nullptr) {
      std::lock_guard lock(latency_mutex);
      latencies.emplace_back();
      latencies.back().reserve(4'000'000);
      mine = &latencies.back();
    }
    mine->push_back(now_ns() - sent);
  }
};

int run_relay(const Settings& s, const tcp::endpoint& endpoint) {
  auto tls = make_tls(s);
  Workers workers(s.threads);
  workers.run();
  RelayHandler handler(s);
  handler.latencies.reserve(64);
  const unsigned n = s.pairs * 2;
  // Both ends of a pair on the same generator thread.
  std::vector<asio::io_context*> home(n);
  for (unsigned i = 0; i < n; i += 2) home[i] = home[i + 1] = &workers.next();
  for (unsigned i = 0; i < n; ++i) {
    auto c = std::make_shared<Conn>(*home[i], tls.get(), handler, std::make_shared<Device>());
    c->index = i;
    handler.conns.push_back(c);
  }
  for (unsigned i = 0; i < n; ++i) {
    handler.frames.push_back(client_frame(Opcode::kText, handler.relay_text(i, 0)));
  }
  handler.stamp_offset = handler.frames[0].find("\"candidate\":\"") + 13;
  const tcp::endpoint peer(endpoint.address(), s.peer_port != 0 ? s.peer_port : endpoint.port());
  for (auto& c : handler.conns) {
    asio::post(*home[c->index], [c, to = c->index % 2 ? peer : endpoint] { c->start(to); });
    while (handler.ready.load() + handler.failed.load() + 100 < c->index)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (handler.ready.load() + handler.failed.load() < n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (handler.failed.load() > 0) {
    std::fprintf(stderr, "%u connections failed\n", handler.failed.load());
    workers.stop();
    return 1;
  }
  std::printf("%u pairs logged in\n", s.pairs);
  std::optional<RelayCounts> service_before;
  if (s.metrics_port != 0) {
    service_before = scrape_relay_counts(s.host, s.metrics_port);
    if (!service_before) {
      std::fprintf(stderr, "no answer from /metrics on port %u\n", s.metrics_port);
      workers.stop();
      return 1;
    }
  }

  std::atomic<bool> sending{true};
  std::vector<std::thread> pacers;
  if (s.rate == 0) {
    for (auto& c : handler.conns) {
      asio::post(*home[c->index], [c, &handler, w = s.window] {
        for (unsigned k = 0; k < w; ++k) c->send(handler.frames[c->index]);
      });
    }
  } else {
    // Open loop: every millisecond each generator thread sends its share,
    // round robin over its connections, stamped with the send time.
    for (auto& ctx : workers.contexts) {
      std::vector<std::shared_ptr<Conn>> mine;
      for (auto& c : handler.conns) {
        if (home[c->index] == ctx.get()) mine.push_back(c);
      }
      const double per_ms = s.rate / 1000.0 / static_cast<double>(workers.contexts.size());
      pacers.emplace_back([&, mine, per_ms, ctx = ctx.get()] {
        double owed = 0;
        std::size_t next = 0;
        auto tick = Clock::now();
        while (sending.load()) {
          tick += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(tick);
          owed += per_ms;
          const int batch = static_cast<int>(owed);
          owed -= batch;
          asio::post(*ctx, [&, mine, batch, next] {
            std::size_t k = next;
            for (int b = 0; b < batch; ++b, ++k) {
              auto& c = mine[k % mine.size()];
              c->send_stamped(handler.frames[c->index], handler.stamp_offset, now_ns());
            }
          });
          next += static_cast<std::size_t>(batch);
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm up
  const double cpu0 = cpu_seconds();
  const double server_cpu0 = process_cpu_seconds(s.server_pids);
  const Watched watched(s.watch);
  // With --metrics-port: scraped as Prometheus would, but every second,
  // from the first moment of the measurement to its last.
  std::optional<RelayCounts> window_start, window_end;
  std::atomic<bool> scraping{s.metrics_port != 0};
  std::atomic<unsigned> scrapes{0}, scrape_failures{0};
  std::thread scraper;
  if (s.metrics_port != 0) {
    window_start = scrape_relay_counts(s.host, s.metrics_port);
    scraper = std::thread([&] {
      auto next = Clock::now();
      while (scraping.load()) {
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(s.scrape_interval));
        std::this_thread::sleep_until(next);
        if (!scraping.load()) break;
        if (scrape_relay_counts(s.host, s.metrics_port)) {
          ++scrapes;
        } else {
          ++scrape_failures;
        }
      }
    });
  }
  const std::uint64_t received_before = handler.received.load();
  handler.measuring = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  handler.measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t received_in_window = handler.received.load() - received_before;
  if (s.metrics_port != 0) {
    window_end = scrape_relay_counts(s.host, s.metrics_port);
    scraping = false;
    scraper.join();
  }
  const double cpu = cpu_seconds() - cpu0;
  const double server_cpu = process_cpu_seconds(s.server_pids) - server_cpu0;
  sending = false;
  for (auto& p : pacers) p.join();
  const double rate = static_cast<double>(handler.received.load()) / elapsed;
  std::printf("relayed: %.0f messages/s over %.1f s (%u pairs, %s)\n", rate, elapsed, s.pairs,
              s.rate == 0
                  ? ("window " + std::to_string(s.window) + " per connection").c_str()
                  : ("offered " + std::to_string(static_cast<long>(s.rate)) + "/s").c_str());
  std::printf("generator CPU: %.2f cores", cpu / elapsed);
  if (!s.server_pids.empty()) std::printf(", service CPU: %.2f cores", server_cpu / elapsed);
  std::printf("\n");
  watched.print(elapsed);
  bool counts_match = true;
  if (s.metrics_port != 0) {
    // During the run: the service's count against ours over the same
    // window. They differ by what was in flight at either end (at most
    // the window of every connection in the closed loop).
    const double service_window =
        window_start && window_end ? window_end->messages - window_start->messages : -1;
    std::printf(
        "scraped during the run: %u scrapes (%u failed); service counted %.0f relays, the "
        "generator received %llu in the same %.1f s (%.3f%% apart; in flight at most %u)\n",
        scrapes.load(), scrape_failures.load(), service_window,
        static_cast<unsigned long long>(received_in_window), elapsed,
        received_in_window == 0
            ? 100.0
            : 100.0 * std::abs(service_window - static_cast<double>(received_in_window)) /
                  static_cast<double>(received_in_window),
        s.rate == 0 ? s.pairs * 2 * s.window : 0u);
    // After the run, with nothing in flight: exactly every relay.
    handler.draining = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto service_after = scrape_relay_counts(s.host, s.metrics_port);
    const std::uint64_t total = handler.received_total.load();
    const std::string f0 = handler.relay_text(0, 0);
    const auto message_at = f0.find("\"message\":") + 10;
    const auto message_bytes =
        static_cast<double>(f0.size() - 1 - message_at);  // without the closing }
    const double messages = service_after ? service_after->messages - service_before->messages : -1;
    const double bytes = service_after ? service_after->bytes - service_before->bytes : -1;
    counts_match = messages == static_cast<double>(total) &&
                   bytes == static_cast<double>(total) * message_bytes;
    std::printf(
        "after the run: service counted %.0f relays and %.0f bytes, the generator received %llu "
        "relays of %.0f bytes: %s\n",
        messages, bytes, static_cast<unsigned long long>(total), message_bytes,
        counts_match ? "equal" : "NOT EQUAL");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& c : handler.conns) asio::post(*home[c->index], [c] { c->close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  workers.stop();
  if (s.rate != 0) {
    std::vector<std::int64_t> all;
    for (auto& v : handler.latencies) all.insert(all.end(), v.begin(), v.end());
    if (all.empty()) return 1;
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      return static_cast<double>(all[static_cast<std::size_t>(q * (all.size() - 1))]) / 1e3;
    };
    std::printf(
        "latency (send to receive, µs): p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f  (%zu "
        "samples)\n",
        at(0.5), at(0.9), at(0.99), at(0.999), at(1.0), all.size());
  }
  return counts_match ? 0 : 1;
}

// ---- logins: full TLS handshakes and logins per second --------------------

class LoginHandler : public Handler {
 public:
  std::atomic<unsigned> done{0}, failed{0};
  std::function<void(Conn&)> again;
  std::string first_error;
  void on_ready(Conn& c) override {
    ++done;
    c.close();
    again(c);
  }
  void on_text(Conn&, std::string_view) override {}
  void on_closed(Conn& c, const std::string& why) override {
    if (++failed == 1) first_error = why;
    again(c);
  }
};

int run_logins(const Settings& s, const tcp::endpoint& endpoint) {
  auto tls = make_tls(s);
  Workers workers(s.threads);
  workers.run();
  LoginHandler handler;
  std::atomic<bool> running{true};
  handler.again = [&](Conn& finished) {
    if (!running.load()) return;
    auto c = std::make_shared<Conn>(*workers.contexts[finished.index % workers.contexts.size()],
                                    tls.get(), handler, std::make_shared<Device>());
    c->index = finished.index;
    c->start(endpoint);
  };
  for (unsigned i = 0; i < s.concurrency; ++i) {
    auto& ioc = *workers.contexts[i % workers.contexts.size()];
    auto c = std::make_shared<Conn>(ioc, tls.get(), handler, std::make_shared<Device>());
    c->index = i;
    asio::post(ioc, [c, endpoint] { c->start(endpoint); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const unsigned d0 = handler.done.load();
  const double cpu0 = cpu_seconds();
  const double server_cpu0 = process_cpu_seconds(s.server_pids);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  const unsigned d1 = handler.done.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double server_cpu = process_cpu_seconds(s.server_pids) - server_cpu0;
  running = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  workers.stop();
  std::printf("logins: %.0f per second over %.1f s (%u in flight, %u failed%s%s)\n",
              static_cast<double>(d1 - d0) / elapsed, elapsed, s.concurrency, handler.failed.load(),
              handler.first_error.empty() ? "" : ", first: ", handler.first_error.c_str());
  std::printf("generator CPU: %.2f cores", cpu / elapsed);
  if (!s.server_pids.empty()) std::printf(", service CPU: %.2f cores", server_cpu / elapsed);
  std::printf("\n");
  return handler.failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  Settings s;
  CLI::App app{"Load generator for corvane-signal"};
  app.require_subcommand(1);
  auto common = [&](CLI::App* sub) {
    sub->add_option("--host", s.host, "service address")->capture_default_str();
    sub->add_option("--port", s.port, "service port")->capture_default_str();
    sub->add_flag("--plain", s.plain, "plain WebSocket instead of TLS 1.3");
    sub->add_option("--ca", s.ca, "CA file to verify the service's certificate");
    sub->add_option("--threads", s.threads, "generator threads")->capture_default_str();
    sub->add_option("--server-pid", s.server_pids,
                    "service PID, for its memory and CPU (repeatable: summed)");
    sub->add_option("--watch", s.watch,
                    "NAME:PID of a process whose CPU is reported on its own (repeatable)");
  };
  auto* connections = app.add_subcommand("connections", "hold logged-in connections");
  common(connections);
  connections->add_option("--count", s.count)->capture_default_str();
  connections->add_option("--concurrency", s.concurrency, "logins in flight")
      ->capture_default_str();
  connections->add_option("--hold", s.hold, "seconds to hold before measuring")
      ->capture_default_str();
  auto* relay = app.add_subcommand("relay", "relay between pairs");
  common(relay);
  relay->add_option("--pairs", s.pairs)->capture_default_str();
  relay->add_option("--window", s.window, "messages in flight per connection (closed loop)")
      ->capture_default_str();
  relay->add_option("--rate", s.rate, "fixed total rate for latency (0: closed loop)")
      ->capture_default_str();
  relay->add_option("--seconds", s.seconds)->capture_default_str();
  relay->add_option("--peer-port", s.peer_port,
                    "port for the second device of each pair (another node)");
  relay->add_option("--metrics-port", s.metrics_port,
                    "the service's --metrics-listen port on the same host: scraped during the "
                    "run, its relay counts checked against the generator's");
  relay->add_option("--scrape-interval", s.scrape_interval, "seconds between scrapes")
      ->capture_default_str();
  auto* logins = app.add_subcommand("logins", "full TLS handshakes and logins");
  common(logins);
  logins->add_option("--concurrency", s.concurrency)->capture_default_str();
  logins->add_option("--seconds", s.seconds)->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const tcp::endpoint endpoint(asio::ip::make_address(s.host), s.port);
  if (connections->parsed()) return run_connections(s, endpoint);
  if (relay->parsed()) return run_relay(s, endpoint);
  return run_logins(s, endpoint);
}
