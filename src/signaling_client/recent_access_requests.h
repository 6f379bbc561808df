// The access requests that reached this device lately, by sender and
// request identifier. Peer signals go only to trusted devices, with one
// exception: a host that cannot take a request refuses it with a "decision"
// (approved false) even when the sender is not, or no longer, trusted, so
// the asking computer is told instead of waiting. That refusal is allowed
// once per request seen here, and only while the request is young.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class RecentAccessRequests {
 public:
  // A viewer gives up on an unanswered request after a minute; a refusal
  // later than that reaches nobody who waits.
  static constexpr std::chrono::seconds kLifetime{60};
  // Enough for every honest requester at once; a flood of requests only
  // pushes out its own oldest entries.
  static constexpr std::size_t kCapacity = 64;

  using TimePoint = std::chrono::steady_clock::time_point;

  void note(std::string_view fingerprint, std::string_view request_id, TimePoint now);
  // True, and forgotten, when `fingerprint` sent `request_id` within the
  // lifetime. Fingerprints compare without surrounding white space and case.
  bool take(std::string_view fingerprint, std::string_view request_id, TimePoint now);

 private:
  struct Entry {
    std::string fingerprint;  // lower case
    std::string request_id;
    TimePoint seen;
  };

  std::mutex mutex_;
  std::deque<Entry> entries_;  // guarded by mutex_; oldest first
};

}  // namespace corvane
