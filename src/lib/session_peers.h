// Who this core is in a screen session with, for the front doors that must
// drop something when their reader falls behind: a relayed message from
// the host's current viewer, or from the host this core asked for its
// screen, is never dropped; one from any other device may be.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct AppContext;

// The viewer's side: the host of this core's latest screen request, set by
// request_remote_screen. It stays until the next request; a stale entry
// only spares that one device's messages.
class OutgoingRequestTarget {
 public:
  void set(std::string_view fingerprint);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fingerprint_;  // normalised; guarded by mutex_
};

// Whether `event` is a relayed message from a device that is neither the
// host's current peer nor the target of this core's own request. Every
// other event, and every event whose sender cannot be told, is not.
// Takes the host request lock briefly.
bool is_stray_relay(AppContext& app, std::string_view event, std::string_view payload_json);

}  // namespace corvane
