// connect_signaling and the signaling session on Windows, over the WinHTTP
// WebSocket. The same steps, limits and texts as the Beast transport; what
// differs is the threading: WinHTTP calls block, so each connection has a
// thread that connects and then reads, and a second one that writes.
// Deadlines and stop requests abort the socket, which ends a blocked call.
//
// WinHTTP answers pings itself and never shows pings or pongs, so control
// frames cannot stand in for a message here as they can on the other
// transport.
#include <array>
#include <condition_variable>
#include <thread>

#include "common/async_runtime.h"
#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "signaling_client/authentication.h"
#include "signaling_client/client_state.h"
#include "signaling_client/connect_steps.h"
#include "protocol/protocol.h"
#include "signaling_client/session_frames.h"
#include "signaling_client/signaling_client.h"
#include "signaling_client/windows/winhttp_websocket.h"

namespace corvane {
namespace {

using Kind = SignalingErrorKind;
using Socket = WinHttpWebSocket;

// As on the other transport: room for the largest relayed offer, escaped,
// with a margin, and no unbounded buffering for a hostile service.
constexpr std::size_t kMaxIncomingMessageBytes = 1024 * 1024;

// Aborts `socket` unless disarmed within `limit`; expired() tells whether it
// did.
class Deadline {
 public:
  Deadline(std::shared_ptr<Socket> socket, std::chrono::milliseconds limit)
      : thread_([this, socket = std::move(socket), limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
            expired_ = true;
            lock.unlock();
            socket->abort();
          }
        }) {}
  ~Deadline() { disarm(); }

  // Returns whether the deadline passed first.
  bool disarm() {
    {
      std::lock_guard hold(mutex_);
      disarmed_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool disarmed_ = false;  // guarded by mutex_
  bool expired_ = false;   // guarded by mutex_ until the thread is joined
  std::thread thread_;
};

// The background task that owns a registered connection until it ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Socket> socket, std::shared_ptr<SignalingClient::Shared> shared,
          std::uint64_t id, std::shared_ptr<OutgoingQueue> queue, std::shared_ptr<StopSignal> stop,
          EventSink& events, std::chrono::milliseconds close_grace,
          std::unique_ptr<FrameHandler> frames)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        id_(id),
        queue_(std::move(queue)),
        stop_(std::move(stop)),
        events_(events),
        close_grace_(close_grace),
        frames_(std::move(frames)) {}

  // Connects the queue and the stop signal to this session; they hold it
  // weakly, so the connection slot never keeps a finished session alive.
  void listen() {
    std::weak_ptr<Session> weak = shared_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) self->wake();
    };
    queue_->set_wake(wake);
    stop_->set_wake(wake);
  }

  void start() {
    auto self = shared_from_this();
    std::thread([self] { self->read_loop(); }).detach();
    std::thread([self] { self->write_loop(); }).detach();
  }

 private:
  void read_loop() {
    while (!ended()) {
      auto message = socket_->receive(kMaxIncomingMessageBytes);
      if (ended()) return;
      if (!message || message->kind == Socket::Message::Kind::kClose) {
        end({SessionEndCause::kServiceClosed, {}});
        return;
      }
      if (message->kind != Socket::Message::Kind::kText) {
        end({SessionEndCause::kUnsupportedFrame, {}});
        return;
      }
      if (auto ending = frames_->handle_text(message->data, events_)) {
        end(std::move(*ending));
        return;
      }
    }
  }

  void write_loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_cv_.wait(lock, [this] { return woken_ || ended_; });
        woken_ = false;
        if (ended_) return;
      }
      // A stop is acted on before anything else still queued.
      for (;;) {
        if (stop_->raised()) {
          end({SessionEndCause::kStopped, {}});
          return;
        }
        auto message = queue_->try_receive();
        if (!message) break;
        if (!socket_->send_text(*message)) {
          end({SessionEndCause::kSendFailed, {}});
          return;
        }
      }
      if (queue_->closed()) {
        end({SessionEndCause::kQueueClosed, {}});
        return;
      }
    }
  }

  void wake() {
    {
      std::lock_guard hold(mutex_);
      woken_ = true;
    }
    wake_cv_.notify_all();
    // A stop must end a read that may wait for ever.
    if (stop_->raised()) {
      std::thread([self = shared_from_this()] {
        self->end({SessionEndCause::kStopped, {}});
      }).detach();
    }
  }

  bool ended() {
    std::lock_guard hold(mutex_);
    return ended_;
  }

  void end(SessionEnd ending) {
    {
      std::lock_guard hold(mutex_);
      if (ended_) return;
      ended_ = true;
    }
    wake_cv_.notify_all();
    // The slot is released before the interface hears of the end, so a
    // reconnect it starts on that news never finds this connection.
    shared_->release(id_);
    if (auto status = session_end_status(ending)) {
      (void)events_.emit(kSignalingStatusEvent, *status);
    }
    if (!sends_close_frame(ending.cause)) {
      socket_->abort();
      return;
    }
    // A service that never answers our close frame is dropped after the
    // grace period.
    Deadline grace(socket_, close_grace_);
    socket_->close();
  }

  std::shared_ptr<Socket> socket_;
  std::shared_ptr<SignalingClient::Shared> shared_;
  const std::uint64_t id_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<StopSignal> stop_;
  EventSink& events_;
  const std::chrono::milliseconds close_grace_;
  std::unique_ptr<FrameHandler> frames_;  // used by the reading thread only

  std::mutex mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;  // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
};

