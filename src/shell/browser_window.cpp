#include "shell/browser_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/linux/x11_connection.h"

extern char** environ;

namespace corvane {
namespace {

constexpr int kInitialWidth = 1180;
constexpr int kInitialHeight = 780;
constexpr int kMinimumWidth = 360;
constexpr int kMinimumHeight = 600;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

std::optional<unsigned long> cardinal_property(x11::Connection& x, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(x.display(), w, x.atom(name), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

// Top-level client windows: the window manager's list when there is one,
// otherwise the children of the root and their children.
std::vector<Window> client_windows(x11::Connection& x) {
  std::vector<Window> result;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.display(), x.root(), x.atom("_NET_CLIENT_LIST"), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32) {
    auto* windows = reinterpret_cast<Window*>(data);
    result.assign(windows, windows + count);
  }
  if (data != nullptr) XFree(data);
  if (!result.empty()) return result;

  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(x.display(), x.root(), &root_return, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      result.push_back(children[i]);
      Window* grandchildren = nullptr;
      unsigned int m = 0;
      if (XQueryTree(x.display(), children[i], &root_return, &parent, &grandchildren, &m) != 0) {
        result.insert(result.end(), grandchildren, grandchildren + m);
        if (grandchildren != nullptr) XFree(grandchildren);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return result;
}

std::optional<Window> find_window_of(x11::Connection& x, pid_t pid) {
  std::optional<Window> fallback;
  for (Window w : client_windows(x)) {
    if (cardinal_property(x, w, "_NET_WM_PID") != static_cast<unsigned long>(pid)) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x.display(), w, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return w;
    }
    if (!fallback) fallback = w;
  }
  return fallback;
}

void keep_minimum_size(x11::Connection& x, Window w) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  XGetWMNormalHints(x.display(), w, hints, &supplied);
  if ((hints->flags & PMinSize) == 0 || hints->min_width < kMinimumWidth ||
      hints->min_height < kMinimumHeight) {
    hints->flags |= PMinSize;
    hints->min_width = std::max(hints->min_width, kMinimumWidth);
    hints->min_height = std::max(hints->min_height, kMinimumHeight);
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

std::vector<std::string> split_flags(std::string_view text) {
  // White space separates flags; single or double quotes keep it inside
  // one ("--auto-select-desktop-capture-source=Entire screen").
  std::vector<std::string> flags;
  std::string current;
  bool in_flag = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_flag = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_flag) flags.push_back(std::move(current));
      current.clear();
      in_flag = false;
    } else {
      current += c;
      in_flag = true;
    }
  }
  if (in_flag) flags.push_back(std::move(current));
  return flags;
}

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

std::expected<std::unique_ptr<BrowserWindow>, std::string> BrowserWindow::Launch(
    const std::string& url) {
  auto browser = find_browser();
  if (!browser) {
    return std::unexpected(
        "no Chromium browser found (install the chromium package or set CORVANE_BROWSER)");
  }
  const auto profile = user_data_dir() / "browser-profile";
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) return std::unexpected("cannot create " + profile.string() + ": " + ec.message());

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
  return std::unique_ptr<BrowserWindow>(new BrowserWindow(pid));
}

BrowserWindow::BrowserWindow(pid_t pid) : pid_(pid), watcher_([this] { watch(); }) {}

BrowserWindow::~BrowserWindow() {
  terminate();
  wait();
  if (watcher_.joinable()) watcher_.join();
}

std::optional<WindowId> BrowserWindow::find() {
  {
    std::lock_guard hold(mutex_);
    if (window_) return window_;
  }
  if (ended_) return std::nullopt;
  x11::Connection x;
  if (!x.ok()) return std::nullopt;
  auto window = find_window_of(x, pid_);
  if (!window) return std::nullopt;
  std::lock_guard hold(mutex_);
  window_ = *window;
  return window_;
}

void BrowserWindow::watch() {
  while (!ended_) {
    std::this_thread::sleep_for(kWatchInterval);
    if (ended_) break;
    auto window = find();
    if (!window) continue;
    x11::Connection x;
    if (!x.ok()) continue;
    keep_minimum_size(x, static_cast<Window>(*window));
    clear_urgency_when_active(x, static_cast<Window>(*window));
    if (x.sync_and_take_error()) {
      // The window is gone (the browser may have replaced it): look again.
      std::lock_guard hold(mutex_);
      window_.reset();
    }
  }
}

void BrowserWindow::wait() {
  if (ended_) return;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
}

void BrowserWindow::terminate() {
  // The whole group: renderers may outlive the browser process itself.
  kill(-pid_, SIGTERM);
}

}  // namespace corvane
