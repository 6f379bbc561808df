#include "shell/bridge_server.h"

#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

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
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device_identity/identity.h"
#include "shell/embedded_assets.h"
#include "shell/request_envelope.h"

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

}  // namespace

std::string content_security_policy(std::uint16_t port) {
  const std::string bridge = "ws://127.0.0.1:" + std::to_string(port);
  return "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
         "img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self' " + bridge + " ws://localhost:1420 ws://127.0.0.1:1420";
}

bool peer_is_same_user(std::uint16_t local_port, std::uint16_t peer_port) {
  // In /proc/net/tcp the peer's socket is the line whose local address is
  // the peer's port and whose remote address is our port; column 8 is the
  // owner's uid.
  char local_hex[8];
  char peer_hex[8];
  std::snprintf(local_hex, sizeof local_hex, ":%04X", local_port);
  std::snprintf(peer_hex, sizeof peer_hex, ":%04X", peer_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
      if (!fields) continue;
      if (local.ends_with(peer_hex) && remote.ends_with(local_hex)) {
        return uid == static_cast<long>(getuid());
      }
    }
  }
  return false;
}

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  Impl(CoreApp& core, BridgeOptions opts)
      : app(core),
        options(std::move(opts)),
        acceptor(net::make_strand(core.runtime().pool())) {}

  void accept();

  CoreApp& app;
  BridgeOptions options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string token;
  std::string host;    // the only Host header we answer
  std::string origin;  // the only Origin a bridge socket may come from
  std::string csp;
  std::atomic<bool> first_answer_sent{false};
};

namespace {

using ImplPtr = std::shared_ptr<BridgeServer::Impl>;

class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(ImplPtr server, beast::tcp_stream&& stream)
      : server_(std::move(server)),
        ws_(std::move(stream)),
        auth_timer_(ws_.get_executor()) {}

  ~BridgeSocket() {
    if (listener_) server_->app.events().remove_listener(*listener_);
  }

  void run(http::request<http::string_body> request) {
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

  // Queues a text message; safe from any thread.
  void send(std::string message) {
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      self->outbox_.push_back(std::move(m));
      if (self->outbox_.size() == 1) self->write_next();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed or failed: the session ends with this object
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->ws_.got_text()) return self->close(websocket::close_code::bad_payload);
      self->authenticated_ ? self->handle(std::move(text)) : self->authenticate(text);
      if (self->open_) self->read();
    });
  }

  void authenticate(const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    const Json* token = nullptr;
    if (message.is_object() && message.contains("token")) token = &message["token"];
    if (token == nullptr || !token->is_string() ||
        !token_matches(server_->token, token->get<std::string>())) {
      return close(websocket::close_code::policy_error);
    }
    authenticated_ = true;
    auth_timer_.cancel();
    listener_ = server_->app.events().add_listener(
        [weak = weak_from_this()](std::string_view event, std::string_view payload) {
          if (auto s = weak.lock()) s->send(event_line(event, payload));
        });
    send(R"({"ready":true})");
  }

  void handle(std::string text) {
    if (server_->options.on_self_check && text.find("\"selfCheck\"") != std::string::npos) {
      Json message = Json::parse(text, nullptr, false);
      if (message.is_object() && message.contains("selfCheck")) {
        server_->options.on_self_check(message["selfCheck"].dump());
        return;
      }
    }
    submit_request(text, server_->app.commands(),
                   [weak = weak_from_this(), server = server_](std::string answer) {
                     auto s = weak.lock();
                     if (!s) return;
                     s->send(std::move(answer));
                     if (server->options.on_self_check &&
                         !server->first_answer_sent.exchange(true)) {
                       (void)server->app.events().emit("self-check", R"({"step":"event"})");
                     }
                   });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->outbox_.clear();
                        return;
                      }
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) self->write_next();
                    });
  }

  void close(websocket::close_code code) {
    if (!open_) return;
    open_ = false;
    auth_timer_.cancel();
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }

  ImplPtr server_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer auth_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // on the socket's strand
  bool authenticated_ = false;
  bool open_ = true;
  std::optional<EventHub::ListenerId> listener_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ImplPtr server, tcp::socket&& socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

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
      beast::error_code ec;
      const auto peer = stream_.socket().remote_endpoint(ec);
      if (ec || !peer_is_same_user(server_->port, peer.port())) {
        return respond(request, http::status::forbidden, "peer refused\n");
      }
      stream_.expires_never();
      std::make_shared<BridgeSocket>(server_, std::move(stream_))->run(std::move(request));
      return;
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

  ImplPtr server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void BridgeServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(app.runtime().pool()),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted) return;
                          if (!ec) std::make_shared<HttpSession>(self, std::move(socket))->read();
                          self->accept();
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

  std::array<unsigned char, 32> secret;
  app.context().platform.random->fill(secret);
  impl->token = hex_encode(secret);
  sodium_memzero(secret.data(), secret.size());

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
  });
}

std::uint16_t BridgeServer::port() const { return impl_->port; }
std::string BridgeServer::origin() const { return impl_->origin; }
const std::string& BridgeServer::token() const { return impl_->token; }

std::string BridgeServer::page_url(const std::string& extra) const {
  std::string url = impl_->origin + "/index.html#token=" + impl_->token;
  if (!extra.empty()) url += "&" + extra;
  return url;
}

}  // namespace corvane
