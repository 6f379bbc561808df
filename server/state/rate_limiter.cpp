#include "server/state/rate_limiter.h"

#include <algorithm>

namespace corvane::signal {

namespace {
double refilled(double tokens, SteadyTime last, double capacity, double per_second,
                SteadyTime now) {
  if (now <= last) return tokens;
  const double elapsed = std::chrono::duration<double>(now - last).count();
  return std::min(capacity, tokens + elapsed * per_second);
}
}  // namespace

bool TokenBucket::take(double capacity, double per_second, SteadyTime now, double amount) {
  tokens_ = refilled(tokens_, last_, capacity, per_second, now);
  if (now > last_) last_ = now;
  if (tokens_ < amount) return false;
  tokens_ -= amount;
  return true;
}

bool TokenBucket::full(double capacity, double per_second, SteadyTime now) const {
  return refilled(tokens_, last_, capacity, per_second, now) >= capacity;
}

bool KeyedRateLimiter::allow(std::string_view key, SteadyTime now) {
  if (capacity_ == 0) return true;  // the limit is switched off
  auto it = buckets_.find(key);
  if (it == buckets_.end())
    it = buckets_.emplace(std::string(key), TokenBucket(capacity_, now)).first;
  return it->second.take(capacity_, capacity_ / 60.0, now);
}

void KeyedRateLimiter::purge(SteadyTime now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    return entry.second.full(capacity_, capacity_ / 60.0, now);
  });
}

}  // namespace corvane::signal
