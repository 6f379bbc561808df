#include "testing/event_recorder.h"

namespace corvane::testing {

std::expected<void, std::string> EventRecorder::emit(std::string_view event,
                                                     std::string_view payload_json) {
  std::unique_lock lock(mutex_);
  events_.emplace_back(std::string(event), std::string(payload_json));
  changed_.notify_all();
  if (hold_marker_ && payload_json.find(*hold_marker_) != std::string_view::npos) {
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_marker_; });
    holding_ = false;
  }
  if (auto it = refusals_.find(event); it != refusals_.end()) return std::unexpected(it->second);
  return {};
}

void EventRecorder::refuse(std::string event, std::string error) {
  std::lock_guard hold(mutex_);
  refusals_[std::move(event)] = std::move(error);
}

std::optional<std::string> EventRecorder::wait_for(std::string_view event, std::size_t index,
                                                   std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, wait, [&] {
    std::size_t seen = 0;
    for (const auto& [name, payload] : events_) {
      if (name == event && seen++ == index) {
        found = payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t EventRecorder::count(std::string_view event) const {
  std::lock_guard hold(mutex_);
  std::size_t n = 0;
  for (const auto& [name, payload] : events_) n += name == event;
  return n;
}

std::vector<std::pair<std::string, std::string>> EventRecorder::all() const {
  std::lock_guard hold(mutex_);
  return events_;
}

void EventRecorder::hold_when(std::string marker) {
  std::lock_guard hold(mutex_);
  hold_marker_ = std::move(marker);
}

bool EventRecorder::wait_held(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return holding_; });
}

void EventRecorder::release() {
  std::lock_guard hold(mutex_);
  hold_marker_.reset();
  changed_.notify_all();
}

}  // namespace corvane::testing
