#include "shell/bridge_server.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "device_identity/identity.h"
#include "lib/session_peers.h"
#include "shell/embedded_assets.h"
#include "shell/request_envelope.h"
#include "shell/unauthenticated_connections.h"

namespace corvane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kHttpReadTimeout = std::chrono::seconds(30);
// The page sends its secret right after connecting; a socket that stays
// silent longer is not our page.
constexpr auto kAuthenticationTimeout = std::chrono::seconds(10);
// Room for the largest command argument the page sends (a session
// description) with a wide margin.
constexpr std::size_t kMaxBridgeMessage = 4 * 1024 * 1024;
constexpr std::size_t kMaxHttpRequestBody = 8 * 1024;

// What may wait for a page that reads slowly or not at all. Past
// kShedStrayRelaysAbove queued bytes, relayed messages from devices the
// core is in no session with are dropped: any device that knows our
// fingerprint can send them, as fast as the service lets it. The session's
// own messages and the answers are never dropped; answers are bounded
// instead by reading no further requests while kMaxOutstandingCommands are
// unanswered or the queue is past kPauseReadingAbove. Under a flood of
// strangers' relays a page's connection thus holds at most about
// kShedStrayRelaysAbove plus one relayed message.
constexpr std::size_t kShedStrayRelaysAbove = 8 * 1024 * 1024;
constexpr std::size_t kPauseReadingAbove = 16 * 1024 * 1024;
constexpr int kMaxOutstandingCommands = 32;

// Connections that have not shown the secret yet (HTTP requests for the
// page included): the page needs a handful. Beyond the cap the oldest is
// dropped, so a local process holding idle connections cannot lock the
// page out or use up our file descriptors.
constexpr std::size_t kMaxUnauthenticatedConnections = 32;
// After the process ran out of file descriptors, accepting waits this long
// (doubling up to the maximum while it persists) instead of retrying at once.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

std::string gunzip(std::string_view packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  std::array<char, 16384> chunk;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

bool accepts_gzip(std::string_view accept_encoding) {
  return accept_encoding.find("gzip") != std::string_view::npos;
}

// Constant-time comparison of the presented secret.
bool token_matches(const std::string& expected, const std::string& presented) {
  return presented.size() == expected.size() &&
         sodium_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

// Whether the peer of an accepted socket runs as this process's user.
bool from_same_user(const tcp::socket& socket) {
  beast::error_code local_error, peer_error;
  const auto local = socket.local_endpoint(local_error);
  const auto peer = socket.remote_endpoint(peer_error);
  if (local_error || peer_error || !local.address().is_v4() || !peer.address().is_v4()) {
    return false;
  }
  return peer_is_same_user(BridgeConnection{local.address().to_v4().to_bytes(), local.port(),
                                            peer.address().to_v4().to_bytes(), peer.port()});
}

}  // namespace

std::string content_security_policy(std::uint16_t port) {
  const std::string bridge = "ws://127.0.0.1:" + std::to_string(port);
  return "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
         "img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self' " +
         bridge + " ws://localhost:1420 ws://127.0.0.1:1420";
}

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  Impl(CoreApp& core, BridgeOptions opts)
      : app(core),
        options(std::move(opts)),
        acceptor(net::make_strand(core.runtime().pool())),
        unauthenticated(kMaxUnauthenticatedConnections),
        accept_timer(acceptor.get_executor()) {}

  void accept();
  // A relayed message from a stranger was dropped for a page that is
  // behind; logged once per episode, without who sent it or what.
  void count_dropped_relay();
  void page_caught_up();

  // Takes the current secret if `presented` is it, and answers the one
  // that replaces it; nothing when it is not.
  std::optional<std::string> spend_token(const std::string& presented);
  std::string current_token();

  CoreApp& app;
  BridgeOptions options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // The secret the next page connection must show. Each works once: the
  // one on the browser's command line (which every local user can read) is
  // spent by the page's first connection, and every accepted connection
  // is handed the next one for the page to keep (a reload uses it).
  std::mutex token_mutex;
  std::string token;   // guarded by token_mutex
  std::string host;    // the only Host header we answer
  std::string origin;  // the only Origin a bridge socket may come from
  std::string csp;
  std::atomic<bool> first_answer_sent{false};
  UnauthenticatedConnections unauthenticated;
  net::steady_timer accept_timer;  // on the acceptor's strand
  std::chrono::milliseconds accept_backoff{0};
  std::atomic<std::uint64_t> dropped_relays{0};
  std::atomic<std::uint64_t> dropped_in_episode{0};
};

