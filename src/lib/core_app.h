// CoreApp: the core as one object — platform services, the three managed
// objects (created empty, in this order: identity, host requests,
// signaling), events, the async runtime, the dispatcher and the command
// thread. Front doors build one and talk to it.
#pragma once

#include "common/async_runtime.h"
#include "lib/app_context.h"
#include "lib/clipboard_sharing.h"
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
  ~CoreApp();  // finishes the queued commands, then releases held input
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  CommandThread& commands() { return commands_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  EventHub& events() { return events_; }
  AsyncRuntime& runtime() { return runtime_; }
  AppContext& context() { return context_; }

  // Lets go of every key and mouse button remote input still holds down.
  // Every way out of the process that can run code calls this (the
  // destructor too), so nothing stays pressed on the desktop after the core
  // is gone.
  void release_held_input();

 private:
  // Declaration order is construction order; the runtime stops before the
  // objects its tasks use are destroyed.
  Platform platform_;
  EventHub events_;
  DeviceIdentityStore identity_;
  RemoteInputTracker input_;
  HostRequestManager requests_;
  SignalingClient signaling_;
  OutgoingRequests outgoing_requests_;
  AsyncRuntime runtime_;
  AppContext context_;
  // After the context, which its session check reads; its reader thread is
  // joined before anything it uses goes.
  ClipboardSharing clipboard_;
  Dispatcher dispatcher_;
  // Destroyed right after the command thread, once the last queued command
  // has run: nothing can press a key after it has let go.
  struct ReleaseAtEnd {
    CoreApp* app;
    ~ReleaseAtEnd() { app->release_held_input(); }
  } release_at_end_{this};
  CommandThread commands_;
};

}  // namespace corvane
