#include "host_requests/request_backoff.h"

#include <algorithm>

#include "device_identity/identity.h"

namespace corvane {

void RequestBackoff::forget_old(TimePoint now) {
  std::erase_if(waits_, [&](const auto& entry) { return now - entry.second.until > kMemory; });
}

void RequestBackoff::refused(std::string_view fingerprint, TimePoint now) {
  forget_old(now);
  auto [entry, fresh] =
      waits_.try_emplace(normalize_fingerprint(fingerprint), Wait{now, kFirstWait});
  if (!fresh) entry->second.length = std::min(entry->second.length * 2, kLongestWait);
  entry->second.until = now + entry->second.length;
}

void RequestBackoff::approved(std::string_view fingerprint) {
  waits_.erase(normalize_fingerprint(fingerprint));
}

bool RequestBackoff::waiting(std::string_view fingerprint, TimePoint now) const {
  auto found = waits_.find(normalize_fingerprint(fingerprint));
  return found != waits_.end() && now < found->second.until;
}

}  // namespace corvane
