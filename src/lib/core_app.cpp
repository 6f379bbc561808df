#include "lib/core_app.h"

#include "lib/command_table.h"

namespace corvane {

CoreApp::CoreApp(Platform platform, MainWindow& window)
    : CoreApp(std::move(platform), window, core_command_table()) {}

CoreApp::CoreApp(Platform platform, MainWindow& window, CommandTable table)
    : platform_(std::move(platform)),
      identity_(*platform_.credentials, *platform_.random, *platform_.device_name),
      requests_(*platform_.clock, *platform_.random),
      signaling_(*platform_.clock, *platform_.random),
      runtime_(2),
      context_{platform_, identity_, requests_, signaling_, events_, window, runtime_},
      dispatcher_(context_, std::move(table)),
      commands_(dispatcher_) {}

CoreApp::~CoreApp() = default;

}  // namespace corvane
