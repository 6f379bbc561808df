#include "shell/linux/app_window.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/linux/x11_connection.h"
#include "shell/linux/private_dir.h"

extern char** environ;

namespace corvane {
namespace {

constexpr int kInitialWidth = 1180;
constexpr int kInitialHeight = 780;
// The smallest window the page is laid out for, in logical pixels.
constexpr int kMinimumWidth = 360;
constexpr int kMinimumHeight = 600;
// The resolution at which a logical pixel is one device pixel.
constexpr double kBaseDpi = 96.0;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
constexpr std::string_view kAppWindowRole = "pop-up";
constexpr std::string_view kBrowserWindowRole = "browser";

// What the browser made a window for. Its app window has the role
// "pop-up", a plain browser window (Ctrl+N in our profile) "browser"; the
// hidden client leader has none.
std::optional<std::string> window_role(x11::Connection& x, Window w) {
  return x.string_property(w, x.atom("WM_WINDOW_ROLE"));
}

std::vector<Window> windows_of(x11::Connection& x, pid_t pid, std::string_view role) {
  std::vector<Window> found;
  for (Window w : x.client_windows()) {
    if (x.cardinal_property(w, "_NET_WM_PID") != static_cast<unsigned long>(pid)) continue;
    if (window_role(x, w) != role || !x.shown_or_minimised(w)) continue;
    found.push_back(w);
  }
  return found;
}

// The app window of the browser process `pid`: never the hidden leader,
// nor a plain browser window the user opened in our profile.
std::optional<Window> find_app_window(x11::Connection& x, pid_t pid) {
  auto found = windows_of(x, pid, kAppWindowRole);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Asks the window manager to close `w`, as its close button would.
void close_window(x11::Connection& x, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = x.atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), w, False, NoEventMask, &event);
}

void keep_minimum_size(x11::Connection& x, Window w) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  XGetWMNormalHints(x.display(), w, hints, &supplied);
  const auto [width, height] = minimum_size_in_pixels(x.desktop_dpi());
  if ((hints->flags & PMinSize) == 0 || hints->min_width < width || hints->min_height < height) {
    hints->flags |= PMinSize;
    hints->min_width = std::max(hints->min_width, width);
    hints->min_height = std::max(hints->min_height, height);
    XSetWMNormalHints(x.display(), w, hints);
  }
  XFree(hints);
}

// The urgency hint stays until its owner clears it; clear it once the user
// has activated the window, as the demands-attention state is cleared by
// the window manager.
void clear_urgency_when_active(x11::Connection& x, Window w) {
  auto active = x.window_property(x.root(), "_NET_ACTIVE_WINDOW");
  if (!active || *active != w) return;
  XWMHints* hints = XGetWMHints(x.display(), w);
  if (hints == nullptr) return;
  if (hints->flags & XUrgencyHint) {
    hints->flags &= ~XUrgencyHint;
    XSetWMHints(x.display(), w, hints);
  }
  XFree(hints);
}

}  // namespace

