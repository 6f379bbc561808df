#include "common/event_sink.h"

#include <vector>

namespace corvane {

EventHub::ListenerId EventHub::add_listener(Listener listener) {
  std::lock_guard hold(mutex_);
  const ListenerId id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventHub::remove_listener(ListenerId id) {
  std::lock_guard hold(mutex_);
  listeners_.erase(id);
}

std::expected<void, std::string> EventHub::emit(std::string_view event,
                                                std::string_view payload_json) {
  std::vector<Listener> targets;
  {
    std::lock_guard hold(mutex_);
    targets.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) targets.push_back(listener);
  }
  // Delivered outside the lock, so a listener may (un)register listeners.
  for (const auto& listener : targets) listener(event, payload_json);
  return {};
}

}  // namespace corvane
