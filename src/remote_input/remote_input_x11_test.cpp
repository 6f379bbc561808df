// Remote input against a real X server: monitors made with xrandr, the
// pointer read back with XQueryPointer, keys and wheel notches received by
// test windows. Each suite starts its own Xvfb (wide enough for two
// monitors, -noreset so the monitors outlive their last client), with or
// without a window manager, and stops it by PID.
// GoogleTest before Xlib, whose macros (None, Bool...) break its headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "remote_input/display_match.h"
#include "remote_input/remote_input_tracker.h"
#include "remote_input/x_server_for_tests.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_x11::eventually;
using testing_x11::XServer;

const DisplayRect kLeftQhd{0, 0, 2560, 1440};
const DisplayRect kRightOffset{2560, 360, 4480, 1440};  // 1920 x 1080, 360 pixels down
const DisplayRect kLeftHd{0, 0, 1920, 1080};
const DisplayRect kRightHd{1920, 0, 3840, 1080};

// The system clock is fine here: no test comes near the rate limit.
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
};

class X11Test : public ::testing::Test {
 protected:
  static void StartServer(bool window_manager) {
    server_ = new XServer(window_manager);
    with_window_manager_ = window_manager;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok(with_window_manager_)) << "Xvfb or openbox did not start";
    displays_ = CreateX11DisplaysAndInput();
    tracker_ = std::make_unique<RemoteInputTracker>(clock_, *displays_);
  }

  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(x(), w);
    XSync(x(), True);  // drops events of this test
  }

  Display* x() const { return server_->display(); }

  // A window at `rect` (the position of its inside, in root coordinates).
  // Override-redirect windows are left alone by the window manager; the
  // others become ordinary managed windows at the asked-for place.
  Window make_window(const DisplayRect& rect, bool override_redirect, long events) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override_redirect ? True : False;
    attributes.event_mask = events | StructureNotifyMask;
    const Window w = XCreateWindow(
        x(), server_->root(), rect.left, rect.top, static_cast<unsigned>(rect.width()),
        static_cast<unsigned>(rect.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWEventMask, &attributes);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = rect.left;
    hints.y = rect.top;
    hints.width = rect.width();
    hints.height = rect.height();
    XSetWMNormalHints(x(), w, &hints);
    XMapRaised(x(), w);
    windows_.push_back(w);
    EXPECT_TRUE(eventually([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(x(), w, &a) && a.map_state == IsViewable;
    })) << "window not mapped";
    return w;
  }

  // Asks the window manager to activate `w` and waits until it has.
  void activate(Window w) {
    const Atom active = XInternAtom(x(), "_NET_ACTIVE_WINDOW", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x(), server_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(x());
    ASSERT_TRUE(eventually([&] { return server_->root_property(active) == w; }))
        << "window manager did not activate the window";
  }

  std::pair<int, int> pointer() {
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x(), server_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  unsigned pointer_buttons() {
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x(), server_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  }

  // The events of `type` that reached `w`, waiting until `count` arrived;
  // then one round trip more to see any that should not have come.
  std::vector<XEvent> collect(Window w, int type, std::size_t count) {
    std::vector<XEvent> found;
    auto drain = [&] {
      XEvent e;
      while (XCheckTypedWindowEvent(x(), w, type, &e)) found.push_back(e);
    };
    eventually([&] {
      XSync(x(), False);
      drain();
      return found.size() >= count;
    });
    XSync(x(), False);
    drain();
    return found;
  }

  inline static XServer* server_ = nullptr;
  inline static bool with_window_manager_ = false;
  SteadyClock clock_;
  std::unique_ptr<DisplaysAndInput> displays_;
  std::unique_ptr<RemoteInputTracker> tracker_;
  std::vector<Window> windows_;
};

class X11WithWindowManager : public X11Test {
 protected:
  static void SetUpTestSuite() { StartServer(true); }
};

class X11WithoutWindowManager : public X11Test {
 protected:
  static void SetUpTestSuite() { StartServer(false); }
};

TEST_F(X11WithWindowManager, GrantMatchesTheMonitorsOfTheCurrentLayout) {
  ASSERT_TRUE(server_->set_monitors({kLeftHd, kRightHd}));
  EXPECT_EQ(displays_->monitors(), (std::vector<DisplayRect>{kLeftHd, kRightHd}));
  EXPECT_EQ(match_display(*displays_, 1920, 1080),
            std::unexpected(DisplayMatchError::kAmbiguousDisplay));

  // The same connection sees the layout change.
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  EXPECT_EQ(displays_->monitors(), (std::vector<DisplayRect>{kLeftQhd, kRightOffset}));
  EXPECT_EQ(match_display(*displays_, 2560, 1440), kLeftQhd);
  EXPECT_EQ(match_display(*displays_, 1920, 1080), kRightOffset);
  EXPECT_EQ(match_display(*displays_, 1280, 720),
            std::unexpected(DisplayMatchError::kNoMatchingDisplay));
  // Named as RandR names them, in the same order.
  const auto& names = server_->monitor_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(displays_->named_monitors(),
            (std::vector<NamedDisplay>{{names[0], kLeftQhd}, {names[1], kRightOffset}}));
}

TEST_F(X11WithWindowManager, PointerAndButtonsLandOnTheMappedPixel) {
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  const struct {
    double x, y;
    int px, py;
  } cases[] = {
      {0, 0, 2560, 360},
      {1, 1, 4479, 1439},
      {0.5, 0.5, 3520, 900},  // 959.5 and 539.5 rounded away from zero
      {0.25, 0.75, 3040, 1169},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tracker_->apply(kRightOffset, PointerInput{PointerAction::kMove, c.x, c.y, {}}));
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << ", " << c.y;
  }

  // A window of our own under the pointer, so that no window manager
  // binding on the desktop reacts to the clicks.
  make_window({3000, 700, 4000, 1100}, true, ButtonPressMask);
  ASSERT_TRUE(tracker_->apply(kRightOffset, PointerInput{PointerAction::kDown, 0.5, 0.5, 0}));
  EXPECT_EQ(pointer(), std::make_pair(3520, 900));
  EXPECT_EQ(pointer_buttons(), Button1Mask);
  ASSERT_TRUE(tracker_->apply(kRightOffset, PointerInput{PointerAction::kDown, 0.5, 0.5, 2}));
  EXPECT_EQ(pointer_buttons(), Button1Mask | Button3Mask);
  tracker_->release_held();
  EXPECT_EQ(pointer_buttons(), 0u);
}

