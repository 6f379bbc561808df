#include "lib/core_app.h"

#include "lib/command_table.h"

namespace corvane {

CoreApp::CoreApp(Platform platform, MainWindow& window)
    : CoreApp(std::move(platform), window, core_command_table()) {}

CoreApp::CoreApp(Platform platform, MainWindow& window, CommandTable table)
    : platform_(std::move(platform)),
      identity_(*platform_.credentials, *platform_.random, *platform_.device_name),
      input_(*platform_.clock, *platform_.displays),
      // Whenever a session ends, whatever remote input still holds down is
      // let go, and the clipboard is no longer shared with its viewer; the
      // manager calls this under its lock.
      requests_(*platform_.clock, *platform_.random,
                [this] {
                  input_.release_held();
                  clipboard_.end_host_sharing();
                }),
      signaling_(*platform_.clock, *platform_.random),
      runtime_(2),
      context_{platform_, identity_, requests_,           input_,     signaling_, events_,
               window,    runtime_,  &outgoing_requests_, &clipboard_},
      clipboard_(platform_.clipboard.get(), events_,
                 [this](const SharingSession& session) {
                   return clipboard_session_current(context_, session);
                 }),
      dispatcher_(context_, std::move(table)),
      commands_(dispatcher_) {}

CoreApp::~CoreApp() = default;

void CoreApp::release_held_input() {
  auto released = requests_.with_current_grant([this](const auto&) { input_.release_held(); });
  // A lock left unusable by a failed command is never taken again, so no
  // command can be using the tracker: letting go without it is safe, and
  // leaving keys pressed is not.
  if (!released) input_.release_held();
}

}  // namespace corvane
