// What commands and the session share: the bounded queue of outgoing
// messages and the session's stop signal. Commands on any thread put
// messages in without waiting; only the session takes them out.
// Internal to the signaling client.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class OutgoingQueue {
 public:
  // Enough for a burst of ICE candidates; a slow link beyond that is
  // reported to the caller at once instead of blocking a command.
  static constexpr std::size_t kCapacity = 32;

  enum class Refusal { kClosed, kFull };

  explicit OutgoingQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Never waits.
  std::expected<void, Refusal> try_send(std::string message);

  // Receiving side: the oldest message, or nothing when empty.
  std::optional<std::string> try_receive();
  bool closed() const;
  void close();

  // Called after every accepted message and on closing, on the caller's
  // thread and outside the queue's lock.
  void set_wake(std::function<void()> wake);

 private:
  void wake();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> messages_;  // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  std::function<void()> wake_;        // guarded by mutex_
};

// A sending end of a queue. Copies share the queue; when the last sending
// end is gone the queue is closed, which tells the session that nobody
// holds its connection any more.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<OutgoingQueue> queue);

  std::expected<void, OutgoingQueue::Refusal> try_send(std::string message) const;
  explicit operator bool() const { return ends_ != nullptr; }

 private:
  struct Ends;
  std::shared_ptr<Ends> ends_;
};

// One-shot: once raised it stays raised.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // Called when the signal is raised, on the raising thread.
  void set_wake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;         // guarded by mutex_
  std::function<void()> wake_;  // guarded by mutex_
};

}  // namespace corvane