TEST_F(X11WithWindowManager, WheelDistanceBecomesWholeNotches) {
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  const Window w = make_window({2600, 400, 4400, 1400}, true, ButtonPressMask);
  const struct {
    std::int32_t delta;
    unsigned button;
    std::size_t notches;
  } cases[] = {
      {-240, 5, 2}, {120, 4, 1}, {1, 4, 1}, {-59, 5, 1}, {180, 4, 2}, {-1200, 5, 10},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tracker_->apply(kRightOffset, ScrollInput{0.5, 0.5, c.delta}));
    const auto presses = collect(w, ButtonPress, c.notches);
    ASSERT_EQ(presses.size(), c.notches) << c.delta;
    for (const XEvent& e : presses) {
      EXPECT_EQ(e.xbutton.button, c.button) << c.delta;
      EXPECT_EQ(e.xbutton.x_root, 3520) << c.delta;
      EXPECT_EQ(e.xbutton.y_root, 900) << c.delta;
    }
  }
}

TEST_F(X11WithWindowManager, KeysReachOnlyAFocusedWindowOnTheGrantedMonitor) {
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  // One window at a time: the window manager activates a window it maps
  // on its own, which would race with activating another one.
  const long keys = KeyPressMask | KeyReleaseMask;
  const Window on_left = make_window({300, 300, 900, 700}, false, keys);
  activate(on_left);
  EXPECT_EQ(displays_->focused_window_monitor(), kLeftQhd);
  const struct {
    const char* code;
    KeySym symbol;
  } cases[] = {
      {"KeyA", XK_a},
      {"Keyz", XK_z},
      {"Digit7", XK_7},
      {"Enter", XK_Return},
      {"Quote", XK_apostrophe},
      {"BracketLeft", XK_bracketleft},
      {"F5", XK_F5},
      {"ShiftLeft", XK_Shift_L},
      {"ArrowUp", XK_Up},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{c.code, true})) << c.code;
    ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{c.code, false})) << c.code;
    auto pressed = collect(on_left, KeyPress, 1);
    auto released = collect(on_left, KeyRelease, 1);
    ASSERT_EQ(pressed.size(), 1u) << c.code;
    ASSERT_EQ(released.size(), 1u) << c.code;
    EXPECT_EQ(XLookupKeysym(&pressed[0].xkey, 0), c.symbol) << c.code;
    EXPECT_EQ(released[0].xkey.keycode, pressed[0].xkey.keycode) << c.code;
  }

  // Hold a key, then move the focus to the other monitor.
  ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{"KeyQ", true}));
  ASSERT_EQ(collect(on_left, KeyPress, 1).size(), 1u);
  const Window on_right = make_window({3000, 600, 3600, 1000}, false, keys);
  activate(on_right);
  EXPECT_EQ(displays_->focused_window_monitor(), kRightOffset);

  EXPECT_EQ(tracker_->apply(kLeftQhd, KeyInput{"KeyB", true}),
            std::unexpected(InputRejection::kNotFocused));
  // The held key is still let go of, wherever the focus went.
  ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{"KeyQ", false}));
  auto released = collect(on_right, KeyRelease, 1);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(XLookupKeysym(&released[0].xkey, 0), XK_q);
  EXPECT_THAT(collect(on_right, KeyPress, 0), ::testing::IsEmpty());
  EXPECT_THAT(collect(on_left, KeyPress, 0), ::testing::IsEmpty());
}

