// One connection of the service, from accept to close: TLS, the HTTP
// upgrade, the WebSocket frames, login and the messages of a logged-in
// device. Touched only by its shard's thread.
//
// Brings in Asio and OpenSSL: include it only from the network side's own
// .cpp files.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/server_impl.h"
#include "server/net/shard.h"
#include "server/net/tls_socket.h"
#include "server/state/rate_limiter.h"
#include "server/state/signal_state.h"
#include "server/wire/http_upgrade.h"
#include "server/wire/messages.h"
#include "server/wire/websocket_frames.h"

namespace corvane::signal {

// The statement a device signs at login: a fixed label, a zero byte and
// the 32 nonce bytes.
inline constexpr std::string_view kAuthLabel = "Corvane signaling authentication v1";
inline constexpr std::size_t kNonceBytes = 32;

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
    shard_.metrics.move(metrics::ConnState::kCount, state_of(phase_));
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
  enum class RelayVerdict { kAdmitted, kRefusedRate, kRefusedQueue, kGone };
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
  static metrics::ConnState state_of(Phase p) {
    return p == Phase::kClosed ? metrics::ConnState::kCount
                               : static_cast<metrics::ConnState>(static_cast<int>(p));
  }
  // Every change of phase goes through here: the shard counts connections
  // by state.
  void set_phase(Phase p) {
    shard_.metrics.move(state_of(phase_), state_of(p));
    phase_ = p;
  }
  void refused(metrics::Refusal r) { shard_.metrics.add(r); }
  void login_failed(metrics::LoginFailure f) { shard_.metrics.add(f); }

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

  void relay(std::string_view target_text, std::string_view message_json, SteadyTime read_at);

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
  SteadyTime accepted_at_{};
  SteadyTime challenged_at_{};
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
