// A private Xvfb (and optionally openbox) for the remote-input tests against
// a real X server, with helpers to wait for what it does. Test code only.
#pragma once

// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/displays_input.h"

namespace corvane::testing_x11 {

using namespace std::chrono_literals;

// Wide enough for two monitors side by side.
inline constexpr const char* kScreen = "4480x1440x24";

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline pid_t spawn(std::vector<std::string> argv, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A private Xvfb (and optionally openbox) for one test suite. DISPLAY points
// at it while it runs, which is how the product finds its X server.
class XServer {
 public:
  explicit XServer(bool window_manager, const char* screen = kScreen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-noreset",
                   "-nolisten", "tcp"},
                  fds[1]);
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr || !window_manager) return;

    wm_ = spawn({"openbox"});
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    wm_ready_ =
        eventually([&] { return root_property(check) != None; }, 10s) && manages_new_windows();
  }

  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
    stop(wm_);
    stop(xvfb_);
  }

  bool ok(bool window_manager) const {
    return display_ != nullptr && (!window_manager || wm_ready_);
  }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // A window-valued property of the root window, None when absent.
  Window root_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    Window value = None;
    if (XGetWindowProperty(display_, root(), property, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      value = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  // The window manager announces itself before it has finished starting,
  // and a window mapped meanwhile may never be managed; it is ready once it
  // frames a newly mapped window. The probe is mapped again until it is.
  bool manages_new_windows() {
    const Window probe = XCreateSimpleWindow(display_, root(), 0, 0, 10, 10, 0, 0, 0);
    const auto framed = [&] {
      Window root_window = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, probe, &root_window, &parent, &children, &count)) return false;
      if (children != nullptr) XFree(children);
      return parent != root_window;
    };
    bool ready = false;
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
      XMapWindow(display_, probe);
      ready = eventually(framed, 1s);
    }
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    return ready;
  }

  // Replaces the RandR monitors with `layout`, in this order. The first one
  // takes over the screen's own output, which otherwise shows up as a
  // monitor of its own.
  bool set_monitors(const std::vector<DisplayRect>& layout) {
    for (const auto& name : monitor_names_) run("--delmonitor " + name);
    monitor_names_.clear();
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const DisplayRect& r = layout[i];
      const std::string name = "M" + std::to_string(++monitor_serial_);
      // Physical size in millimetres at 96 dpi; only its presence matters.
      const std::string geometry =
          std::to_string(r.width()) + "/" + std::to_string(r.width() * 254 / 960) + "x" +
          std::to_string(r.height()) + "/" + std::to_string(r.height() * 254 / 960) + "+" +
          std::to_string(r.left) + "+" + std::to_string(r.top);
      if (!run("--setmonitor " + name + " " + geometry + (i == 0 ? " screen" : " none"))) {
        return false;
      }
      monitor_names_.push_back(name);
    }
    return true;
  }
  // The names set_monitors gave the monitors, in layout order.
  const std::vector<std::string>& monitor_names() const { return monitor_names_; }

 private:
  bool run(const std::string& xrandr_args) {
    const std::string command =
        "xrandr --display " + name_ + " " + xrandr_args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string name_;
  Display* display_ = nullptr;
  bool wm_ready_ = false;
  std::vector<std::string> monitor_names_;
  int monitor_serial_ = 0;
};

}  // namespace corvane::testing_x11