// The window manager's own shortcuts work on the host as the host user's
// do: Alt+F4 asks the focused window to close. (Alt+Tab is not checked
// here: openbox does not cycle between this test's windows even for
// xdotool's keys.)
TEST_F(X11WithWindowManager, AltF4ReachesTheWindowManager) {
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  const Window w = make_window({300, 300, 900, 700}, false, NoEventMask);
  const Atom protocols = XInternAtom(x(), "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(x(), "WM_DELETE_WINDOW", False);
  XSetWMProtocols(x(), w, &delete_window, 1);
  activate(w);
  for (const auto& [code, pressed] : {std::pair{"AltLeft", true}, std::pair{"F4", true},
                                      std::pair{"F4", false}, std::pair{"AltLeft", false}}) {
    ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{code, pressed})) << code;
  }
  const bool asked = eventually([&] {
    XEvent e;
    while (XCheckTypedEvent(x(), ClientMessage, &e)) {
      if (e.xclient.window == w && e.xclient.message_type == protocols &&
          static_cast<Atom>(e.xclient.data.l[0]) == delete_window) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(asked) << "Alt+F4 did not ask the focused window to close";
  EXPECT_TRUE(tracker_->held_keys().empty());
}

// Whether `keycode` auto-repeats on the keyboard device `device`.
bool repeats(Display* display, int device, KeyCode keycode) {
  XkbDescPtr keyboard = XkbGetMap(display, 0, static_cast<unsigned>(device));
  if (keyboard == nullptr) return false;
  bool result = false;
  if (XkbGetControls(display, XkbAllControlsMask, keyboard) == Success) {
    result = (keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0 &&
             (keyboard->ctrls->per_key_repeat[keycode / 8] & (1 << (keycode % 8))) != 0;
  }
  XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True);
  return result;
}

// The slave keyboards: the XTEST one and the others (the user's).
std::pair<int, std::vector<int>> keyboards(Display* display) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int xtest = -1;
  std::vector<int> others;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    if (std::string_view(devices[i].name).ends_with(" XTEST keyboard")) {
      xtest = devices[i].deviceid;
    } else {
      others.push_back(devices[i].deviceid);
    }
  }
  XIFreeDeviceInfo(devices);
  return {xtest, others};
}

