// What a command may be handed besides its JSON arguments: the three
// managed objects, the platform services, the event sink, the window
// "main" and the async runtime.
#pragma once

#include <optional>

#include "common/async_runtime.h"
#include "device_identity/device_identity_store.h"
#include "host_requests/host_request_manager.h"
#include "common/event_sink.h"
#include "lib/session_peers.h"
#include "platform/platform.h"
#include "remote_input/remote_input_tracker.h"
#include "signaling_client/signaling_client.h"

namespace corvane {

class ClipboardSharing;

// Finds the application window "main"; none without a window (headless).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::optional<WindowId> find() = 0;
};

struct AppContext {
  Platform& platform;
  DeviceIdentityStore& identity;
  HostRequestManager& requests;
  // Used only under the host request lock (with_active_session and the
  // manager's release hook), which keeps injected events in command order.
  RemoteInputTracker& input;
  SignalingClient& signaling;
  EventSink& events;
  MainWindow& window;
  AsyncRuntime& runtime;
  // The screen requests this core sent; none in contexts that never ask
  // (some tests), where no challenge is signed either.
  OutgoingRequests* outgoing_requests = nullptr;
  // What is shared of the clipboard with the other computer; the clipboard
  // commands are refused in contexts without it.
  ClipboardSharing* clipboard = nullptr;
};

}  // namespace corvane
