// corvane: the app (bridge server + app window), or one of its other front
// doors: --headless (JSON lines on stdin/stdout), --browser (the bridge
// without a window, for development), --self-check (start as a user would
// and confirm that the page, the bridge and screen capture work).
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/core_app.h"
#include "lib/focus_guard.h"
#include "shell/bridge_server.h"
#include "shell/browser_window.h"
#include "shell/headless.h"
#include "shell/self_check_report.h"
#include "shell/single_instance.h"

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
  void set(BrowserWindow* browser) {
    std::lock_guard hold(mutex_);
    browser_ = browser;
  }
  void bring_to_front() {
    std::lock_guard hold(mutex_);
    if (browser_) browser_->bring_to_front();
  }

 private:
  std::mutex mutex_;
  BrowserWindow* browser_ = nullptr;
};

class NoWindow final : public MainWindow {
 public:
  std::optional<WindowId> find() override { return std::nullopt; }
};

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM are blocked in every thread (main blocks them before
// any thread starts) and taken here by a thread of their own, which runs
// `on_signal` once.
void handle_termination(std::function<void()> on_signal) {
  std::thread([set = termination_signals(), on_signal = std::move(on_signal)] {
    int signal = 0;
    sigwait(&set, &signal);
    on_signal();
  }).detach();
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Resident memory of every process in the browser's process group.
long browser_resident_kib(pid_t group) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (getpgid(pid) == group) total += resident_kib(pid);
  }
  return total;
}

// Set when the user asked the app to end (SIGINT, SIGTERM), so that a
// browser ending without a window is then no failure.
std::atomic<bool> g_asked_to_end{false};

int run_app() {
  LaunchedWindow window;
  auto instance = SingleInstance::Claim(instance_dir(), [&window] { window.bring_to_front(); });
  if (!instance) fatal("the application could not be run: " + instance.error());
  if (instance->first == SingleInstance::Outcome::kHandedOver) return 0;

  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  auto server = BridgeServer::Start(app, {});
  if (!server) fatal("the application could not be run: " + server.error());
  auto browser = BrowserWindow::Launch((*server)->page_url());
  if (!browser) fatal("the application could not be run: " + browser.error());
  window.set(browser->get());
  handle_termination([b = browser->get()] {
    g_asked_to_end = true;
    b->terminate();
  });
  (*browser)->wait();  // closing the window ends the app
  window.set(nullptr);
  if (!(*browser)->window_seen() && !g_asked_to_end) {
    fatal("the application could not be run: " + (*browser)->failure_reason());
  }
  return 0;  // held input is released as the core goes
}

int run_browser_mode() {
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  auto server = BridgeServer::Start(app, {});
  if (!server) fatal("the application could not be run: " + server.error());
  std::printf("%s\n", (*server)->page_url().c_str());
  std::fflush(stdout);
  std::mutex mutex;
  std::condition_variable stop;
  bool stopping = false;
  handle_termination([&] {
    std::lock_guard hold(mutex);
    stopping = true;
    stop.notify_all();
  });
  std::unique_lock hold(mutex);
  stop.wait(hold, [&] { return stopping; });
  return 0;
}

int run_headless_mode() {
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  FocusGuard focus_guard(app.context());
  handle_termination([&app] {
    app.release_held_input();
    std::_Exit(0);
  });
  run_headless(app, std::cin, std::cout);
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
    first_answer_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  });

  auto server = BridgeServer::Start(app, std::move(options));
  if (!server) fatal("self-check failed: " + server.error());
  auto browser = BrowserWindow::Launch((*server)->page_url("selfcheck=1"));
  if (!browser) fatal("self-check failed: " + browser.error());
  window.set(browser->get());
  handle_termination([b = browser->get()] { b->terminate(); });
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

  const long core_kib = resident_kib(getpid());
  const long browser_kib = browser_resident_kib((*browser)->pid());
  const bool window_found = window.find().has_value();
  window.set(nullptr);
  (*browser)->terminate();
  browser_watch.join();
  app.events().remove_listener(timing);

  if (!result) {
    std::fprintf(stderr, "self-check failed: the page sent no report within %lld s "
                         "(or the browser ended)\n",
                 static_cast<long long>(kSelfCheckTimeout.count()));
    return 1;
  }
  const auto failed = print_page_report(*result, window_found, "on the X display");
  if (answered) std::printf("self-check: first bridge answer after %.0f ms\n", *answered);
  std::printf("self-check: resident memory: core %ld KiB, browser processes %ld KiB\n", core_kib,
              browser_kib);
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
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // TLS for the signaling connection: initialise OpenSSL once, up front.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    fatal("could not install the TLS crypto provider");
  }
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