TEST_F(X11WithWindowManager, AHeldInjectedKeyDoesNotRepeatButTheUsersKeyboardStillDoes) {
  ASSERT_TRUE(server_->set_monitors({kLeftQhd, kRightOffset}));
  // Repeat after 20 ms, every 10 ms, so that a repeating key shows within
  // the wait below.
  ASSERT_TRUE(XkbSetAutoRepeatRate(x(), XkbUseCoreKbd, 20, 10));
  const Window w = make_window({300, 300, 900, 700}, false, KeyPressMask | KeyReleaseMask);
  activate(w);

  ASSERT_TRUE(tracker_->apply(kLeftQhd, KeyInput{"KeyA", true}));
  ASSERT_EQ(collect(w, KeyPress, 1).size(), 1u);
  // Absence takes time to show: thirty repeat intervals.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(collect(w, KeyPress, 0), ::testing::IsEmpty()) << "the held key repeated";
  tracker_->release_held();
  EXPECT_EQ(collect(w, KeyRelease, 1).size(), 1u);

  const KeyCode a = XKeysymToKeycode(x(), XK_a);
  const auto [xtest, users] = keyboards(x());
  ASSERT_NE(xtest, -1);
  ASSERT_FALSE(users.empty());
  EXPECT_FALSE(repeats(x(), xtest, a));
  for (int device : users) EXPECT_TRUE(repeats(x(), device, a)) << "keyboard " << device;
  XkbSetAutoRepeatRate(x(), XkbUseCoreKbd, 660, 40);  // the server's defaults
  XSync(x(), False);
}

TEST_F(X11WithoutWindowManager, InputFocusStandsInForTheActiveWindow) {
  ASSERT_TRUE(server_->set_monitors({kLeftHd, kRightHd}));
  const Atom active = XInternAtom(x(), "_NET_ACTIVE_WINDOW", False);
  ASSERT_EQ(server_->root_property(active), None);
  const Window right = make_window({2000, 100, 2400, 500}, false, NoEventMask);
  // Mostly on the left monitor: 600 of its 1000 pixels of width.
  const Window straddling = make_window({1320, 100, 2320, 500}, false, NoEventMask);
  // On the screen, but outside both monitors.
  const Window outside = make_window({3900, 1100, 4300, 1400}, false, NoEventMask);

  const struct {
    const char* name;
    Window focus;
    std::optional<DisplayRect> monitor;
  } cases[] = {
      {"window on the right", right, kRightHd},
      {"overlaps the left more", straddling, kLeftHd},
      {"on no monitor", outside, std::nullopt},
      {"focus on the desktop", server_->root(), std::nullopt},
      {"focus follows the pointer", PointerRoot, std::nullopt},
      {"no focus", None, std::nullopt},
  };
  for (const auto& c : cases) {
    XSetInputFocus(x(), c.focus, RevertToNone, CurrentTime);
    XSync(x(), False);
    EXPECT_EQ(displays_->focused_window_monitor(), c.monitor) << c.name;
  }

  // Once a window manager names an active window, that one counts, not the
  // input focus. One that no longer exists is no window, and the server's
  // error about it is not blamed on the next injection.
  XSetInputFocus(x(), right, RevertToNone, CurrentTime);
  const Window gone = XCreateSimpleWindow(x(), server_->root(), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(x(), gone);
  for (const auto& [named, monitor] : {std::pair{straddling, std::optional(kLeftHd)},
                                       std::pair{gone, std::optional<DisplayRect>()},
                                       std::pair{Window{None}, std::optional<DisplayRect>()}}) {
    XChangeProperty(x(), server_->root(), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&named), 1);
    XSync(x(), False);
    EXPECT_EQ(displays_->focused_window_monitor(), monitor) << "active window " << named;
    EXPECT_TRUE(displays_->set_cursor_position(10, 10));
  }
  XDeleteProperty(x(), server_->root(), active);
  XSync(x(), False);
  EXPECT_EQ(displays_->focused_window_monitor(), kRightHd);
}

}  // namespace
}  // namespace corvane
