// corvane: the app (bridge server + app window), or one of its other front
// doors: --headless (JSON lines on stdin/stdout), --browser (the bridge
// without a window, for development), --self-check (start as a user would
// and confirm that the page, the bridge and screen capture work). The
// system's own parts are in app_platform.h.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/core_app.h"
#include "lib/focus_guard.h"
#include "shell/app_platform.h"
#include "shell/bridge_server.h"
#include "shell/headless.h"
#include "shell/self_check_report.h"

namespace corvane {
namespace {

// The project version in the top CMakeLists.txt, the one place it is set.
constexpr const char* kVersion = CORVANE_VERSION;
constexpr auto kSelfCheckTimeout = std::chrono::seconds(90);

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "corvane: %s\n", message.c_str());
  std::exit(1);
}

// The window "main" once the browser has been launched; none before.
class LaunchedWindow final : public MainWindow {
 public:
  std::optional<WindowId> find() override {
    std::lock_guard hold(mutex_);
    return browser_ ? browser_->find() : std::nullopt;
  }
  void set(AppWindow* browser) {
    std::lock_guard hold(mutex_);
    browser_ = browser;
  }
  void bring_to_front() {
    std::lock_guard hold(mutex_);
    if (browser_) browser_->bring_to_front();
  }

 private:
  std::mutex mutex_;
  AppWindow* browser_ = nullptr;
};

class NoWindow final : public MainWindow {
 public:
  std::optional<WindowId> find() override { return std::nullopt; }
};

// Set when the user asked the app to end, so that a browser ending without
// a window is then no failure.
std::atomic<bool> g_asked_to_end{false};

int run_app() {
  app_platform::leave_own_console();
  LaunchedWindow window;
  auto instance = InstanceLock::Claim([&window] { window.bring_to_front(); });
  if (!instance) app_platform::app_failed(instance.error());
  if (instance->first == InstanceLock::Outcome::kHandedOver) return 0;

  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  auto server = BridgeServer::Start(app, {});
  if (!server) app_platform::app_failed(server.error());
  auto browser = AppWindow::Launch((*server)->page_url());
  if (!browser) app_platform::app_failed(browser.error());
  window.set(browser->get());
  app_platform::on_termination_request([b = browser->get()] {
    g_asked_to_end = true;
    b->terminate();
  });
  (*browser)->wait();  // closing the window ends the app
  app_platform::on_termination_request({});
  window.set(nullptr);
  if (!(*browser)->window_seen() && !g_asked_to_end) {
    app_platform::app_failed((*browser)->failure_reason());
  }
  return 0;  // held input is released as the core goes
}

int run_browser_mode() {
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  auto server = BridgeServer::Start(app, {});
  if (!server) app_platform::app_failed(server.error());
  std::printf("%s\n", (*server)->page_url().c_str());
  std::fflush(stdout);
  std::mutex mutex;
  std::condition_variable stop;
  bool stopping = false;
  app_platform::on_termination_request([&] {
    std::lock_guard hold(mutex);
    stopping = true;
    stop.notify_all();
  });
  std::unique_lock hold(mutex);
  stop.wait(hold, [&] { return stopping; });
  hold.unlock();
  app_platform::on_termination_request({});
  return 0;
}

int run_headless_mode() {
  app_platform::use_plain_line_ends();
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  app_platform::on_termination_request([&app] {
    app.release_held_input();
    std::_Exit(0);
  });
  run_headless(app, std::cin, std::cout);
  app_platform::on_termination_request({});
  return 0;  // held input is released as the core goes
}

int run_self_check() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> report;

  LaunchedWindow window;
  CoreApp app(Platform::Create(), window);
  BridgeOptions options;
  options.on_self_check = [&](std::string json) {
    std::lock_guard hold(mutex);
    if (!report) report = std::move(json);
    reported.notify_all();
  };
  std::optional<double> first_answer_ms;
  auto timing = app.events().add_listener([&](std::string_view event, std::string_view) {
    if (event != "self-check") return;
    std::lock_guard hold(mutex);
    first_answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  });

  auto server = BridgeServer::Start(app, std::move(options));
  if (!server) fatal("self-check failed: " + server.error());
  if (auto failed = app_platform::self_check_before_window(**server)) {
    std::fprintf(stderr, "self-check failed: %s\n", failed->c_str());
    return 1;
  }
  auto browser = AppWindow::Launch((*server)->page_url("selfcheck=1"));
  if (!browser) fatal("self-check failed: " + browser.error());
  window.set(browser->get());
  app_platform::on_termination_request([b = browser->get()] { b->terminate(); });
  std::thread browser_watch([b = browser->get(), &mutex, &reported] {
    b->wait();
    std::lock_guard hold(mutex);
    reported.notify_all();
  });

  std::unique_lock hold(mutex);
  reported.wait_for(hold, kSelfCheckTimeout, [&] { return report.has_value(); });
  const std::optional<std::string> result = report;
  const auto answered = first_answer_ms;
  hold.unlock();

  const auto memory = app_platform::resident_memory_line(**browser);
  const bool window_found = window.find().has_value();
  window.set(nullptr);
  (*browser)->terminate();
  browser_watch.join();
  app_platform::on_termination_request({});
  app.events().remove_listener(timing);

  if (!result) {
    std::fprintf(stderr,
                 "self-check failed: the page sent no report within %lld s "
                 "(or the browser ended)\n",
                 static_cast<long long>(kSelfCheckTimeout.count()));
    return 1;
  }
  const auto failed = print_page_report(*result, window_found, app_platform::kWindowPlace);
  if (answered) std::printf("self-check: first bridge answer after %.0f ms\n", *answered);
  if (memory) std::printf("self-check: %s\n", memory->c_str());
  if (failed) {
    std::fprintf(stderr, "self-check failed: %s\n", failed->c_str());
    return 1;
  }
  std::printf("self-check passed\n");
  return 0;
}

void usage() {
  std::printf(
      "usage: corvane [--headless | --browser | --self-check | --version]\n"
      "  (no option)   open the Corvane window\n"
      "  --headless    serve commands as JSON lines on standard input/output\n"
      "  --browser     run the page's server without a window and print its address\n"
      "  --self-check  start the app and verify page, bridge, events and screen capture\n");
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  app_platform::prepare_process();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc > 2) {
    usage();
    return 2;
  }
  if (mode.empty()) return run_app();
  if (mode == "--headless") return run_headless_mode();
  if (mode == "--browser") return run_browser_mode();
  if (mode == "--self-check") return run_self_check();
  if (mode == "--version") {
    std::printf("Corvane %s\n", kVersion);
    return 0;
  }
  usage();
  return mode == "--help" || mode == "-h" ? 0 : 2;
}
