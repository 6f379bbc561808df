// connect_signaling and the signaling session: the TLS WebSocket to the
// service, from resolving its name to the last close frame. This is the one
// file of the core that compiles Beast.
//
// Everything of one connection runs on one strand of the app's thread pool:
// the connect coroutine, then the session's reader and writer. Commands
// reach the session only through its queue and stop signal, whose wake-ups
// are posted to that strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <exception>

#include "common/async_runtime.h"
#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "signaling_client/authentication.h"
#include "signaling_client/client_state.h"
#include "signaling_client/connect_steps.h"
#include "signaling_client/endpoint.h"
#include "protocol/protocol.h"
#include "signaling_client/session_frames.h"
#include "signaling_client/signaling_client.h"

namespace corvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

using Strand = net::strand<net::thread_pool::executor_type>;
using TlsSocket = ssl::stream<tcp::socket>;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// TLS over TCP as the WebSocket's transport. It differs from the plain TLS
// stream in one thing: tearing it down drops the TCP connection at once
// instead of waiting for the service's TLS close_notify. The WebSocket
// close handshake has ended the conversation by then, and when the library
// fails a connection over a broken frame (bad UTF-8, oversize) a service
// that stopped reading would otherwise keep the session from ever ending.
class TlsTransport {
 public:
  using executor_type = TlsSocket::executor_type;
  using next_layer_type = TlsSocket;

  template <typename Arg>
  TlsTransport(Arg&& arg, ssl::context& context) : tls_(std::forward<Arg>(arg), context) {}

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tls_; }
  const next_layer_type& next_layer() const noexcept { return tls_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tls_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return tls_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return tls_.read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return tls_.write_some(buffers, ec);
  }

 private:
  TlsSocket tls_;
};

