#include "signaling_client/testing/test_signal_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "device_identity/identity.h"
#include "signaling_client/authentication.h"

namespace corvane::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using WebSocket = websocket::stream<ssl::stream<tcp::socket>>;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

}  // namespace

struct TestSignalServer::Peer::Transport {
  explicit Transport(net::io_context& context) : io(context) {}

  void push(std::string event, bool ended_now) {
    std::lock_guard hold(mutex);
    if (ended_now) ended = true;
    events.push_back(std::move(event));
    changed.notify_all();
  }

  // Starts `op` on the server's thread and waits until it calls `done`.
  template <typename Op>
  void run(Op op) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    net::post(io, [op = std::move(op), finished]() mutable {
      op([finished] { finished->set_value(); });
    });
    future.wait_for(kPatience);
  }

  net::io_context& io;
  std::unique_ptr<WebSocket> ws;
  beast::flat_buffer buffer;
  std::string target;
  std::string headers;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> events;  // guarded by mutex
  bool read_pending = false;       // guarded by mutex
  bool ended = false;              // guarded by mutex
};

TestSignalServer::Peer::Peer(std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

TestSignalServer::Peer::~Peer() = default;

std::string TestSignalServer::Peer::target() const { return transport_->target; }

std::string TestSignalServer::Peer::request_headers() const { return transport_->headers; }

void TestSignalServer::Peer::send_text(std::string_view text) {
  auto data = std::make_shared<std::string>(text);
  transport_->run([t = transport_, data](auto done) {
    t->ws->text(true);
    t->ws->async_write(net::buffer(*data), [data, done](error_code, std::size_t) { done(); });
  });
}

void TestSignalServer::Peer::send_binary(std::string_view bytes) {
  auto data = std::make_shared<std::string>(bytes);
  transport_->run([t = transport_, data](auto done) {
    t->ws->binary(true);
    t->ws->async_write(net::buffer(*data), [data, done](error_code, std::size_t) { done(); });
  });
}

void TestSignalServer::Peer::ping(std::string_view payload) {
  websocket::ping_data data(payload.begin(), payload.end());
  transport_->run([t = transport_, data](auto done) {
    t->ws->async_ping(data, [done](error_code) { done(); });
  });
}

void TestSignalServer::Peer::pong(std::string_view payload) {
  websocket::ping_data data(payload.begin(), payload.end());
  transport_->run([t = transport_, data](auto done) {
    t->ws->async_pong(data, [done](error_code) { done(); });
  });
}

void TestSignalServer::Peer::close() {
  // Not waited for: the close handshake completes when the client answers.
  net::post(transport_->io, [t = transport_] {
    t->ws->async_close(websocket::close_reason{}, [t](error_code) {});
  });
}

void TestSignalServer::Peer::drop() {
  transport_->run([t = transport_](auto done) {
    error_code ignored;
    beast::get_lowest_layer(*t->ws).close(ignored);
    done();
  });
}

std::optional<std::string> TestSignalServer::Peer::next(std::chrono::milliseconds wait) {
  Transport& t = *transport_;
  std::unique_lock lock(t.mutex);
  if (t.events.empty() && !t.read_pending && !t.ended) {
    t.read_pending = true;
    net::post(t.io, [shared = transport_] {
      shared->buffer.clear();
      shared->ws->async_read(shared->buffer, [shared](error_code ec, std::size_t) {
        {
          std::lock_guard hold(shared->mutex);
          shared->read_pending = false;
        }
        if (!ec) {
          const bool text = shared->ws->got_text();
          shared->push(
              (text ? "text:" : "binary:") + beast::buffers_to_string(shared->buffer.data()),
              false);
        } else {
          shared->push("end", true);
        }
      });
    });
  }
  t.changed.wait_for(lock, wait, [&] { return !t.events.empty(); });
  if (t.events.empty()) return std::nullopt;
  std::string event = std::move(t.events.front());
  t.events.pop_front();
  return event;
}

std::expected<std::string, std::string> TestSignalServer::Peer::authenticate(const Login& login) {
  std::array<unsigned char, kSignalingNonceBytes> nonce{};
  std::random_device entropy;
  for (auto& b : nonce) b = static_cast<unsigned char>(entropy());
  send_text(R"({"type":"challenge","nonce":")" + hex_encode(nonce) + R"("})");

  auto reply = next();
  if (!reply || !reply->starts_with("text:")) {
    return std::unexpected("expected an authenticate message, got " + reply.value_or("nothing"));
  }
  auto message = nlohmann::json::parse(reply->substr(5), nullptr, false);
  if (!message.is_object() || message.value("type", "") != "authenticate") {
    return std::unexpected("not an authenticate message: " + reply->substr(5));
  }
  auto key = hex_decode(message.value("publicKey", ""));
  auto signature = hex_decode(message.value("signature", ""));
  if (!key || key->size() != 32 || !signature || signature->size() != 64 ||
      !message.value("displayName", "").size()) {
    return std::unexpected("malformed authenticate message: " + reply->substr(5));
  }
  PublicKey public_key;
  std::copy(key->begin(), key->end(), public_key.begin());
  Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  if (!verify_signature(public_key, signaling_statement(nonce), sig)) {
    return std::unexpected(std::string("the signature does not verify"));
  }
  const std::string fingerprint = fingerprint_of(public_key);
  std::string answer =
      R"({"type":"authenticated","fingerprint":")" + login.fingerprint.value_or(fingerprint) + "\"";
  if (login.ice_servers_json) answer += ",\"iceServers\":" + *login.ice_servers_json;
  send_text(answer + "}");
  return fingerprint;
}

