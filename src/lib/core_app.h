// CoreApp: the core as one object — platform services, the three managed
// objects (created empty, in this order: identity, host requests,
// signaling), events, the async runtime, the dispatcher and the command
// thread. Front doors build one and talk to it.
#pragma once

#include "common/async_runtime.h"
#include "lib/app_context.h"
#include "lib/command_thread.h"
#include "lib/dispatcher.h"
#include "common/event_sink.h"

namespace corvane {

class CommandTable;

class CoreApp {
 public:
  // `window` finds the window "main" and outlives the app.
  CoreApp(Platform platform, MainWindow& window);
  CoreApp(Platform platform, MainWindow& window, CommandTable table);
  ~CoreApp();
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  CommandThread& commands() { return commands_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  EventHub& events() { return events_; }
  AsyncRuntime& runtime() { return runtime_; }
  AppContext& context() { return context_; }

 private:
  // Declaration order is construction order; the runtime stops before the
  // objects its tasks use are destroyed.
  Platform platform_;
  EventHub events_;
  DeviceIdentityStore identity_;
  RemoteInputTracker input_;
  HostRequestManager requests_;
  SignalingClient signaling_;
  OutgoingRequestTarget outgoing_request_;
  AsyncRuntime runtime_;
  AppContext context_;
  Dispatcher dispatcher_;
  CommandThread commands_;
};

}  // namespace corvane
