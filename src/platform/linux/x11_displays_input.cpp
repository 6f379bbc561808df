// Monitors and input injection on X11: monitors from RandR 1.5, input
// through the XTEST extension, the foreground window from the window
// manager's _NET_ACTIVE_WINDOW (or the input focus when no window manager
// runs).
//
// Remote control injects up to a few hundred events per second, so one
// connection stays open for the life of this object instead of one per
// event; it is opened on first use, so creating the platform bundle never
// touches the X server. Every call waits for the server's verdict (one
// round trip) so that a refused request is reported for the event that
// caused it. When the X server goes away the calls fail, and the next call
// connects afresh.
//
// Injected keys never auto-repeat: the X server would otherwise repeat a key
// the viewer holds into whatever window has the focus, on any monitor,
// unchecked by the focus rule and the rate limit (the viewer's own system
// repeats on its side, and every repeat it sends is a checked event). The
// repeat is switched off per key on the XTEST keyboard only, so the host
// user's own keyboard keeps repeating.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_connection.h"

namespace corvane {
namespace {

// One wheel notch in the wheel units our callers use (the Windows
// WHEEL_DELTA); X reports a notch as a press and release of button 4 (away
// from the user) or 5 (towards the user).
constexpr std::int32_t kWheelUnitsPerNotch = 120;
constexpr unsigned kWheelAwayButton = 4;
constexpr unsigned kWheelTowardsButton = 5;

// The key symbol of each virtual key that remote input can send. The
// punctuation keys are those of the US layout, where the virtual-key codes
// come from; the X server finds whichever key carries the symbol in its
// current layout.
KeySym keysym_for(std::uint16_t virtual_key) {
  if (virtual_key >= 0x30 && virtual_key <= 0x39) return XK_0 + (virtual_key - 0x30);
  if (virtual_key >= 0x41 && virtual_key <= 0x5A) return XK_a + (virtual_key - 0x41);
  if (virtual_key >= 0x70 && virtual_key <= 0x7B) return XK_F1 + (virtual_key - 0x70);
  switch (virtual_key) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
  }
  return NoSymbol;
}

unsigned x_button(MouseButton button) {
  switch (button) {
    case MouseButton::kLeft: return 1;
    case MouseButton::kMiddle: return 2;
    case MouseButton::kRight: return 3;
  }
  return 0;
}

std::int64_t overlap_area(const DisplayRect& a, const DisplayRect& b) {
  const std::int64_t width =
      std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  const std::int64_t height =
      std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return width > 0 && height > 0 ? width * height : 0;
}

class X11DisplaysAndInput final : public DisplaysAndInput {
 public:
  std::optional<std::vector<DisplayRect>> monitors() override {
    std::lock_guard hold(mutex_);
    x11::Connection* x = connection();
    if (x == nullptr || !has_randr_monitors_) return std::nullopt;
    auto result = read_monitors(*x);
    if (x->sync_and_take_error()) return std::nullopt;
    return result;
  }

  bool set_cursor_position(std::int32_t px, std::int32_t py) override {
    // The protocol carries 16-bit coordinates; anything wider would wrap
    // around to some other pixel.
    constexpr std::int32_t kMin = std::numeric_limits<std::int16_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int16_t>::max();
    if (px < kMin || px > kMax || py < kMin || py > kMax) return false;
    std::lock_guard hold(mutex_);
    x11::Connection* x = injector();
    if (x == nullptr) return false;
    if (!XTestFakeMotionEvent(x->display(), DefaultScreen(x->display()), px, py, CurrentTime)) {
      return false;
    }
    return !x->sync_and_take_error();
  }

  bool send_button(MouseButton button, bool pressed) override {
    std::lock_guard hold(mutex_);
    x11::Connection* x = injector();
    if (x == nullptr) return false;
    if (!XTestFakeButtonEvent(x->display(), x_button(button), pressed ? True : False,
                              CurrentTime)) {
      return false;
    }
    return !x->sync_and_take_error();
  }

  bool send_wheel(std::int32_t delta) override {
    if (delta == 0) return false;
    // Whole notches, rounded to the nearest; a partial notch (a fine-grained
    // touchpad) still scrolls once so that no accepted event is lost.
    const std::int64_t magnitude = std::abs(std::int64_t{delta});
    const std::int64_t notches =
        std::max<std::int64_t>(1, (magnitude + kWheelUnitsPerNotch / 2) / kWheelUnitsPerNotch);
    const unsigned wheel_button = delta > 0 ? kWheelAwayButton : kWheelTowardsButton;
    std::lock_guard hold(mutex_);
    x11::Connection* x = injector();
    if (x == nullptr) return false;
    for (std::int64_t i = 0; i < notches; ++i) {
      if (!XTestFakeButtonEvent(x->display(), wheel_button, True, CurrentTime) ||
          !XTestFakeButtonEvent(x->display(), wheel_button, False, CurrentTime)) {
        x->sync_and_take_error();
        return false;
      }
    }
    return !x->sync_and_take_error();
  }

  bool send_key(std::uint16_t virtual_key, bool pressed) override {
    const KeySym symbol = keysym_for(virtual_key);
    if (symbol == NoSymbol) return false;
    std::lock_guard hold(mutex_);
    x11::Connection* x = injector();
    if (x == nullptr) return false;
    const KeyCode code = XKeysymToKeycode(x->display(), symbol);
    if (code == 0) return false;  // no key of the current layout carries it
    // Before every press: someone may have switched repeat back on for all
    // keyboards since the last one (xset r on).
    if (pressed) suppress_repeat(*x);
    if (!XTestFakeKeyEvent(x->display(), code, pressed ? True : False, CurrentTime)) {
      return false;
    }
    return !x->sync_and_take_error();
  }