namespace {

std::string new_token(SecureRandom& random) {
  std::array<unsigned char, 32> secret;
  random.fill(secret);
  std::string token = hex_encode(secret);
  sodium_memzero(secret.data(), secret.size());
  return token;
}

}  // namespace

std::optional<std::string> BridgeServer::Impl::spend_token(const std::string& presented) {
  std::lock_guard hold(token_mutex);
  if (!token_matches(token, presented)) return std::nullopt;
  sodium_memzero(token.data(), token.size());
  token = new_token(*app.context().platform.random);
  return token;
}

std::string BridgeServer::Impl::current_token() {
  std::lock_guard hold(token_mutex);
  return token;
}

void BridgeServer::Impl::count_dropped_relay() {
  ++dropped_relays;
  if (dropped_in_episode++ == 0) {
    std::fprintf(stderr,
                 "corvane: the page is behind; dropping relayed messages from devices "
                 "outside the current session\n");
  }
}

void BridgeServer::Impl::page_caught_up() {
  if (const auto dropped = dropped_in_episode.exchange(0)) {
    std::fprintf(stderr, "corvane: the page caught up; %llu relayed messages were dropped\n",
                 static_cast<unsigned long long>(dropped));
  }
}

namespace {

using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(ImplPtr server, beast::tcp_stream&& stream,
               UnauthenticatedConnections::Id unauthenticated)
      : server_(std::move(server)),
        ws_(std::move(stream)),
        auth_timer_(ws_.get_executor()),
        unauthenticated_(unauthenticated) {}

  ~BridgeSocket() {
    if (listener_) server_->app.events().remove_listener(*listener_);
    if (unauthenticated_) server_->unauthenticated.remove(*unauthenticated_);
  }