namespace {

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<std::string> find_browser() {
  if (const char* chosen = std::getenv("CORVANE_BROWSER"); chosen && *chosen) {
    if (executable(chosen)) return std::string(chosen);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  std::vector<std::string> dir_list;
  while (std::getline(dirs, dir, ':')) dir_list.push_back(dir.empty() ? "." : dir);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const auto& d : dir_list) {
      const std::string candidate = d + "/" + name;
      if (executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::filesystem::path user_data_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return std::filesystem::path(data) / "corvane";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".local" / "share" / "corvane";
}

std::vector<std::string> browser_arguments(const std::string& browser, const std::string& url,
                                           const std::filesystem::path& profile_dir,
                                           const std::string& extra_flags) {
  std::vector<std::string> args = {
      browser,
      "--app=" + url,
      "--user-data-dir=" + profile_dir.string(),
      "--window-size=" + std::to_string(kInitialWidth) + "," + std::to_string(kInitialHeight),
      "--class=Corvane",
      "--no-first-run",
      "--no-default-browser-check",
  };
  for (auto& flag : split_flags(extra_flags)) args.push_back(std::move(flag));
  return args;
}

std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::Launch(const std::string& url) {
  auto browser = find_browser();
  if (!browser) {
    return std::unexpected(
        "no Chromium browser found (install the chromium package or set CORVANE_BROWSER)");
  }
  // The profile holds the page's storage (the bridge secret a reload
  // uses) and the browser's cookies and cache: no other user may read it.
  const auto profile = user_data_dir() / "browser-profile";
  for (const auto& dir : {user_data_dir(), profile}) {
    if (auto made = make_private_dir(dir, OpenToOthers::kNarrow); !made) {
      return std::unexpected(made.error());
    }
  }

  const char* extra = std::getenv("CORVANE_CHROMIUM_FLAGS");
  auto args = browser_arguments(*browser, url, profile, extra ? extra : "");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The browser's own diagnostics go to a log beside its profile rather
  // than into the user's terminal.
  const auto log = (user_data_dir() / "browser.log").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);

  // Its own process group, so that ending the app ends every browser process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) return std::unexpected("cannot start " + *browser + ": " + std::strerror(error));
  return std::unique_ptr<AppWindow>(new AppWindow(pid, log));
}

std::pair<int, int> minimum_size_in_pixels(std::optional<double> dpi) {
  const double scale = dpi && *dpi > kBaseDpi ? *dpi / kBaseDpi : 1.0;
  return {static_cast<int>(std::ceil(kMinimumWidth * scale)),
          static_cast<int>(std::ceil(kMinimumHeight * scale))};
}

std::string browser_failure_reason(std::string_view log) {
  // Chromium's diagnostics: "[pid:tid:date:ERROR:file.cc(12)] text".
  std::string last;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    const bool severe = line.find(":ERROR:") != std::string_view::npos ||
                        line.find(":FATAL:") != std::string_view::npos;
    if (line.front() == '[') {
      if (const auto close = line.find("] "); close != std::string_view::npos) {
        line.remove_prefix(close + 2);
      }
    }
    if (severe) return std::string(line);
    last = line;
  }
  return last;
}

AppWindow::AppWindow(pid_t pid, std::filesystem::path log)
    : pid_(pid), log_(std::move(log)), watcher_([this] { watch(); }) {}

AppWindow::~AppWindow() {
  terminate();
  wait();
  if (watcher_.joinable()) watcher_.join();
}

std::optional<WindowId> AppWindow::find() {
  {
    std::lock_guard hold(mutex_);
    if (window_) return window_;
  }
  if (ended_) return std::nullopt;
  x11::Connection x;
  if (!x.ok()) return std::nullopt;
  auto window = find_app_window(x, pid_);
  if (!window) return std::nullopt;
  std::lock_guard hold(mutex_);
  window_ = *window;
  window_seen_ = true;
  return window_;
}

bool AppWindow::window_seen() {
  std::lock_guard hold(mutex_);
  return window_seen_;
}

std::string AppWindow::failure_reason() {
  std::ifstream in(log_);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string reason = browser_failure_reason(log);
  std::string status;
  if (WIFEXITED(exit_status_)) {
    status = "exit status " + std::to_string(WEXITSTATUS(exit_status_));
  } else if (WIFSIGNALED(exit_status_)) {
    status = "signal " + std::to_string(WTERMSIG(exit_status_));
  }
  return "the browser ended before its window opened (" + status + ")" +
         (reason.empty() ? "" : ": " + reason);
}

void AppWindow::bring_to_front() {
  auto window = find();
  if (!window) return;
  x11::Connection x;
  if (!x.ok()) return;
  const auto w = static_cast<Window>(*window);
  if (!x.window_property(x.root(), "_NET_SUPPORTING_WM_CHECK")) {
    // No window manager: map and focus it ourselves.
    XMapRaised(x.display(), w);
    XSetInputFocus(x.display(), w, RevertToParent, CurrentTime);
    x.sync_and_take_error();
    return;
  }
  // The window manager restores a minimised window as it activates it; the
  // browser then sees the change as its own.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  // Source "pager": the user's own request (a launch), which window
  // managers honour without their focus-stealing checks.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  x.sync_and_take_error();
}

namespace {

// False only when the X server says the window is gone (not when the
// server cannot be reached: that is no sign of the user closing it).
bool window_exists(WindowId window) {
  x11::Connection x;
  if (!x.ok()) return true;
  XWindowAttributes attributes{};
  const bool exists =
      XGetWindowAttributes(x.display(), static_cast<Window>(window), &attributes) != 0;
  x.sync_and_take_error();
  return exists;
}

}  // namespace

void AppWindow::watch() {
  std::optional<WindowId> seen;  // the app window last found
  while (!ended_) {
    std::this_thread::sleep_for(kWatchInterval);
    if (ended_) break;
    auto window = find();
    if (!window) {
      // Closed between two looks, so no longer found at all: the app ends
      // with it as below (the browser may keep running without windows).
      if (seen && !window_exists(*seen)) {
        terminate();
        return;
      }
      continue;
    }
    seen = window;
    x11::Connection x;
    if (!x.ok()) continue;
    const auto w = static_cast<Window>(*window);
    keep_minimum_size(x, w);
    clear_urgency_when_active(x, w);
    // The profile is ours alone: any plain browser window in it was opened
    // from the app window (Ctrl+N) and is closed straight away.
    for (Window other : windows_of(x, pid_, kBrowserWindowRole)) close_window(x, other);
    if (x.sync_and_take_error()) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x.display(), w, &attributes) != 0) continue;
      // The app window is gone: the user closed it. The app ends with it,
      // whatever other windows the browser still has open.
      terminate();
      return;
    }
  }
}

void AppWindow::wait() {
  std::lock_guard hold(wait_mutex_);
  if (ended_) return;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = status;
  ended_ = true;
}

void AppWindow::terminate() {
  // The whole group: renderers may outlive the browser process itself.
  if (!ended_) kill(-pid_, SIGTERM);
}

}  // namespace corvane
