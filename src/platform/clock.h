// Time sources: a monotonic clock for lifetimes and rate windows, the system
// clock for Unix time stamps. Injectable so tests never sleep.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;

  std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch())
        .count();
  }
};

// The clocks of the standard library: the same on every platform.
class SystemClocks final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace corvane
