// Who this core is in a screen session with, for the front doors that must
// drop something when their reader falls behind: a relayed message from
// the host's current viewer, or from the host this core asked for its
// screen, is never dropped; one from any other device may be.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signaling_client/recent_access_requests.h"

namespace corvane {

struct AppContext;

// The viewer's side: the screen requests this core sent, each for a
// minute, and the host of the latest one. The latest host stays until the
// next request; a stale entry only spares that one device's messages.
class OutgoingRequests {
 public:
  using TimePoint = RecentAccessRequests::TimePoint;

  // request_remote_screen sent `request_id` to `fingerprint`.
  void note(std::string_view fingerprint, std::string_view request_id, TimePoint now);
  // The host of the latest request (normalised).
  std::optional<std::string> latest_target() const;
  // The identifier of the latest request, as this core made it.
  std::optional<std::string> latest_request_id() const;
  // True, once, when this core sent `request_id` to `fingerprint` within the
  // last minute: the viewer signs a host's challenge only for a request it
  // made itself, so nobody can have it consent to a session it never asked
  // for.
  bool take(std::string_view fingerprint, std::string_view request_id, TimePoint now);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> latest_;             // guarded by mutex_
  std::optional<std::string> latest_request_id_;  // guarded by mutex_
  RecentAccessRequests sent_;
};

// Whether `event` is a relayed message from a device that is neither the
// host's current peer nor the target of this core's own request. Every
// other event, and every event whose sender cannot be told, is not.
// Takes the host request lock briefly.
bool is_stray_relay(AppContext& app, std::string_view event, std::string_view payload_json);

}  // namespace corvane
