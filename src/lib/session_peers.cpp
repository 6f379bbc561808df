#include "lib/session_peers.h"

#include "device_identity/identity.h"
#include "lib/app_context.h"
#include "protocol/protocol.h"
#include "signaling_client/session_frames.h"

namespace corvane {

void OutgoingRequests::note(std::string_view fingerprint, std::string_view request_id,
                            TimePoint now) {
  sent_.note(fingerprint, request_id, now);
  std::lock_guard hold(mutex_);
  latest_ = normalize_fingerprint(fingerprint);
  latest_request_id_ = std::string(request_id);
}

std::optional<std::string> OutgoingRequests::latest_target() const {
  std::lock_guard hold(mutex_);
  return latest_;
}

std::optional<std::string> OutgoingRequests::latest_request_id() const {
  std::lock_guard hold(mutex_);
  return latest_request_id_;
}

bool OutgoingRequests::take(std::string_view fingerprint, std::string_view request_id,
                            TimePoint now) {
  return sent_.take(fingerprint, request_id, now);
}

bool is_stray_relay(AppContext& app, std::string_view event, std::string_view payload_json) {
  if (event != kSignalingMessageEvent) return false;
  auto sender = relay_sender(payload_json);
  if (!sender) return false;
  const std::string from = normalize_fingerprint(*sender);
  if (auto host_peer = app.requests.current_peer(); !host_peer || *host_peer == from) {
    // An unavailable host state cannot say who the viewer is: keep.
    return false;
  }
  if (app.outgoing_requests != nullptr && app.outgoing_requests->latest_target() == from) {
    return false;
  }
  return true;
}

}  // namespace corvane
