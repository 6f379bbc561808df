#include "server/testing/ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <variant>

#include "server/wire/websocket_frames.h"

namespace corvane::signal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::ssl::context make_tls_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(test_certificate().cert_file);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Runs the io_context until `done` or the timeout; answers whether it
// finished.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
  ioc.restart();
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(until - std::chrono::steady_clock::now());
  }
  return done;
}

}  // namespace

struct WsTestClient::Impl {
  using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
  using PlainWs = websocket::stream<beast::tcp_stream>;

  std::uint16_t port;
  Options options;
  asio::io_context ioc;
  asio::ssl::context tls = make_tls_context();
  std::variant<std::monostate, std::unique_ptr<TlsWs>, std::unique_ptr<PlainWs>> ws;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_error;

  void prepare(tcp::socket& socket) {
    if (options.receive_buffer == 0) return;
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  }

  template <typename F>
  void with(F&& f) {
    if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) f(**t);
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) f(**p);
  }
};

WsTestClient::WsTestClient(std::uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->options = std::move(options);
}

WsTestClient::~WsTestClient() {
  impl_->with([](auto& ws) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  });
}

int WsTestClient::connect() {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->port);
  websocket::response_type response;
  beast::error_code ec;
  auto decorate = [this](websocket::request_type& req) {
    if (!impl_->options.origin.empty()) req.set(http::field::origin, impl_->options.origin);
  };
  if (impl_->options.tls) {
    auto ws = std::make_unique<Impl::TlsWs>(impl_->ioc, impl_->tls);
    impl_->prepare(beast::get_lowest_layer(*ws).socket());
    beast::get_lowest_layer(*ws).connect(endpoint, ec);
    if (ec) return 0;
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    ws->next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return 0;
    ws->set_option(websocket::stream_base::decorator(decorate));
    ws->read_message_max(0);
    ws->handshake(response, "localhost", impl_->options.path, ec);
    impl_->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<Impl::PlainWs>(impl_->ioc);
    impl_->prepare(beast::get_lowest_layer(*ws).socket());
    beast::get_lowest_layer(*ws).connect(endpoint, ec);
    if (ec) return 0;
    ws->set_option(websocket::stream_base::decorator(decorate));
    ws->read_message_max(0);
    ws->handshake(response, "localhost", impl_->options.path, ec);
    impl_->ws = std::move(ws);
  }
  impl_->with([this](auto& ws) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  });
  return static_cast<int>(response.result_int());
}

void WsTestClient::send(std::string_view text) {
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text.data(), text.size()), ec);
  });
}

void WsTestClient::send_binary(std::string_view data) {
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    ws.binary(true);
    ws.write(asio::buffer(data.data(), data.size()), ec);
  });
}

void WsTestClient::send_raw(std::string_view bytes) {
  impl_->with([&](auto& ws) {
    beast::error_code ec;
    asio::write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
  });
}

std::string client_frames(int opcode, std::string_view payload, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    append_client_frame(out, static_cast<Opcode>(opcode), payload, {0x12, 0x34, 0x56, 0x78});
  }
  return out;
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  if (!impl_->read_pending) {
    impl_->read_pending = true;
    impl_->read_done = false;
    impl_->with([&](auto& ws) {
      ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code ec, std::size_t) {
        impl->read_error = ec;
        impl->read_done = true;
      });
    });
  }
  // A read that times out stays pending and completes in a later call.
  if (!run_until(impl_->ioc, impl_->read_done, timeout)) return std::nullopt;
  impl_->read_pending = false;
  if (impl_->read_error) {
    closed_ = true;
    impl_->with([&](auto& ws) { close_code_ = ws.reason().code; });
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

std::optional<std::string> WsTestClient::login(const TestDevice& device) {
  auto challenge = read();
  if (!challenge) return std::nullopt;
  nonce_ = json_string(*challenge, "nonce");
  if (nonce_.empty()) return challenge;  // an error instead of a challenge
  send(device.authenticate_message(nonce_));
  return read();
}

HttpAnswer http_get(std::uint16_t port, std::string_view path, bool tls) {
  asio::io_context ioc;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  http::request<http::empty_body> req{http::verb::get, std::string(path), 11};
  req.set(http::field::host, "localhost");
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  beast::error_code ec;
  if (tls) {
    auto ctx = make_tls_context();
    asio::ssl::stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(endpoint, ec);
    if (ec) return {};
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {};
    http::write(stream, req, ec);
    http::read(stream, buffer, res, ec);
  } else {
    beast::tcp_stream stream(ioc);
    stream.connect(endpoint, ec);
    if (ec) return {};
    http::write(stream, req, ec);
    http::read(stream, buffer, res, ec);
  }
  if (ec && res.result_int() == 0) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

std::string json_string(std::string_view json, std::string_view name) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return {};
  auto* member = value.as_object().if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->as_string());
}

std::string json_member(std::string_view json, std::string_view name) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return {};
  auto* member = value.as_object().if_contains(name);
  if (member == nullptr) return {};
  return boost::json::serialize(*member);
}

}  // namespace corvane::signal::testing
