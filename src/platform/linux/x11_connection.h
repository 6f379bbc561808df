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

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace corvane::x11