// One message awaited within `limit`: the message, or the kind of failure
// the step reports.
struct Awaited {
  bool timed_out = false;
  std::expected<Socket::Message, Socket::Failure> message;
};

Awaited await_message(const std::shared_ptr<Socket>& socket, std::chrono::milliseconds limit) {
  Deadline deadline(socket, limit);
  auto message = socket->receive(kMaxIncomingMessageBytes);
  const bool timed_out = deadline.disarm();
  return {timed_out, std::move(message)};
}

ConnectResult connect_flow(ConnectAttempt attempt) {
  SignalingClient::Shared& shared = *attempt.shared;

  auto endpoint = begin_connect(shared, attempt.endpoint_text);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto socket = std::make_shared<Socket>();
  {
    Deadline deadline(socket, attempt.limits.setup);
    auto opened = socket->open(*endpoint);
    if (deadline.disarm()) return connect_failure(Kind::kTimedOut);
    if (!opened) return connect_failure(Kind::kFailed, opened.error().description);
  }

  auto first = await_message(socket, attempt.limits.challenge);
  if (first.timed_out) return connect_failure(Kind::kTimedOut);
  if (!first.message) {
    if (first.message.error().kind == Socket::Failure::Kind::kEnded) {
      return connect_failure(Kind::kClosedDuringAuthentication);
    }
    return connect_failure(Kind::kFailed, first.message.error().description);
  }
  if (first.message->kind != Socket::Message::Kind::kText) {
    return connect_failure(Kind::kInvalidChallenge);
  }
  auto answer = answer_challenge(first.message->data, attempt.identity);
  if (!answer) return std::unexpected(answer.error());
  if (auto sent = socket->send_text(answer->authenticate); !sent) {
    return connect_failure(Kind::kFailed, sent.error().description);
  }

  auto second = await_message(socket, attempt.limits.confirmation);
  if (second.timed_out) return connect_failure(Kind::kTimedOut);
  if (!second.message) {
    if (second.message.error().kind == Socket::Failure::Kind::kEnded) {
      return connect_failure(Kind::kClosedDuringAuthentication);
    }
    return connect_failure(Kind::kFailed, second.message.error().description);
  }
  if (second.message->kind != Socket::Message::Kind::kText) {
    return connect_failure(Kind::kClosedDuringAuthentication);
  }
  auto info =
      read_confirmation(second.message->data, answer->own_fingerprint, attempt.endpoint_text);
  if (!info) return info;

  const Registration registration = new_registration(shared);
  auto session =
      std::make_shared<Session>(socket, attempt.shared, registration.session_id, registration.queue,
                                registration.stop, attempt.events, attempt.limits.close_grace,
                                make_frame_handler(attempt.shared, attempt.identity));
  session->listen();
  if (auto registered = register_and_announce(shared, attempt.events, *info, registration,
                                              answer->own_public_key);
      !registered) {
    socket->abort();
    return std::unexpected(registered.error());
  }
  session->start();
  return info;
}

}  // namespace

void SignalingClient::connect(AsyncRuntime& runtime, DeviceIdentityStore& identity,
                              EventSink& events, std::string endpoint, ConnectDone done) {
  ConnectLimits limits;
  {
    std::lock_guard hold(shared_->limits_mutex);
    limits = shared_->limits;
  }
  // The attempt blocks for up to the sum of its limits: it gets a thread of
  // its own instead of one of the runtime's, and hands its result back to
  // the runtime.
  std::thread([&runtime,
               attempt = ConnectAttempt{shared_, identity, events, std::move(endpoint), limits},
               done = std::move(done)]() mutable {
    auto result = connect_flow(std::move(attempt));
    runtime.post([done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }).detach();
}

}  // namespace corvane
