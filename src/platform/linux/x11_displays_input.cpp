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
// Keys are pressed at their place on the keyboard (x11_keyboard.h). They
// never auto-repeat on the server: the X server would otherwise repeat a key
// the viewer holds into whatever window has the focus, on any monitor,
// unchecked by the focus rule and the rate limit (the viewer's own system
// repeats on its side, and every repeat it sends is a checked event). The
// repeat is switched off per key on the XTEST keyboard only, so the host
// user's own keyboard keeps repeating.
//
// Characters bound to spare keycodes are given back by a small thread of
// this object once they have rested (x11::kCharacterBindingLifetime), and
// at the latest when the object goes.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keyboard.h"

namespace corvane {
namespace {

// One wheel notch in the wheel units our callers use (the Windows
// WHEEL_DELTA); X reports a notch as a press and release of button 4 (away
// from the user) or 5 (towards the user).
constexpr std::int32_t kWheelUnitsPerNotch = 120;
constexpr unsigned kWheelAwayButton = 4;
constexpr unsigned kWheelTowardsButton = 5;

unsigned x_button(MouseButton button) {
  switch (button) {
    case MouseButton::kLeft:
      return 1;
    case MouseButton::kMiddle:
      return 2;
    case MouseButton::kRight:
      return 3;
  }
  return 0;
}

std::int64_t overlap_area(const DisplayRect& a, const DisplayRect& b) {
  const std::int64_t width = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  const std::int64_t height = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return width > 0 && height > 0 ? width * height : 0;
}

class X11DisplaysAndInput final : public DisplaysAndInput {
 public:
  X11DisplaysAndInput() = default;
  X11DisplaysAndInput(const X11DisplaysAndInput&) = delete;
  X11DisplaysAndInput& operator=(const X11DisplaysAndInput&) = delete;

  ~X11DisplaysAndInput() override {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    restore_wake_.notify_all();
    if (restorer_.joinable()) restorer_.join();
    std::lock_guard hold(mutex_);
    if (keyboard_ != nullptr && !connection_->lost()) keyboard_->restore(true);
  }

  std::optional<std::vector<DisplayRect>> monitors() override {
    std::lock_guard hold(mutex_);
    x11::Connection* x = connection();
    if (x == nullptr || !has_randr_monitors_) return std::nullopt;
    auto result = read_monitors(*x);
    if (x->sync_and_take_error()) return std::nullopt;
    return result;
  }

  // RandR's monitor names ("DP-1", or whatever `xrandr --setmonitor` said).
  std::optional<std::vector<NamedDisplay>> named_monitors() override {
    std::lock_guard hold(mutex_);
    x11::Connection* x = connection();
    if (x == nullptr || !has_randr_monitors_) return std::nullopt;
    std::vector<std::string> names;
    auto result = read_monitors(*x, &names);
    if (x->sync_and_take_error() || !result) return std::nullopt;
    std::vector<NamedDisplay> named;
    for (std::size_t i = 0; i < result->size(); ++i) {
      if (names[i].empty()) names[i] = "Display " + std::to_string(i + 1);
      named.push_back({std::move(names[i]), (*result)[i]});
    }
    return named;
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

  bool send_key(const PhysicalKey& key, bool pressed) override {
    std::lock_guard hold(mutex_);
    if (injector() == nullptr) return false;
    return keyboard_->send_key(key.xkb_name, pressed);
  }

  bool send_character(char32_t character) override {
    std::lock_guard hold(mutex_);
    if (injector() == nullptr) return false;
    const bool typed = keyboard_->type(character);
    if (!restorer_.joinable()) restorer_ = std::thread([this] { restore_when_due(); });
    restore_wake_.notify_all();
    return typed;
  }

  std::optional<LockState> lock_state() override {
    std::lock_guard hold(mutex_);
    if (connection() == nullptr) return std::nullopt;
    return keyboard_->locks();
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
    if (connection_ != nullptr && connection_->lost()) {
      keyboard_.reset();
      connection_.reset();
    }
    if (connection_ == nullptr) {
      auto opened = std::make_unique<x11::Connection>();
      if (!opened->ok()) return nullptr;
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      has_randr_monitors_ = XRRQueryExtension(opened->display(), &event_base, &error_base) &&
                            XRRQueryVersion(opened->display(), &major, &minor) &&
                            (major > 1 || (major == 1 && minor >= 5));
      has_xtest_ = XTestQueryExtension(opened->display(), &event_base, &error_base, &major, &minor);
      opened->sync_and_take_error();
      keyboard_ = std::make_unique<x11::Keyboard>(*opened);
      connection_ = std::move(opened);
    }
    return connection_.get();
  }

  // The connection if it can inject input; nullptr otherwise.
  x11::Connection* injector() {
    x11::Connection* x = connection();
    return x != nullptr && has_xtest_ ? x : nullptr;
  }

  // Gives back the spare keycodes of typed characters once they are due.
  void restore_when_due() {
    std::unique_lock hold(mutex_);
    while (!stopping_) {
      const auto due = keyboard_ != nullptr ? keyboard_->restore_due() : std::nullopt;
      if (!due) {
        restore_wake_.wait(hold);
      } else if (restore_wake_.wait_until(hold, *due) == std::cv_status::timeout &&
                 keyboard_ != nullptr && !connection_->lost()) {
        keyboard_->restore(false);
      }
    }
  }

  // In the server's order; nullopt when the server did not answer. With
  // `names`, also each monitor's name ("" when it has none), index by index.
  static std::optional<std::vector<DisplayRect>> read_monitors(
      x11::Connection& x, std::vector<std::string>* names = nullptr) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(x.display(), x.root(), True, &count);
    if (info == nullptr && count < 0) return std::nullopt;
    std::vector<DisplayRect> result;
    for (int i = 0; info != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = info[i];
      if (m.width <= 0 || m.height <= 0) continue;  // no geometry to speak of
      result.push_back({m.x, m.y, m.x + m.width, m.y + m.height});
      if (names != nullptr) {
        char* name = m.name != None ? XGetAtomName(x.display(), m.name) : nullptr;
        names->emplace_back(name != nullptr ? name : "");
        if (name != nullptr) XFree(name);
      }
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
  std::unique_ptr<x11::Keyboard> keyboard_;      // guarded by mutex_; uses connection_
  bool has_randr_monitors_ = false;              // guarded by mutex_
  bool has_xtest_ = false;                       // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  std::condition_variable restore_wake_;
  std::thread restorer_;  // started with the first typed character
};

}  // namespace

std::unique_ptr<DisplaysAndInput> CreateX11DisplaysAndInput() {
  return std::make_unique<X11DisplaysAndInput>();
}

}  // namespace corvane
