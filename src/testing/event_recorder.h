// Event sinks for tests: a recorder that waits for events instead of
// sleeping, and a sink that refuses everything (an interface with no
// listener).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_sink.h"

namespace corvane::testing {

// How long a test waits for something that should happen at once; only
// reached when the code under test is broken.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

class EventRecorder final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  // For an EventHub listener: records like emit().
  void record(std::string_view event, std::string_view payload_json) {
    (void)emit(event, payload_json);
  }

  // Later emissions of `event` fail with `error` (they are still recorded).
  void refuse(std::string event, std::string error);

  // The payload of the `index`-th event called `event` (counting from 0),
  // waiting for it to be emitted.
  std::optional<std::string> wait_for(std::string_view event, std::size_t index = 0,
                                      std::chrono::milliseconds wait = kPatience);
  std::size_t count(std::string_view event) const;
  std::vector<std::pair<std::string, std::string>> all() const;

  // The thread that emits a payload containing `marker` is held inside
  // emit() until release(); wait_held() waits until that has happened.
  void hold_when(std::string marker);
  bool wait_held(std::chrono::milliseconds wait = kPatience);
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;   // guarded by mutex_
  std::map<std::string, std::string, std::less<>> refusals_;  // guarded by mutex_
  std::optional<std::string> hold_marker_;                    // guarded by mutex_
  bool holding_ = false;                                      // guarded by mutex_
};

class FailingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    return std::unexpected(std::string("the window has no listener"));
  }
};

}  // namespace corvane::testing