  std::optional<DisplayRect> focused_window_monitor() override {
    std::lock_guard hold(mutex_);
    x11::Connection* x = connection();
    if (x == nullptr || !has_randr_monitors_) return std::nullopt;
    std::optional<DisplayRect> result;
    if (auto window = foreground_window(*x)) {
      if (auto bounds = window_bounds(*x, *window)) {
        std::int64_t best = 0;
        for (const DisplayRect& monitor : read_monitors(*x).value_or(std::vector<DisplayRect>{})) {
          // Ties go to the monitor enumerated first.
          if (const auto area = overlap_area(*bounds, monitor); area > best) {
            best = area;
            result = monitor;
          }
        }
      }
    }
    // A window that vanished midway raises an error; the answer is then
    // "no window", and the error must not be charged to the next injection.
    if (x->sync_and_take_error()) return std::nullopt;
    return result;
  }

 private:
  // The open connection, opened (again) if needed; nullptr without an X
  // server. A connection whose server went away is replaced. Requires
  // mutex_.
  x11::Connection* connection() {
    if (connection_ != nullptr && connection_->lost()) connection_.reset();
    if (connection_ == nullptr) {
      auto opened = std::make_unique<x11::Connection>();
      if (!opened->ok()) return nullptr;
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      has_randr_monitors_ = XRRQueryExtension(opened->display(), &event_base, &error_base) &&
                            XRRQueryVersion(opened->display(), &major, &minor) &&
                            (major > 1 || (major == 1 && minor >= 5));
      has_xtest_ = XTestQueryExtension(opened->display(), &event_base, &error_base, &major,
                                       &minor);
      xtest_keyboard_ = find_xtest_keyboard(*opened);
      opened->sync_and_take_error();
      connection_ = std::move(opened);
    }
    return connection_.get();
  }

  // The connection if it can inject input; nullptr otherwise.
  x11::Connection* injector() {
    x11::Connection* x = connection();
    return x != nullptr && has_xtest_ ? x : nullptr;
  }

  // The device id of the XTEST keyboard: the slave keyboard that the server
  // creates for XTEST beside the core keyboard; nullopt when there is none.
  static std::optional<int> find_xtest_keyboard(x11::Connection& x) {
    int opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(x.display(), "XInputExtension", &opcode, &event_base, &error_base)) {
      return std::nullopt;
    }
    int major = 2, minor = 0;
    if (XIQueryVersion(x.display(), &major, &minor) != Success) return std::nullopt;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x.display(), XIAllDevices, &count);
    std::optional<int> found;
    constexpr std::string_view kSuffix = " XTEST keyboard";
    for (int i = 0; devices != nullptr && i < count; ++i) {
      const std::string_view name = devices[i].name != nullptr ? devices[i].name : "";
      if (devices[i].use == XISlaveKeyboard && name.ends_with(kSuffix)) {
        found = devices[i].deviceid;
        break;
      }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    return found;
  }

  // Clears the per-key repeat of every key on the XTEST keyboard. The other
  // keyboards keep their own setting.
  void suppress_repeat(x11::Connection& x) {
    if (!xtest_keyboard_) return;
    XkbControlsRec controls{};  // per_key_repeat all zero: no key repeats
    XkbDescRec keyboard{};
    keyboard.device_spec = static_cast<unsigned short>(*xtest_keyboard_);
    keyboard.ctrls = &controls;
    XkbSetControls(x.display(), XkbPerKeyRepeatMask, &keyboard);
  }

  // In the server's order; nullopt when the server did not answer.
  static std::optional<std::vector<DisplayRect>> read_monitors(x11::Connection& x) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(x.display(), x.root(), True, &count);
    if (info == nullptr && count < 0) return std::nullopt;
    std::vector<DisplayRect> result;
    for (int i = 0; info != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      if (m.width <= 0 || m.height <= 0) continue;  // no geometry to speak of
      result.push_back({m.x, m.y, m.x + m.width, m.y + m.height});
    }
    if (info != nullptr) XRRFreeMonitors(info);
    return result;
  }

  // The window that receives the keyboard: the window manager's active
  // window, or without a window manager the input focus. The root window
  // and PointerRoot do not count: keys would then follow the pointer to
  // whatever lies under it.
  static std::optional<Window> foreground_window(x11::Connection& x) {
    Window window = None;
    if (auto active = x.window_property(x.root(), "_NET_ACTIVE_WINDOW")) {
      window = *active;
    } else {
      int revert = 0;
      XGetInputFocus(x.display(), &window, &revert);
    }
    if (window == None || window == PointerRoot || window == x.root()) return std::nullopt;
    return window;
  }

  static std::optional<DisplayRect> window_bounds(x11::Connection& x, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.display(), window, &attributes)) return std::nullopt;
    int left = 0, top = 0;
    Window child = None;
    if (!XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &left, &top, &child)) {
      return std::nullopt;
    }
    return DisplayRect{left, top, left + attributes.width, top + attributes.height};
  }

  std::mutex mutex_;
  std::unique_ptr<x11::Connection> connection_;  // guarded by mutex_
  bool has_randr_monitors_ = false;              // guarded by mutex_
  bool has_xtest_ = false;                       // guarded by mutex_
  std::optional<int> xtest_keyboard_;            // guarded by mutex_
};

}  // namespace

std::unique_ptr<DisplaysAndInput> CreateX11DisplaysAndInput() {
  return std::make_unique<X11DisplaysAndInput>();
}

}  // namespace corvane
