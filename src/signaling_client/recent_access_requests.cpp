#include "signaling_client/recent_access_requests.h"

#include <algorithm>

#include "common/utf8.h"

namespace corvane {
namespace {

std::string normalized(std::string_view fingerprint) {
  std::string lower(trim_white_space(fingerprint));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

}  // namespace

void RecentAccessRequests::note(std::string_view fingerprint, std::string_view request_id,
                                TimePoint now) {
  std::lock_guard hold(mutex_);
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back({normalized(fingerprint), std::string(request_id), now});
}

bool RecentAccessRequests::take(std::string_view fingerprint, std::string_view request_id,
                                TimePoint now) {
  const std::string wanted = normalized(fingerprint);
  std::lock_guard hold(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return now - entry.seen > kLifetime; });
  auto found = std::ranges::find_if(entries_, [&](const Entry& entry) {
    return entry.fingerprint == wanted && entry.request_id == request_id;
  });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

}  // namespace corvane
