// corvane.exe: the app (bridge server + app window in the user's Edge or
// Chrome), or one of its other front doors: --headless (JSON lines on
// standard input/output), --self-check (start as a user would and confirm
// what can be confirmed: the bridge, and with a browser the page, events
// and screen capture).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/core_app.h"
#include "lib/focus_guard.h"
#include "shell/bridge_server.h"
#include "shell/headless.h"
#include "shell/self_check_report.h"
#include "shell/windows/app_window.h"
#include "shell/windows/instance_lock.h"
#include "shell/windows/page_probe.h"

namespace corvane {
namespace {

constexpr const char* kVersion = "0.1.0";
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

// Ctrl+C, Ctrl+Break, closing the console, logging off: end the browser,
// which ends the app the way closing its window does.
std::mutex g_console_mutex;
AppWindow* g_console_browser = nullptr;

// Set when the user asked the app to end, so that a browser ending
// without a window is then no failure.
std::atomic<bool> g_asked_to_end{false};

BOOL WINAPI on_console_event(DWORD) {
  std::lock_guard hold(g_console_mutex);
  if (g_console_browser == nullptr) return FALSE;  // the default: the process ends
  g_asked_to_end = true;
  g_console_browser->terminate();
  return TRUE;
}

void end_browser_on_console_events(AppWindow* browser) {
  std::lock_guard hold(g_console_mutex);
  g_console_browser = browser;
}

// Started from Explorer or a shortcut, the app got a console of its own
// (it is a console program, for its other modes): let it go, so the user
// sees only the app window. A console shared with a shell stays.
void leave_own_console() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

// The app's failures: on the console when there is one, else in a message
// box, since the user started the app from the desktop.
[[noreturn]] void app_failed(const std::string& reason) {
  const std::string text = "the application could not be run: " + reason;
  if (GetConsoleWindow() != nullptr) fatal(text);
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  MessageBoxW(nullptr, wide.c_str(), L"Corvane", MB_OK | MB_ICONERROR);
  std::exit(1);
}

int run_app() {
  leave_own_console();
  LaunchedWindow window;
  auto instance = InstanceLock::Claim(L"Corvane", [&window] { window.bring_to_front(); });
  if (!instance) app_failed(instance.error());
  if (instance->first == InstanceLock::Outcome::kHandedOver) return 0;

  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  auto server = BridgeServer::Start(app, {});
  if (!server) app_failed(server.error());
  auto browser = AppWindow::Launch((*server)->page_url());
  if (!browser) app_failed(browser.error());
  window.set(browser->get());
  end_browser_on_console_events(browser->get());
  (*browser)->wait();  // closing the window ends the app
  end_browser_on_console_events(nullptr);
  window.set(nullptr);
  if (!(*browser)->window_seen() && !g_asked_to_end) {
    app_failed("the browser ended without showing the Corvane window");
  }
  return 0;  // held input is released as the core goes
}

int run_headless_mode() {
  // One message per line, ended by "\n" exactly as on other systems: no
  // "\r" added on output, none expected on input.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  run_headless(app, std::cin, std::cout);
  return 0;  // held input is released as the core goes
}

// What needs no browser: the bridge serves the page, and lets a
// connection of this user through to the bridge. Prints a line for each
// and returns whether both passed.
bool check_bridge(const BridgeServer& server) {
  const struct {
    const char* step;
    std::string request;
    int wanted;
  } steps[] = {
      {"bridge server served the page", page_request(server.port()), 200},
      {"bridge accepted a connection of this user", bridge_upgrade_request(server.port()), 101},
  };
  bool passed = true;
  for (const auto& step : steps) {
    auto status = loopback_http_status(server.port(), step.request);
    const bool ok = status && *status == step.wanted;
    std::printf("self-check: %s: %s\n", step.step, ok ? "yes" : "no");
    if (!status) std::fprintf(stderr, "self-check: %s\n", status.error().c_str());
    if (status && !ok) std::fprintf(stderr, "self-check: answered with status %d\n", *status);
    passed = passed && ok;
  }
  return passed;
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
  const bool bridge_ok = check_bridge(**server);
  if (!find_windows_browser()) {
    std::fprintf(stderr,
                 "self-check failed: the page, its events and screen capture need Microsoft "
                 "Edge or Google Chrome, and neither was found (install one, or set "
                 "CORVANE_BROWSER)\n");
    return 1;
  }
  if (!bridge_ok) {
    std::fprintf(stderr, "self-check failed: the bridge server is not reachable as the page "
                         "reaches it\n");
    return 1;
  }
  auto browser = AppWindow::Launch((*server)->page_url("selfcheck=1"));
  if (!browser) fatal("self-check failed: " + browser.error());
  window.set(browser->get());
  end_browser_on_console_events(browser->get());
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

  const bool window_found = window.find().has_value();
  window.set(nullptr);
  end_browser_on_console_events(nullptr);
  (*browser)->terminate();
  browser_watch.join();
  app.events().remove_listener(timing);

  if (!result) {
    std::fprintf(stderr, "self-check failed: the page sent no report within %lld s "
                         "(or the browser ended)\n",
                 static_cast<long long>(kSelfCheckTimeout.count()));
    return 1;
  }
  const auto failed = print_page_report(*result, window_found, "on the desktop");
  if (answered) std::printf("self-check: first bridge answer after %.0f ms\n", *answered);
  if (failed) {
    std::fprintf(stderr, "self-check failed: %s\n", failed->c_str());
    return 1;
  }
  std::printf("self-check passed\n");
  return 0;
}

void usage() {
  std::printf(
      "usage: corvane [--headless | --self-check | --version]\n"
      "  (no option)   open the Corvane window (in Microsoft Edge or Google Chrome)\n"
      "  --headless    serve commands as JSON lines on standard input/output\n"
      "  --self-check  start the app and verify the bridge, and with a browser the page,\n"
      "                events and screen capture\n");
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc > 2) {
    usage();
    return 2;
  }
  if (mode.empty()) return run_app();
  if (mode == "--headless") return run_headless_mode();
  if (mode == "--self-check") return run_self_check();
  if (mode == "--version") {
    std::printf("Corvane %s\n", kVersion);
    return 0;
  }
  usage();
  return mode == "--help" || mode == "-h" ? 0 : 2;
}