template <typename Handler>
void async_teardown(beast::role_type, TlsTransport& transport, Handler&& handler) {
  error_code ec;
  beast::get_lowest_layer(transport).close(ec);
  net::post(transport.get_executor(),
            beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

using WebSocket = websocket::stream<TlsTransport>;

// The largest legal message is a relayed offer with every byte of its
// description escaped; the service holds devices to the same bound, and a
// hostile service cannot make us buffer more.
constexpr std::size_t kMaxIncomingMessageBytes = kMaxSignalingMessageBytes;

// The end of the byte stream, as opposed to a failure while reading it.
bool stream_ended(const error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated;
}

// A read that failed over what the service sent rather than over the
// connection: a frame that breaks the WebSocket rules, text that is not
// UTF-8, a message past our size limit. The library has already failed the
// connection; the fault is the service's, and reconnecting would only
// fetch the same frame again.
bool service_sent_broken_frame(const error_code& ec) {
  return ec == websocket::condition::protocol_violation ||
         ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow;
}

// One connection: the TLS WebSocket and what its operations need.
struct Link : std::enable_shared_from_this<Link> {
  Link(Strand s, std::shared_ptr<ssl::context> context)
      : strand(s), tls(std::move(context)), resolver(s), ws(s, *tls) {}

  // Ends every pending operation; safe to call more than once.
  void close_socket() {
    error_code ignored;
    resolver.cancel();
    beast::get_lowest_layer(ws).close(ignored);
  }

  Strand strand;
  std::shared_ptr<ssl::context> tls;
  tcp::resolver resolver;
  WebSocket ws;
  beast::flat_buffer buffer;
  // A ping or pong that arrived while authenticating; it stands in for
  // the message the service owed us.
  std::optional<websocket::frame_type> auth_control;
};

// Runs `op` against a deadline on the current strand. On time-out the
// connection is closed through `on_timeout` and the caller goes on at once;
// `op` finishes on its own later (name resolution cannot be interrupted).
template <typename T>
net::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, net::awaitable<T> op,
                                        std::function<void()> on_timeout) {
  auto executor = co_await net::this_coro::executor;
  using Outcome =
      net::experimental::channel<void(error_code, std::exception_ptr, std::optional<T>)>;
  auto outcome = std::make_shared<Outcome>(executor, 1);
  auto timer = std::make_shared<net::steady_timer>(executor, limit);
  net::co_spawn(executor, std::move(op), [outcome, timer](std::exception_ptr thrown, T value) {
    timer->cancel();
    outcome->try_send(error_code{}, thrown, std::optional<T>(std::move(value)));
  });
  timer->async_wait([outcome](error_code ec) {
    if (!ec) outcome->try_send(error_code{}, nullptr, std::nullopt);
  });
  auto [ec, thrown, value] = co_await outcome->async_receive(kUseTuple);
  if (thrown) std::rethrow_exception(thrown);
  if (!value) on_timeout();
  co_return std::move(value);
}

// Name resolution, TCP, TLS with the system's roots and the host's name,
// and the WebSocket upgrade.
net::awaitable<error_code> open_link(std::shared_ptr<Link> link, SignalingEndpoint endpoint) {
  auto [resolve_error, addresses] = co_await link->resolver.async_resolve(
      endpoint.address(), std::to_string(endpoint.port), kUseTuple);
  if (resolve_error) co_return resolve_error;
  auto [connect_error, peer] =
      co_await net::async_connect(beast::get_lowest_layer(link->ws), addresses, kUseTuple);
  if (connect_error) co_return connect_error;
  (void)peer;
  // Signals come in bursts (an offer, then its candidates): without this
  // each one after the first waits for the service's acknowledgement.
  error_code no_delay_error;
  beast::get_lowest_layer(link->ws).set_option(tcp::no_delay(true), no_delay_error);

  TlsSocket& tls_socket = link->ws.next_layer().next_layer();
  SSL* tls = tls_socket.native_handle();
  if (endpoint.host_kind == SignalingEndpoint::HostKind::kDomain) {
    std::string name = endpoint.host;
    if (!name.empty() && name.back() == '.') name.pop_back();  // certificates name no root
    if (SSL_set_tlsext_host_name(tls, name.c_str()) != 1 || SSL_set1_host(tls, name.c_str()) != 1) {
      co_return error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), endpoint.address().c_str()) != 1) {
    co_return error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
  }
  auto [tls_error] = co_await tls_socket.async_handshake(ssl::stream_base::client, kUseTuple);
  if (tls_error) co_return tls_error;

  // The standard client handshake: no user agent, no subprotocol.
  link->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  auto [upgrade_error] =
      co_await link->ws.async_handshake(endpoint.host_header(), endpoint.target, kUseTuple);
  co_return upgrade_error;
}

struct Received {
  error_code ec;
  bool text = false;
  std::string data;
};

net::awaitable<Received> read_message(std::shared_ptr<Link> link) {
  link->buffer.clear();
  auto [ec, size] = co_await link->ws.async_read(link->buffer, kUseTuple);
  Received out{ec, link->ws.got_text(), {}};
  if (!ec) out.data = beast::buffers_to_string(link->buffer.data());
  co_return out;
}

