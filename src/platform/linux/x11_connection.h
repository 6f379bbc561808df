// A connection to the X server with its protocol errors trapped, so a
// refused request becomes an error value instead of ending the process
// (Xlib's default error handler exits). Losing the server does not end the
// process either: the connection is then marked lost, every later request
// on it fails, and its owner opens a new one.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace corvane::x11 {

class Connection {
 public:
  // Opens the display named by $DISPLAY; check ok() before use.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The server went away (or the connection broke); nothing more can be done
  // on this connection.
  bool lost() const { return lost_.load(); }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // Waits until the server processed every request and answers the text of
  // the first error raised since the connection opened (or the last call);
  // a lost connection is an error too.
  std::optional<std::string> sync_and_take_error();

  // A window-valued property (such as _NET_ACTIVE_WINDOW) of `window`.
  std::optional<Window> window_property(Window window, const char* name);
  // An atom-list property (such as _NET_WM_STATE) of `window`.
  std::vector<Atom> atom_list_property(Window window, const char* name);
  // A single CARDINAL property (such as _NET_WM_PID) of `window`.
  std::optional<unsigned long> cardinal_property(Window window, const char* name);
  // An 8-bit property (such as WM_WINDOW_ROLE) of `window`, as bytes.
  std::optional<std::string> string_property(Window window, Atom property);
  // Top-level client windows: the window manager's list when there is one,
  // otherwise the children of the root and their children.
  std::vector<Window> client_windows();
  // Shown, or minimised by the window manager (which keeps WM_STATE on
  // it): either way the user can turn to it.
  bool shown_or_minimised(Window window);
  // The desktop's font resolution (Xft.dpi), which browsers scale their
  // pages by; nullopt when the desktop does not set one.
  std::optional<double> desktop_dpi();

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace corvane::x11
