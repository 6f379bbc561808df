// A CoreApp on fake platform services, with a helper that runs a command
// and waits for its answer.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "lib/command_table.h"
#include "lib/core_app.h"
#include "platform/fakes.h"

namespace corvane::testing {

class FakeMainWindow final : public MainWindow {
 public:
  std::optional<WindowId> find() override { return window; }
  std::optional<WindowId> window;
};

struct TestApp {
  explicit TestApp(std::optional<CommandTable> table = std::nullopt)
      : fakes(),
        app(std::move(fakes.platform), window, table ? std::move(*table) : core_command_table()) {}

  // Runs `name` through the command thread and waits for the answer.
  CommandOutcome call(const std::string& name, const std::string& args_json = "{}") {
    auto done = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = done->get_future();
    app.commands().submit(name, args_json, [done](CommandOutcome o) { done->set_value(o); });
    return answer.get();
  }

  // A successful call's value; an error's text when `name` failed.
  Json value(const std::string& name, const std::string& args_json = "{}") {
    return Json::parse(call(name, args_json).json);
  }

  // This core is taken to have asked `host` for its screen with
  // `request_id`, as request_remote_screen does, so that it signs the
  // host's challenge for that request.
  void asked(const std::string& host, const std::string& request_id) {
    app.context().outgoing_requests->note(host, request_id, fakes.clock.monotonic_now());
  }

  FakePlatform fakes;
  FakeMainWindow window;
  CoreApp app;
};

}  // namespace corvane::testing
