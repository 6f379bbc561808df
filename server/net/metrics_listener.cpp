// The metrics endpoint on Beast: one request per connection, a few seconds
// to send it, a small header and no body.
#include "server/net/metrics_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <thread>

#include "server/log/log.h"

namespace corvane::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr std::size_t kMaxHeader = 8 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::function<std::string()>& render)
      : stream_(std::move(socket)), render_(render) {
    parser_.header_limit(kMaxHeader);
    parser_.body_limit(0);
  }

  void start() {
    stream_.expires_after(kRequestTime);
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) return close();
    response_.version(11);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set(http::field::connection, "close");
    response_.keep_alive(false);
    if (ec) {
      response_.result(http::status::bad_request);
      response_.body() = "bad request\n";
    } else {
      const auto& request = parser_.get();
      const std::string_view target(request.target().data(), request.target().size());
      const bool metrics_path = target == "/metrics" || target.starts_with("/metrics?");
      if (request.method() != http::verb::get) {
        response_.result(http::status::method_not_allowed);
        response_.set(http::field::allow, "GET");
        response_.body() = "only GET /metrics\n";
      } else if (!metrics_path) {
        response_.result(http::status::not_found);
        response_.body() = "only GET /metrics\n";
      } else {
        response_.result(http::status::ok);
        response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response_.body() = render_();
      }
    }
    response_.prepare_payload();
    stream_.expires_after(kRequestTime);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const std::function<std::string()>& render_;
  beast::flat_buffer buffer_{kMaxHeader};
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct MetricsListener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::function<std::string()> render;
  std::thread thread;
  std::uint16_t port = 0;

  void accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), render)->start();
      if (ec) {
        // Out of descriptors: try again shortly rather than spin.
        auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      accept();
    });
  }
};

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() { stop(); }

std::expected<std::unique_ptr<MetricsListener>, std::string> MetricsListener::create(
    const std::string& address, std::uint16_t port, std::function<std::string()> render) {
  auto impl = std::make_unique<Impl>();
  impl->render = std::move(render);
  beast::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected("invalid metrics address " + address);
  const tcp::endpoint endpoint(a, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) {
    return std::unexpected("cannot listen for metrics on " + address + ":" + std::to_string(port) +
                           ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

std::uint16_t MetricsListener::port() const { return impl_->port; }

void MetricsListener::start() {
  if (impl_->thread.joinable()) return;
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error("metrics-handler-exception", {{"error", e.what()}});
      }
    }
  });
  beast::error_code ignored;
  const auto local = impl_->acceptor.local_endpoint(ignored);
  log::info("metrics-listening", {{"address", local.address().to_string()}, {"port", impl_->port}});
}

void MetricsListener::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}

}  // namespace corvane::signal
