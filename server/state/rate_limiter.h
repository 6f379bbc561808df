// Token buckets for the abuse limits: one per connection for its message
// rate, and keyed sets (by source address or device) for logins and
// pairing joins. Time is passed in, so tests drive it without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "server/state/string_map.h"

namespace corvane::signal {

using SteadyTime = std::chrono::steady_clock::time_point;

// `capacity` events at once, refilled at `per_second`. A zero capacity
// allows nothing; that is how a limit of 0 reads.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(double capacity, SteadyTime now) : tokens_(capacity), last_(now) {}

  // Takes `amount` tokens (one event, or a number of bytes).
  bool take(double capacity, double per_second, SteadyTime now, double amount = 1.0);
  bool full(double capacity, double per_second, SteadyTime now) const;

 private:
  double tokens_ = 0;
  SteadyTime last_{};
};

// "At most `per_minute` per minute" for many keys (0 switches it off). Not thread-safe: the owner
// locks around it.
class KeyedRateLimiter {
 public:
  explicit KeyedRateLimiter(std::uint32_t per_minute) : capacity_(per_minute) {}

  bool allow(std::string_view key, SteadyTime now);
  // Forgets keys whose bucket has refilled completely, so that memory
  // follows the active clients rather than every client ever seen.
  void purge(SteadyTime now);
  std::size_t size() const { return buckets_.size(); }

 private:
  double capacity_;
  StringMap<TokenBucket> buckets_;
};

}  // namespace corvane::signal
