// A connection's life on its I/O thread: TLS and socket readiness, bytes to
// WebSocket frames, the outgoing queue and its flush, time limits, the probe
// that settles which of two connections of one device is alive, and the way
// out. What the messages mean is login.cpp and dispatch.cpp.
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "server/log/log.h"
#include "server/net/connection.h"

namespace corvane::signal {

void Connection::start(SteadyTime now) {
  accepted_at_ = now;
  deadline_ = now + options().handshake_timeout;
  control_bucket_ = TokenBucket(kControlFrameBurst, now);
  if (ssl_ != nullptr) {
    set_phase(Phase::kTls);
    continue_tls_handshake();
  } else {
    set_phase(Phase::kHttp);
    http_ = std::make_unique<HttpRequestReader>();
    arm_read();
  }
}

bool Connection::reserve(std::size_t bytes) {
  if (queued() + bytes <= options().max_queued_bytes) return true;
  // Buffering on for a peer that does not read would let one client hold
  // the memory of thousands of idle connections.
  log::warn("queue-overflow", {{"conn", id_}, {"addr", address_}, {"queued", queued()}});
  refused(metrics::Refusal::kQueueOverflow);
  abort();
  return false;
}

// Queues one whole frame; it leaves with the next flush of this thread.
void Connection::queue_frame(std::string_view frame) {
  if (phase_ >= Phase::kClosing || !reserve(frame.size())) return;
  outbuf_.append(frame);
  mark_dirty();
}

void Connection::queue_text(std::string_view json) {
  if (phase_ >= Phase::kClosing || !reserve(kMaxFrameHeader + json.size())) return;
  append_frame(outbuf_, Opcode::kText, json);
  mark_dirty();
}

Connection::RelayVerdict Connection::admit_relay(std::size_t frame_bytes) {
  if (phase_ != Phase::kOpen) return RelayVerdict::kGone;
  const ServerOptions& o = options();
  if (queued() + frame_bytes > o.max_queued_bytes) return RelayVerdict::kRefusedQueue;
  const SteadyTime t = now();
  if (o.inbound_messages_per_second != 0) {
    const double rate = o.inbound_messages_per_second;
    if (!inbound_messages_.take(rate, rate, t)) return RelayVerdict::kRefusedRate;
  }
  if (o.inbound_bytes_per_second != 0) {
    const double rate = o.inbound_bytes_per_second;
    if (!inbound_bytes_.take(inbound_bytes_capacity(), rate, t, static_cast<double>(frame_bytes))) {
      return RelayVerdict::kRefusedRate;
    }
  }
  return RelayVerdict::kAdmitted;
}

double Connection::inbound_bytes_capacity() {
  // A second's worth, and never less than one largest message.
  return std::max<double>(options().inbound_bytes_per_second,
                          static_cast<double>(options().max_message_size + kMaxFrameHeader + 128));
}

void Connection::append_relay(std::string_view from_fingerprint, std::string_view message_json) {
  append_relay_frame(outbuf_, from_fingerprint, message_json);
  mark_dirty();
}

void Connection::append_admitted(std::string_view frame) {
  outbuf_.append(frame);
  mark_dirty();
}

void Connection::mark_dirty() {
  if (dirty_) return;
  dirty_ = true;
  shard_.dirty.push_back(shared_from_this());
  shard_.schedule_flush();
}

void Connection::flush_if_dirty() {
  dirty_ = false;
  if (phase_ == Phase::kClosed || write_waiting_) return;
  flush();
}

// Sends a close frame and winds the connection down.
void Connection::close_with(std::uint16_t code) {
  if (phase_ >= Phase::kClosing || !reserve(kMaxFrameHeader + 2)) return;
  append_close_frame(outbuf_, code);
  begin_closing();
}

// The error message, then the close frame.
void Connection::fail_with(std::string_view error_code, std::uint16_t close_code) {
  if (phase_ >= Phase::kClosing) return;
  const std::string text = write_error(error_code);
  if (!reserve(2 * kMaxFrameHeader + text.size() + 2)) return;
  append_frame(outbuf_, Opcode::kText, text);
  close_with(close_code);
}

// Periodic check of the time limits.
void Connection::tick(SteadyTime now) {
  switch (phase_) {
    case Phase::kTls:
    case Phase::kHttp:
      if (now >= deadline_) abort();
      break;
    case Phase::kLogin:
      if (now >= deadline_) {
        log::debug("login-timeout", {{"conn", id_}, {"addr", address_}});
        login_failed(metrics::LoginFailure::kTimeout);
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
        log::debug("idle-close", {{"conn", id_}, {"device", short_fp(device_.fingerprint)}});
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

// Another login of this device asks whether this connection is alive: a
// ping goes out, and any frame that comes back within the probe time
// says yes.
void Connection::probe(ConnRef waiter) {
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

void Connection::replaced() {
  registered_ = false;  // the device belongs to the newer connection now
  fail_with("connection-replaced", kClosePolicyViolation);
}

// Graceful goodbye at shutdown.
void Connection::shutdown() {
  if (phase_ == Phase::kTls || phase_ == Phase::kHttp) {
    abort();
  } else {
    close_with(kCloseGoingAway);
  }
}

// Drops the connection at once.
void Connection::abort() {
  if (phase_ == Phase::kClosed) return;
  const bool was_open = phase_ == Phase::kOpen || (registered_ && phase_ == Phase::kClosing);
  set_phase(Phase::kClosed);
  boost::system::error_code ignored;
  socket_.close(ignored);
  bio_.fd = -1;  // the number may soon belong to another connection
  std::string().swap(outbuf_);
  std::string().swap(inbuf_);
  std::string().swap(fragments_);
  http_.reset();
  if (probe_timer_) probe_timer_->cancel();
  finish_probe(false);
  leave_handshake();
  if (counted_) state().close_connection(address_);
  if (registered_ || !device_.fingerprint.empty()) {
    server().run_state(shard_, id_,
                       [fp = registered_ ? device_.fingerprint : std::string(), me = ref()](
                           SignalState& state, Outbox& out) { state.release(fp, me, out); });
  }
  if (was_open) {
    log::debug("disconnect", {{"conn", id_}, {"device", short_fp(device_.fingerprint)}});
  }
  server().open_connections.fetch_sub(1, std::memory_order_relaxed);
  shard_.schedule_reap(shared_from_this());
}

void Connection::arm_read() {
  if (read_waiting_ || phase_ == Phase::kClosed) return;
  read_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       self->read_waiting_ = false;
                       if (ec || self->phase_ == Phase::kClosed) return;
                       if (self->write_wants_read_) {
                         self->write_wants_read_ = false;
                         self->flush();
                       }
                       self->on_readable();
                     });
}

void Connection::arm_write() {
  if (write_waiting_ || phase_ == Phase::kClosed) return;
  write_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](boost::system::error_code ec) {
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

void Connection::continue_tls_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    set_phase(Phase::kHttp);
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
      if (log::enabled(log::Level::kDebug)) {
        log::debug("tls-failed", {{"conn", id_}, {"addr", address_}, {"error", ssl_error_text()}});
      }
      ssl_failed_ = true;
      abort();
  }
}

// Reads what is available: >0 bytes, 0 when it must wait (and has armed
// the wait), -1 when the connection is over.
long Connection::read_some(char* buf, std::size_t size) {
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

void Connection::on_readable() {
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

void Connection::flush() {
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

void Connection::begin_closing() {
  set_phase(Phase::kClosing);
  deadline_ = now() + options().close_timeout;
  mark_dirty();
}

void Connection::send_ping(std::string_view payload) {
  if (!reserve(kMaxFrameHeader + payload.size())) return;
  append_frame(outbuf_, Opcode::kPing, payload);
  mark_dirty();
}

void Connection::leave_handshake() {
  if (!in_handshake_) return;
  in_handshake_ = false;
  server().handshakes.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::send_response_and_close(std::string_view response) {
  leave_handshake();
  if (!reserve(response.size())) return;
  outbuf_.append(response);
  set_phase(Phase::kClosing);
  deadline_ = now() + options().close_timeout;
  mark_dirty();
}

void Connection::answer_probe_to(ConnRef waiter, bool alive) {
  const ConnRef me = ref();
  if (waiter.node != 0) {
    server().cluster->send_probe_result(waiter, me, alive);
    shard_.schedule_flush();
    return;
  }
  asio::post(server().shard(waiter.shard).ioc,
             [&s = server().shard(waiter.shard), waiter, me, alive] {
               if (auto c = s.find(waiter.id)) c->on_probe_result(me, alive);
             });
}

void Connection::finish_probe(bool alive) {
  if (probe_timer_) {
    probe_timer_->cancel();
    probe_timer_.reset();
  }
  auto waiters = std::move(probe_waiters_);
  probe_waiters_.clear();
  for (ConnRef w : waiters) answer_probe_to(w, alive);
}

void Connection::process(const char* data, std::size_t size) {
  std::string leftover;
  if (phase_ == Phase::kHttp) {
    const auto status = http_->feed(data, size);
    if (status == HttpRequestReader::Status::kNeedMore) return;
    if (status == HttpRequestReader::Status::kError) {
      send_response_and_close(bad_request_response());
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

// Handles every complete frame in [data, data+size); answers how many
// bytes it used.
std::size_t Connection::consume_frames(const char* data, std::size_t size) {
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

void Connection::protocol_failure(std::uint16_t close_code) {
  log::debug("protocol-error", {{"conn", id_}, {"close", close_code}});
  refused(metrics::Refusal::kProtocolError);
  if (phase_ >= Phase::kClosing) {
    abort();
    return;
  }
  close_with(close_code);
}

void Connection::on_frame(const FrameHeader& h, const std::uint8_t* payload) {
  const std::size_t length = static_cast<std::size_t>(h.payload_length);
  switch (h.opcode) {
    case Opcode::kPing: {
      if (phase_ >= Phase::kClosing) return;
      // Beyond the control frame rate a ping goes unanswered: answering
      // every one would let a client that never reads grow our queue.
      if (!control_bucket_.take(kControlFrameBurst, kControlFramesPerSecond, now())) return;
      char pong[125];
      unmask_copy(payload, length, h.mask, 0, reinterpret_cast<std::uint8_t*>(pong));
      if (!reserve(kMaxFrameHeader + length)) return;
      append_frame(outbuf_, Opcode::kPong, std::string_view(pong, length));
      mark_dirty();
      return;
    }
    case Opcode::kPong:
      // Liveness is any received byte; a pong only counts against the rate.
      control_bucket_.take(kControlFrameBurst, kControlFramesPerSecond, now());
      return;
    case Opcode::kClose: {
      if (phase_ == Phase::kClosing) {
        abort();  // our close was answered
        return;
      }
      // No body means no status; a body of one byte cannot hold one and is
      // a protocol error.
      std::uint16_t code = length == 1 ? kCloseProtocolError : kCloseNormal;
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
    unmask_copy(payload, length, h.mask, 0,
                reinterpret_cast<std::uint8_t*>(fragments_.data() + start));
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

}  // namespace corvane::signal
