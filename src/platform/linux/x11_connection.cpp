#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace corvane::x11 {
namespace {

// Xlib's error handler is process-wide; errors are recorded per display.
std::mutex g_errors_mutex;
struct Trapped {
  Display* display;
  std::string text;
};
std::vector<Trapped> g_trapped;  // guarded by g_errors_mutex

int trap_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text - 1);
  std::lock_guard hold(g_errors_mutex);
  for (auto& entry : g_trapped) {
    if (entry.display == display && entry.text.empty()) entry.text = text;
  }
  return 0;
}

// Xlib calls this first when a connection breaks; the default prints and
// ends the process. Ours only returns, and the exit handler of the display
// (below) then marks it lost instead of exiting.
int ignore_io_error(Display*) { return 0; }

void mark_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

constexpr const char* kLostText = "the connection to the X server was lost";

}  // namespace

Connection::Connection() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(trap_error);
    XSetIOErrorHandler(ignore_io_error);
  });
  // Once this returns, Xlib leaves the display unusable but the process
  // alive: every request on it fails from then on.
  XSetIOErrorExitHandler(display_, mark_lost, &lost_);
  std::lock_guard hold(g_errors_mutex);
  g_trapped.push_back({display_, {}});
}

Connection::~Connection() {
  if (display_ == nullptr) return;
  {
    std::lock_guard hold(g_errors_mutex);
    std::erase_if(g_trapped, [&](const Trapped& t) { return t.display == display_; });
  }
  XCloseDisplay(display_);
}

std::optional<std::string> Connection::sync_and_take_error() {
  XSync(display_, False);
  if (lost()) return std::string(kLostText);
  std::lock_guard hold(g_errors_mutex);
  for (auto& entry : g_trapped) {
    if (entry.display == display_ && !entry.text.empty()) {
      return std::exchange(entry.text, {});
    }
  }
  return std::nullopt;
}

std::optional<Window> Connection::window_property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom(name), 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &remaining, &data) != Success) {
    return std::nullopt;
  }
  std::optional<Window> result;
  if (data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
    result = *reinterpret_cast<Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return result;
}

std::vector<Atom> Connection::atom_list_property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> result;
  if (XGetWindowProperty(display_, window, atom(name), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr && type == XA_ATOM && format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    result.assign(atoms, atoms + count);
  }
  if (data != nullptr) XFree(data);
  return result;
}

std::optional<unsigned long> Connection::cardinal_property(Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(display_, w, atom(name), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::vector<Window> Connection::client_windows() {
  std::vector<Window> result;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, root(), atom("_NET_CLIENT_LIST"), 0, 4096, False, XA_WINDOW,
                         &type, &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32) {
    auto* windows = reinterpret_cast<Window*>(data);
    result.assign(windows, windows + count);
  }
  if (data != nullptr) XFree(data);
  if (!result.empty()) return result;

  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display_, root(), &root_return, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      result.push_back(children[i]);
      Window* grandchildren = nullptr;
      unsigned int m = 0;
      if (XQueryTree(display_, children[i], &root_return, &parent, &grandchildren, &m) != 0) {
        result.insert(result.end(), grandchildren, grandchildren + m);
        if (grandchildren != nullptr) XFree(grandchildren);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return result;
}

std::optional<std::string> Connection::string_property(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> value;
  if (XGetWindowProperty(display_, w, property, 0, 256, False, AnyPropertyType, &type, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr && format == 8) {
    value = std::string(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return value;
}

bool Connection::shown_or_minimised(Window w) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, w, &attributes) == 0) return false;
  if (attributes.override_redirect) return false;
  if (attributes.map_state == IsViewable) return true;
  const Atom wm_state = atom("WM_STATE");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(display_, w, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr && format == 32 && count >= 1) {
    iconic = reinterpret_cast<unsigned long*>(data)[0] == IconicState;
  }
  if (data != nullptr) XFree(data);
  return iconic;
}

std::optional<double> Connection::desktop_dpi() {
  const char* resources = XResourceManagerString(display_);
  if (resources == nullptr) return std::nullopt;
  std::string_view text(resources);
  constexpr std::string_view kKey = "Xft.dpi:";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string value(text.substr(at + kKey.size(), 16));
  char* end = nullptr;
  const double dpi = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || !(dpi > 0)) return std::nullopt;
  return dpi;
}

}  // namespace corvane::x11
