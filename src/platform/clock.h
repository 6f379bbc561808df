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
    return std::chrono::duration_cast<std::chrono::seconds>(
               system_now().time_since_epoch())
        .count();
  }
};

}  // namespace corvane
