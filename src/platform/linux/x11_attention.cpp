// Attention on X11: the bell for the warning sound; for the window, the
// ICCCM urgency hint and the EWMH demands-attention state, which window
// managers and task bars show until the user activates the window.
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_connection.h"

namespace corvane {
namespace {

constexpr long kNetWmStateAdd = 1;

bool is_active_and_visible(x11::Connection& x, Window window) {
  auto active = x.window_property(x.root(), "_NET_ACTIVE_WINDOW");
  if (active) {
    if (*active != window) return false;
  } else {
    // Without a window manager, the input focus is the active window.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x.display(), &focus, &revert);
    if (focus != window) return false;
  }
  auto states = x.atom_list_property(window, "_NET_WM_STATE");
  return std::ranges::find(states, x.atom("_NET_WM_STATE_HIDDEN")) == states.end();
}

class X11Attention final : public Attention {
 public:
  bool play_warning_sound() override {
    x11::Connection x;
    if (!x.ok()) return false;
    XBell(x.display(), 0);
    return !x.sync_and_take_error();
  }

  std::expected<void, std::string> request_attention(WindowId id) override {
    x11::Connection x;
    if (!x.ok()) return std::unexpected("cannot open the X display");
    const auto window = static_cast<Window>(id);
    if (is_active_and_visible(x, window)) return {};
    if (auto error = x.sync_and_take_error()) return std::unexpected(*error);

    XWMHints* hints = XGetWMHints(x.display(), window);
    if (hints == nullptr) hints = XAllocWMHints();
    if (hints == nullptr) return std::unexpected("out of memory");
    hints->flags |= XUrgencyHint;
    XSetWMHints(x.display(), window, hints);
    XFree(hints);

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kNetWmStateAdd;
    event.xclient.data.l[1] = static_cast<long>(x.atom("_NET_WM_STATE_DEMANDS_ATTENTION"));
    event.xclient.data.l[3] = 1;  // source: a normal application
    XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    if (auto error = x.sync_and_take_error()) return std::unexpected(*error);
    return {};
  }
};

}  // namespace

std::unique_ptr<Attention> CreateX11Attention() { return std::make_unique<X11Attention>(); }

}  // namespace corvane