// The background task that owns a registered connection until it ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Link> link, std::shared_ptr<SignalingClient::Shared> shared,
          std::uint64_t id, std::shared_ptr<OutgoingQueue> queue, std::shared_ptr<StopSignal> stop,
          EventSink& events, std::chrono::milliseconds close_grace,
          std::unique_ptr<FrameHandler> frames)
      : link_(std::move(link)),
        shared_(std::move(shared)),
        id_(id),
        queue_(std::move(queue)),
        stop_(std::move(stop)),
        events_(events),
        close_grace_(close_grace),
        wake_timer_(link_->strand),
        close_timer_(link_->strand),
        frames_(std::move(frames)) {}

  // Connects the queue and the stop signal to this session. They hold it
  // weakly: the connection slot must not keep a finished session alive.
  void listen() {
    std::weak_ptr<Session> weak = shared_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) {
        net::post(self->link_->strand, [self] { self->on_wake(); });
      }
    };
    queue_->set_wake(wake);
    stop_->set_wake(wake);
  }

  // Runs the reader and the writer; called on the strand.
  void start() {
    std::weak_ptr<Session> weak = shared_from_this();
    link_->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      // Pings are answered by the library with the same payload; a pong
      // was never asked for.
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) {
        net::post(self->link_->strand, [self] {
          self->end({SessionEndCause::kUnsupportedFrame, {}});
        });
      }
    });
    link_->ws.text(true);
    auto self = shared_from_this();
    auto on_exit = [self](std::exception_ptr thrown) {
      if (thrown) self->end({SessionEndCause::kServiceClosed, {}});
    };
    net::co_spawn(link_->strand, read_loop(self), on_exit);
    net::co_spawn(link_->strand, write_loop(self), on_exit);
  }

 private:
  static net::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    Link& link = *self->link_;
    while (!self->ended_) {
      link.buffer.clear();
      auto [ec, size] = co_await link.ws.async_read(link.buffer, kUseTuple);
      if (self->ended_) break;
      if (ec) {
        self->end({service_sent_broken_frame(ec) ? SessionEndCause::kMalformedFrame
                                                 : SessionEndCause::kServiceClosed,
                   {}});
        break;
      }
      if (!link.ws.got_text()) {
        self->end({SessionEndCause::kUnsupportedFrame, {}});
        break;
      }
      const auto data = link.buffer.data();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (auto ending = self->frames_->handle_text(text, self->events_)) {
        self->end(std::move(*ending));
        break;
      }
    }
  }

  static net::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->ended_) {
      if (self->stop_->raised()) {
        self->end({SessionEndCause::kStopped, {}});
        break;
      }
      if (auto message = self->queue_->try_receive()) {
        auto [ec, size] = co_await self->link_->ws.async_write(net::buffer(*message), kUseTuple);
        if (self->ended_) break;
        if (ec) {
          self->end({SessionEndCause::kSendFailed, {}});
          break;
        }
        continue;
      }
      if (self->queue_->closed()) {
        self->end({SessionEndCause::kQueueClosed, {}});
        break;
      }
      self->wake_timer_.expires_at(net::steady_timer::time_point::max());
      co_await self->wake_timer_.async_wait(kUseTuple);
    }
  }

  void on_wake() {
    if (ended_) return;
    // A stop is acted on at once, even while a write is still under way.
    if (stop_->raised()) {
      end({SessionEndCause::kStopped, {}});
      return;
    }
    wake_timer_.cancel();
  }

  void end(SessionEnd ending) {
    if (ended_) return;
    ended_ = true;
    // The slot is released before the interface hears of the end, so a
    // reconnect it starts on that news never finds this connection.
    shared_->release(id_);
    if (auto status = session_end_status(ending)) {
      (void)events_.emit(kSignalingStatusEvent, *status);
    }
    wake_timer_.cancel();
    if (!sends_close_frame(ending.cause)) {
      link_->close_socket();
      return;
    }
    // A service that never answers our close frame is dropped after the
    // grace period.
    auto self = shared_from_this();
    close_timer_.expires_after(close_grace_);
    close_timer_.async_wait([self](error_code ec) {
      if (!ec) self->link_->close_socket();
    });
    link_->ws.async_close(websocket::close_reason{}, [self](error_code) {
      self->close_timer_.cancel();
      self->link_->close_socket();
    });
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<SignalingClient::Shared> shared_;
  const std::uint64_t id_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<StopSignal> stop_;
  EventSink& events_;
  const std::chrono::milliseconds close_grace_;
  net::steady_timer wake_timer_;
  net::steady_timer close_timer_;
  std::unique_ptr<FrameHandler> frames_;
  bool ended_ = false;  // touched only on the strand
};