struct TestSignalServer::Impl {
  Impl(const IssuedCertificate& certificate, Options opts)
      : work(net::make_work_guard(io)), acceptor(io), options(opts) {
    tls.use_certificate_chain(net::buffer(certificate.certificate_pem));
    tls.use_private_key(net::buffer(certificate.private_key_pem), ssl::context::pem);
    const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(io, accept_loop(), net::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    net::post(io, [this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& socket : idle_sockets) socket->close(ignored);
      std::lock_guard hold(mutex);
      for (auto& t : transports) beast::get_lowest_layer(*t->ws).close(ignored);
    });
    work.reset();
    thread.join();
    // Peers the test still holds no longer touch the finished context.
    for (auto& t : transports) t->ws.reset();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      if (!options.complete_handshakes) {
        idle_sockets.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      net::co_spawn(io, upgrade(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> upgrade(tcp::socket socket) {
    auto transport = std::make_shared<Peer::Transport>(io);
    transport->ws = std::make_unique<WebSocket>(std::move(socket), tls);
    {
      std::lock_guard hold(mutex);
      transports.push_back(transport);
    }
    WebSocket& ws = *transport->ws;
    auto [tls_error] =
        co_await ws.next_layer().async_handshake(ssl::stream_base::server, kUseTuple);
    if (tls_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [read_error, size] =
        co_await http::async_read(ws.next_layer(), buffer, request, kUseTuple);
    if (read_error) co_return;
    transport->target = std::string(request.target());
    for (const auto& field : request) {
      transport->headers +=
          std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    }
    auto [accept_error] = co_await ws.async_accept(request, kUseTuple);
    if (accept_error) co_return;
    ws.control_callback(
        [raw = transport.get()](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) raw->push("pong:" + std::string(payload), false);
          if (kind == websocket::frame_type::close) raw->push("close", false);
        });
    std::lock_guard hold(mutex);
    ready.push_back(std::make_shared<Peer>(transport));
    changed.notify_all();
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  Options options;
  std::thread thread;
  std::vector<std::shared_ptr<tcp::socket>> idle_sockets;  // server thread only

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Peer>> ready;                   // guarded by mutex
  std::vector<std::shared_ptr<Peer::Transport>> transports;  // guarded by mutex
};

TestSignalServer::TestSignalServer(const IssuedCertificate& certificate, Options options)
    : impl_(std::make_unique<Impl>(certificate, options)) {}

TestSignalServer::~TestSignalServer() = default;

std::uint16_t TestSignalServer::port() const { return impl_->port; }

std::string TestSignalServer::endpoint(std::string_view host, std::string_view path) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::shared_ptr<TestSignalServer::Peer> TestSignalServer::accept(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, wait, [&] { return !impl_->ready.empty(); });
  if (impl_->ready.empty()) return nullptr;
  auto peer = impl_->ready.front();
  impl_->ready.pop_front();
  return peer;
}

}  // namespace corvane::testing
