#include "signaling_client/outgoing_queue.h"

namespace corvane {

std::expected<void, OutgoingQueue::Refusal> OutgoingQueue::try_send(std::string message) {
  {
    std::lock_guard hold(mutex_);
    if (closed_) return std::unexpected(Refusal::kClosed);
    if (messages_.size() >= capacity_) return std::unexpected(Refusal::kFull);
    messages_.push_back(std::move(message));
  }
  wake();
  return {};
}

std::optional<std::string> OutgoingQueue::try_receive() {
  std::lock_guard hold(mutex_);
  if (messages_.empty()) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

bool OutgoingQueue::closed() const {
  std::lock_guard hold(mutex_);
  return closed_;
}

void OutgoingQueue::close() {
  {
    std::lock_guard hold(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

void OutgoingQueue::set_wake(std::function<void()> wake) {
  std::lock_guard hold(mutex_);
  wake_ = std::move(wake);
}

void OutgoingQueue::wake() {
  std::function<void()> wake;
  {
    std::lock_guard hold(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

struct QueueSender::Ends {
  explicit Ends(std::shared_ptr<OutgoingQueue> q) : queue(std::move(q)) {}
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
  ~Ends() {
    if (queue) queue->close();
  }
  std::shared_ptr<OutgoingQueue> queue;
};

QueueSender::QueueSender(std::shared_ptr<OutgoingQueue> queue)
    : ends_(std::make_shared<Ends>(std::move(queue))) {}

std::expected<void, OutgoingQueue::Refusal> QueueSender::try_send(std::string message) const {
  if (!ends_) return std::unexpected(OutgoingQueue::Refusal::kClosed);
  return ends_->queue->try_send(std::move(message));
}

void StopSignal::raise() {
  std::function<void()> wake;
  {
    std::lock_guard hold(mutex_);
    if (raised_) return;
    raised_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool StopSignal::raised() const {
  std::lock_guard hold(mutex_);
  return raised_;
}

void StopSignal::set_wake(std::function<void()> wake) {
  std::lock_guard hold(mutex_);
  wake_ = std::move(wake);
}

}  // namespace corvane