net::awaitable<ConnectResult> connect_flow(ConnectAttempt attempt, Strand strand) {
  using Kind = SignalingErrorKind;
  SignalingClient::Shared& shared = *attempt.shared;

  auto endpoint = begin_connect(shared, attempt.endpoint_text);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls->set_verify_mode(ssl::verify_peer);
  error_code roots_error;
  tls->set_default_verify_paths(roots_error);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  if (roots_error) co_return connect_failure(Kind::kFailed, roots_error.message());

  auto link = std::make_shared<Link>(strand, tls);
  link->ws.read_message_max(kMaxIncomingMessageBytes);
  link->ws.auto_fragment(false);
  auto drop = [link] { link->close_socket(); };

  auto opened = co_await within(attempt.limits.setup, open_link(link, *endpoint), drop);
  if (!opened) co_return connect_failure(Kind::kTimedOut);
  if (*opened) co_return connect_failure(Kind::kFailed, opened->message());
  // Bounds every closing handshake, ours and the library's own when it
  // fails the connection over a broken frame; there is no idle limit.
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = attempt.limits.close_grace;
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  link->ws.set_option(closing);

  // Until the confirmation, a ping or pong is a message in place of the
  // one we wait for.
  link->ws.control_callback([raw = link.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close || raw->auth_control) return;
    raw->auth_control = kind;
    net::post(raw->strand, [held = raw->shared_from_this()] { held->close_socket(); });
  });

  auto first = co_await within(attempt.limits.challenge, read_message(link), drop);
  if (!first) co_return connect_failure(Kind::kTimedOut);
  if (link->auth_control || first->ec == websocket::error::closed) {
    co_return connect_failure(Kind::kInvalidChallenge);
  }
  if (stream_ended(first->ec)) co_return connect_failure(Kind::kClosedDuringAuthentication);
  if (first->ec) co_return connect_failure(Kind::kFailed, first->ec.message());
  if (!first->text) co_return connect_failure(Kind::kInvalidChallenge);
  auto answer = answer_challenge(first->data, attempt.identity);
  if (!answer) co_return std::unexpected(answer.error());

  link->ws.text(true);
  auto [write_error, written] =
      co_await link->ws.async_write(net::buffer(answer->authenticate), kUseTuple);
  if (write_error) co_return connect_failure(Kind::kFailed, write_error.message());

  auto second = co_await within(attempt.limits.confirmation, read_message(link), drop);
  if (!second) co_return connect_failure(Kind::kTimedOut);
  if (link->auth_control || second->ec == websocket::error::closed || stream_ended(second->ec)) {
    co_return connect_failure(Kind::kClosedDuringAuthentication);
  }
  if (second->ec) co_return connect_failure(Kind::kFailed, second->ec.message());
  if (!second->text) co_return connect_failure(Kind::kClosedDuringAuthentication);
  auto info = read_confirmation(second->data, answer->own_fingerprint, attempt.endpoint_text);
  if (!info) co_return info;

  const Registration registration = new_registration(shared);
  link->ws.control_callback();
  auto session =
      std::make_shared<Session>(link, attempt.shared, registration.session_id, registration.queue,
                                registration.stop, attempt.events, attempt.limits.close_grace,
                                make_frame_handler(attempt.shared, attempt.identity));
  session->listen();
  if (auto registered = register_and_announce(shared, attempt.events, *info, registration,
                                              answer->own_public_key);
      !registered) {
    link->close_socket();
    co_return std::unexpected(registered.error());
  }
  session->start();
  co_return info;
}

}  // namespace

void SignalingClient::connect(AsyncRuntime& runtime, DeviceIdentityStore& identity,
                              EventSink& events, std::string endpoint, ConnectDone done) {
  ConnectLimits limits;
  {
    std::lock_guard hold(shared_->limits_mutex);
    limits = shared_->limits;
  }
  Strand strand = net::make_strand(runtime.pool());
  net::co_spawn(
      strand,
      connect_flow(ConnectAttempt{shared_, identity, events, std::move(endpoint), limits}, strand),
      [done = std::move(done)](std::exception_ptr thrown, ConnectResult result) {
        if (thrown) result = connect_failure(SignalingErrorKind::kFailed, "unexpected failure");
        done(std::move(result));
      });
}

}  // namespace corvane
