// Events from the core to the interface: a name and a JSON payload,
// broadcast to every listener (bridge connections, the headless door).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is a serialised JSON value. The error is a text that the
  // emitting command reports or ignores as its behaviour says.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string_view payload_json) = 0;
};

// Delivers every event to every registered listener. Listeners run on the
// emitting thread and must not block; they may add or remove listeners.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view event, std::string_view payload_json)>;
  using ListenerId = std::uint64_t;

  ListenerId add_listener(Listener listener);
  void remove_listener(ListenerId id);

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;

 private:
  std::mutex mutex_;
  ListenerId next_id_ = 1;                    // guarded by mutex_
  std::map<ListenerId, Listener> listeners_;  // guarded by mutex_
};

}  // namespace corvane