  void run(http::request<http::string_body> request) {
    if (unauthenticated_) {
      server_->unauthenticated.replace(*unauthenticated_, [weak = weak_from_this()] {
        if (auto s = weak.lock()) net::post(s->ws_.get_executor(), [s] { s->drop(); });
      });
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxBridgeMessage);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->auth_timer_.expires_after(kAuthenticationTimeout);
      self->auth_timer_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
        auto s = weak.lock();
        if (!ec && s && !s->authenticated_) s->close(websocket::close_code::policy_error);
      });
      self->read();
    });
  }

 private:
  enum class Kind { kEvent, kAnswer };

  // Queues a text message; safe from any thread.
  void send(std::string message, Kind kind) {
    queued_bytes_ += message.size();
    net::post(ws_.get_executor(),
              [self = shared_from_this(), m = std::move(message), kind]() mutable {
                if (kind == Kind::kAnswer) --self->outstanding_;
                self->outbox_.push_back(std::move(m));
                if (self->outbox_.size() == 1) self->write_next();
                self->resume_reading();
              });
  }

  // An event for the page, unless it is a stranger's relay and the page is
  // too far behind to be sent it.
  void deliver_event(std::string_view event, std::string_view payload) {
    if (queued_bytes_ > kShedStrayRelaysAbove &&
        is_stray_relay(server_->app.context(), event, payload)) {
      server_->count_dropped_relay();
      return;
    }
    send(event_line(event, payload), Kind::kEvent);
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed or failed: the session ends with this object
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->ws_.got_text()) return self->close(websocket::close_code::bad_payload);
      self->authenticated_ ? self->handle(std::move(text)) : self->authenticate(text);
      if (!self->open_) return;
      if (self->may_read()) {
        self->read();
      } else {
        self->reading_paused_ = true;
      }
    });
  }

  // A page that does not read its answers gets no further requests read
  // until it does.
  bool may_read() const {
    return outstanding_ < kMaxOutstandingCommands && queued_bytes_ <= kPauseReadingAbove;
  }

  void resume_reading() {
    if (reading_paused_ && open_ && may_read()) {
      reading_paused_ = false;
      read();
    }
  }

  void authenticate(const std::string& text) {
    // Strict: one "token", no nesting to recurse through before the
    // secret is checked.
    std::optional<Json> message = parse_strict_json(text);
    const Json* token = nullptr;
    if (message && message->is_object()) {
      if (auto it = message->find("token"); it != message->end()) token = &*it;
    }
    std::optional<std::string> next;
    if (token != nullptr && token->is_string()) {
      next = server_->spend_token(token->get<std::string>());
    }
    if (!next) return close(websocket::close_code::policy_error);
    authenticated_ = true;
    auth_timer_.cancel();
    server_->unauthenticated.remove(*unauthenticated_);
    unauthenticated_.reset();
    listener_ = server_->app.events().add_listener(
        [weak = weak_from_this()](std::string_view event, std::string_view payload) {
          if (auto s = weak.lock()) s->deliver_event(event, payload);
        });
    send(R"({"ready":true,"token":")" + *next + "\"}", Kind::kEvent);
    sodium_memzero(next->data(), next->size());
  }

  void handle(std::string text) {
    if (server_->options.on_self_check && text.find("\"selfCheck\"") != std::string::npos) {
      std::optional<Json> message = parse_strict_json(text);
      if (message && message->is_object() && message->contains("selfCheck")) {
        server_->options.on_self_check((*message)["selfCheck"].dump());
        return;
      }
    }
    ++outstanding_;
    submit_request(
        text, server_->app.commands(),
        [weak = weak_from_this(), server = server_](std::string answer) {
          auto s = weak.lock();
          if (!s) return;
          s->send(std::move(answer), Kind::kAnswer);
          if (server->options.on_self_check && !server->first_answer_sent.exchange(true)) {
            (void)server->app.events().emit("self-check", R"({"step":"event"})");
          }
        });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        for (const auto& m : self->outbox_) self->queued_bytes_ -= m.size();
                        self->outbox_.clear();
                        return;
                      }
                      self->queued_bytes_ -= self->outbox_.front().size();
                      self->outbox_.pop_front();
                      if (self->outbox_.empty()) self->server_->page_caught_up();
                      if (!self->outbox_.empty()) self->write_next();
                      self->resume_reading();
                    });
  }

  void close(websocket::close_code code) {
    if (!open_) return;
    open_ = false;
    auth_timer_.cancel();
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }

  // Shed for a newer connection: no goodbye, the descriptor goes now.
  void drop() {
    open_ = false;
    auth_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  ImplPtr server_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer auth_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // on the socket's strand
  // Bytes handed to send() and not yet written; any thread.
  std::atomic<std::size_t> queued_bytes_{0};
  int outstanding_ = 0;          // requests not yet answered; on the strand
  bool reading_paused_ = false;  // on the strand
  bool authenticated_ = false;
  bool open_ = true;
  std::optional<UnauthenticatedConnections::Id> unauthenticated_;
  std::optional<EventHub::ListenerId> listener_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr server, tcp::socket&& socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  ~HttpSession() {
    if (unauthenticated_) server_->unauthenticated.remove(*unauthenticated_);
  }

  // Counts this connection among the unauthenticated ones, then serves it.
  void start() {
    unauthenticated_ = server_->unauthenticated.add([weak = weak_from_this()] {
      if (auto s = weak.lock()) net::post(s->stream_.get_executor(), [s] { s->drop(); });
    });
    read();
  }

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxHttpRequestBody);
    stream_.expires_after(kHttpReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->shutdown();
                       self->handle(self->parser_->release());
                     });
  }

 private:
  void handle(http::request<http::string_body> request) {
    if (request[http::field::host] != server_->host) {
      return respond(request, http::status::misdirected_request, "wrong host\n");
    }
    if (websocket::is_upgrade(request)) {
      if (request.target() != "/bridge") {
        return respond(request, http::status::not_found, "not found\n");
      }
      if (request[http::field::origin] != server_->origin) {
        return respond(request, http::status::forbidden, "origin refused\n");
      }
      // Other local users can reach loopback and read the browser's
      // command line: only this user's processes get to the door.
      if (!from_same_user(stream_.socket())) {
        return respond(request, http::status::forbidden, "peer refused\n");
      }
      server_->unauthenticated.vouch(*unauthenticated_);
      stream_.expires_never();
      // The registration moves with the connection.
      auto id = *std::exchange(unauthenticated_, std::nullopt);
      std::make_shared<BridgeSocket>(server_, std::move(stream_), id)->run(std::move(request));
      return;
    }
    // Another site's page may link to ours, frame it or fetch from it; the
    // browser says so, and such requests get nothing (a plain navigation
    // says "none", the page's own loads "same-origin").
    const std::string_view fetch_site = request["Sec-Fetch-Site"];
    const std::string_view origin = request[http::field::origin];
    if ((!fetch_site.empty() && fetch_site != "none" && fetch_site != "same-origin") ||
        (!origin.empty() && origin != server_->origin)) {
      return respond(request, http::status::forbidden, "cross-site request refused\n");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond(request, http::status::method_not_allowed, "method not allowed\n");
    }
    std::string_view path = request.target();
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_embedded_asset(path);
    if (asset == nullptr) return respond(request, http::status::not_found, "not found\n");

    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, content_type_for(path));
    if (accepts_gzip(request[http::field::accept_encoding])) {
      response.set(http::field::content_encoding, "gzip");
      response.body() = std::string(asset->gzip);
    } else {
      response.body() = gunzip(asset->gzip);
    }
    response.set(http::field::vary, "Accept-Encoding");
    send(request, std::move(response));
  }

  void respond(const http::request<http::string_body>& request, http::status status,
               std::string body) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    response.keep_alive(false);
    send(request, std::move(response));
  }

  void send(const http::request<http::string_body>& request,
            http::response<http::string_body> response) {
    response.set(http::field::server, "Corvane");
    response.set(http::field::cache_control, "no-store");
    response.set("Content-Security-Policy", server_->csp);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    if (response.keep_alive()) response.keep_alive(request.keep_alive());
    response.prepare_payload();
    const bool head = request.method() == http::verb::head;
    auto message = std::make_shared<http::response<http::string_body>>(std::move(response));
    if (head) message->body().clear();  // Content-Length stays the real size
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*message);
    if (head) sr->split(true);
    auto done = [self = shared_from_this(), message, sr](beast::error_code ec, std::size_t) {
      if (ec || !message->keep_alive()) return self->shutdown();
      self->read();
    };
    if (head) {
      http::async_write_header(stream_, *sr, std::move(done));
    } else {
      http::async_write(stream_, *sr, std::move(done));
    }
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void drop() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  ImplPtr server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<UnauthenticatedConnections::Id> unauthenticated_;
};

}  // namespace

void BridgeServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(app.runtime().pool()),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted) return;
                          if (!ec) {
                            self->accept_backoff = std::chrono::milliseconds(0);
                            // Events and answers are small and often follow one another: none
                            // may wait for the page's acknowledgement of the one before.
                            beast::error_code no_delay_error;
                            socket.set_option(tcp::no_delay(true), no_delay_error);
                            std::make_shared<HttpSession>(self, std::move(socket))->start();
                            return self->accept();
                          }
                          // Out of descriptors (or another failure that would repeat at once):
                          // free one by dropping the oldest stranger, and wait before trying
                          // again instead of spinning on the error.
                          if (ec == net::error::no_descriptors ||
                              ec == boost::system::errc::too_many_files_open_in_system) {
                            self->unauthenticated.drop_oldest();
                          }
                          self->accept_backoff =
                              std::clamp(self->accept_backoff * 2, kFirstAcceptBackoff,
                                         std::chrono::milliseconds(kMaxAcceptBackoff));
                          self->accept_timer.expires_after(self->accept_backoff);
                          self->accept_timer.async_wait([self](beast::error_code wait_error) {
                            if (!wait_error && self->acceptor.is_open()) self->accept();
                          });
                        });
}

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::Start(
    CoreApp& app, BridgeOptions options) {
  auto impl = std::make_shared<Impl>(app, std::move(options));
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();

  impl->token = new_token(*app.context().platform.random);

  impl->origin = "http://127.0.0.1:" + std::to_string(impl->port);
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->csp = content_security_policy(impl->port);
  net::post(impl->acceptor.get_executor(), [impl] { impl->accept(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
  net::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_timer.cancel();
  });
}

std::uint16_t BridgeServer::port() const { return impl_->port; }
std::string BridgeServer::origin() const { return impl_->origin; }
std::string BridgeServer::token() const { return impl_->current_token(); }
std::uint64_t BridgeServer::dropped_relays() const { return impl_->dropped_relays; }

std::string BridgeServer::page_url(const std::string& extra) const {
  std::string url = impl_->origin + "/index.html#token=" + impl_->current_token();
  if (!extra.empty()) url += "&" + extra;
  return url;
}

}  // namespace corvane
