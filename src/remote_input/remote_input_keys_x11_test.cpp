// Keys and text against a real X server with real layouts: a private Xvfb
// whose layout the test switches with setxkbmap, and a window on a
// connection of its own that records the key symbols it receives, looked
// up as any X client does (the event's keycode and modifier state in the
// keymap of the moment). No window manager: the input focus then stands in
// for the active window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "remote_input/key_table.h"
#include "remote_input/remote_input_tracker.h"
#include "remote_input/x_server_for_tests.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_x11::eventually;
using testing_x11::XServer;

// The character of a Latin-1 or Unicode key symbol, in UTF-8 ("" for others).
std::string utf8_of(KeySym symbol) {
  char32_t c = 0;
  if ((symbol >= 0x20 && symbol <= 0x7E) || (symbol >= 0xA0 && symbol <= 0xFF)) {
    c = static_cast<char32_t>(symbol);
  } else if (symbol >= 0x01000100 && symbol <= 0x0110FFFF) {
    c = static_cast<char32_t>(symbol - 0x01000000);
  } else {
    return "";
  }
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A focused window on a connection opened after the last layout switch, so
// that its keymap is the server's current one from the start.
class Recorder {
 public:
  Recorder() : display_(XOpenDisplay(nullptr)) {
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 400, 300, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
    eventually([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable;
    });
    XSetInputFocus(display_, window_, RevertToNone, CurrentTime);
    XSync(display_, False);
  }
  ~Recorder() { XCloseDisplay(display_); }

  struct Press {
    KeyCode keycode;
    KeySym symbol;
    std::string text;
  };

  // Every key press that arrived, looked up at once; waits for `count`.
  std::vector<Press> presses(std::size_t count, std::chrono::milliseconds limit = 5s) {
    eventually(
        [&] {
          drain();
          return presses_.size() >= count;
        },
        limit);
    XSync(display_, False);
    drain();
    return std::exchange(presses_, {});
  }

  std::size_t releases() {
    drain();
    return releases_;
  }

 private:
  void drain() {
    XEvent e;
    while (XCheckWindowEvent(display_, window_, KeyPressMask | KeyReleaseMask, &e)) {
      if (e.type == KeyRelease) {
        ++releases_;
        continue;
      }
      char buffer[32] = {};
      KeySym symbol = NoSymbol;
      XLookupString(&e.xkey, buffer, sizeof buffer - 1, &symbol, nullptr);
      presses_.push_back({static_cast<KeyCode>(e.xkey.keycode), symbol, utf8_of(symbol)});
    }
  }

  Display* display_;
  Window window_ = None;
  std::vector<Press> presses_;
  std::size_t releases_ = 0;
};

class X11Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XServer(false, "1920x1080x24");
    // One object across all tests and layouts: it must follow every switch.
    displays_ = CreateX11DisplaysAndInput().release();
  }
  static void TearDownTestSuite() {
    delete displays_;
    delete server_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok(false)) << "Xvfb did not start";
    auto monitors = displays_->monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    grant_ = monitors->front();
  }

  static bool set_layout(const std::string& layout) {
    const std::string command = "setxkbmap -display \"$DISPLAY\" " + layout + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::expected<void, InputRejection> apply(const RemoteInputEvent& event) {
    return tracker_.apply(grant_, event);
  }

  // Holds `modifiers`, taps `code`, lets go in reverse order.
  void chord(const std::vector<std::string>& modifiers, const std::string& code) {
    for (const auto& m : modifiers) ASSERT_TRUE(apply(KeyInput{m, true})) << m;
    ASSERT_TRUE(apply(KeyInput{code, true})) << code;
    ASSERT_TRUE(apply(KeyInput{code, false})) << code;
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
      ASSERT_TRUE(apply(KeyInput{*m, false})) << *m;
    }
  }

  std::vector<KeySym> keymap() {
    Display* d = server_->display();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* symbols = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> result(symbols, symbols + (max - min + 1) * per);
    XFree(symbols);
    return result;
  }

  inline static XServer* server_ = nullptr;
  inline static DisplaysAndInput* displays_ = nullptr;
  std::unique_ptr<Clock> clock_ = CreateSystemClock();
  RemoteInputTracker tracker_{*clock_, *displays_};
  DisplayRect grant_;
};

struct Typed {
  std::vector<std::string> modifiers;
  std::string code;
  KeySym symbol;
};

TEST_F(X11Keys, EachKeyTypesWhatTheSameLayoutPrintsOnIt) {
  const std::string kShift = "ShiftLeft", kAltGr = "AltRight";
  const std::vector<std::pair<std::string, std::vector<Typed>>> layouts = {
      {"de",
       {
           // The key labelled Z is where the US keyboard has Y, and so on.
           {{}, "KeyY", XK_z},
           {{}, "KeyZ", XK_y},
           {{kShift}, "KeyY", XK_Z},
           {{}, "Semicolon", XK_odiaeresis},
           {{}, "Quote", XK_adiaeresis},
           {{}, "BracketLeft", XK_udiaeresis},
           {{}, "Minus", XK_ssharp},
           {{}, "Backslash", XK_numbersign},
           {{}, "IntlBackslash", XK_less},
           {{kShift}, "IntlBackslash", XK_greater},
           {{kShift}, "Digit7", XK_slash},
           {{kAltGr}, "KeyQ", XK_at},
           {{kAltGr}, "KeyE", XK_EuroSign},
           {{kAltGr}, "Digit8", XK_bracketleft},
           {{kShift}, "Digit3", XK_section},
       }},
      {"fr",
       {
           {{}, "KeyQ", XK_a},
           {{}, "KeyA", XK_q},
           {{}, "KeyW", XK_z},
           {{}, "KeyZ", XK_w},
           {{}, "Semicolon", XK_m},
           {{}, "KeyM", XK_comma},
           {{}, "Digit1", XK_ampersand},
           {{kShift}, "Digit1", XK_1},
           {{}, "Digit2", XK_eacute},
           {{}, "Digit7", XK_egrave},
           {{}, "Quote", XK_ugrave},
           {{kAltGr}, "Digit0", XK_at},
           {{kAltGr}, "KeyE", XK_EuroSign},
           {{}, "IntlBackslash", XK_less},
       }},
      {"us",
       {
           {{}, "KeyA", XK_a},
           {{kShift}, "KeyA", XK_A},
           {{}, "KeyZ", XK_z},
           {{}, "Semicolon", XK_semicolon},
           {{}, "Quote", XK_apostrophe},
           {{kShift}, "Digit2", XK_at},
           {{}, "Backquote", XK_grave},
           {{}, "Backslash", XK_backslash},
           {{"ShiftRight"}, "Slash", XK_question},
           {{}, "NumpadAdd", XK_KP_Add},
           {{}, "NumpadEnter", XK_KP_Enter},
           {{}, "NumpadDivide", XK_KP_Divide},
           {{}, "ContextMenu", XK_Menu},
           {{}, "AltLeft", XK_Alt_L},
           {{}, "AltRight", XK_Alt_R},
           {{}, "PrintScreen", XK_Print},
           {{}, "Pause", XK_Pause},
           {{}, "F12", XK_F12},
           {{}, "ArrowLeft", XK_Left},
       }},
  };
  for (const auto& [layout, cases] : layouts) {
    ASSERT_TRUE(set_layout(layout)) << layout;
    Recorder recorder;
    for (const auto& c : cases) {
      chord(c.modifiers, c.code);
      const auto presses = recorder.presses(c.modifiers.size() + 1);
      ASSERT_EQ(presses.size(), c.modifiers.size() + 1) << layout << " " << c.code;
      EXPECT_EQ(presses.back().symbol, c.symbol)
          << layout << " " << c.code << ": got " << XKeysymToString(presses.back().symbol);
    }
  }
}

TEST_F(X11Keys, EveryKeyOfTheTableReachesItsOwnKeycode) {
  ASSERT_TRUE(set_layout("us"));
  Recorder recorder;
  // Keycodes of the evdev keymap that Xvfb and every Linux X server use.
  const std::map<std::string_view, KeyCode> evdev = {
      {"Escape", 9},    {"KeyA", 38},         {"IntlBackslash", 94}, {"IntlRo", 97},
      {"IntlYen", 132}, {"NumpadEnter", 104}, {"AltRight", 108},     {"ContextMenu", 135},
      {"Pause", 127},   {"F13", 191},         {"F24", 202},          {"NumpadComma", 129},
      {"Lang1", 130},   {"Lang2", 131},       {"NumLock", 77},       {"Backslash", 51},
  };
  std::set<KeyCode> seen;
  for (const PhysicalKey& key : physical_keys()) {
    ASSERT_TRUE(displays_->send_key(key, true)) << key.code;
    ASSERT_TRUE(displays_->send_key(key, false)) << key.code;
    const auto presses = recorder.presses(1);
    ASSERT_EQ(presses.size(), 1u) << key.code;
    EXPECT_TRUE(seen.insert(presses[0].keycode).second) << key.code << " shares a keycode";
    if (auto it = evdev.find(key.code); it != evdev.end()) {
      EXPECT_EQ(presses[0].keycode, it->second) << key.code;
    }
  }
  // Caps Lock and Num Lock were tapped once each: tap them back.
  for (const char* code : {"CapsLock", "NumLock"}) {
    displays_->send_key(*physical_key_for_code(code), true);
    displays_->send_key(*physical_key_for_code(code), false);
  }
  EXPECT_EQ(displays_->lock_state(), (LockState{false, false}));
}

TEST_F(X11Keys, AHeldKeyRepeatsAtTheViewersPaceAndStopsAtRelease) {
  ASSERT_TRUE(set_layout("us"));
  Recorder recorder;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(apply(KeyInput{"Backspace", true}));
  ASSERT_TRUE(apply(KeyInput{"Backspace", false}));
  const auto presses = recorder.presses(4);
  ASSERT_EQ(presses.size(), 4u);
  for (const auto& p : presses) EXPECT_EQ(p.symbol, XK_BackSpace);
  // The server's own repeat stays off: nothing follows the release, and
  // before it each repeat came as a release and a press, as X clients see
  // any repeating key.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(recorder.presses(0, 0ms), ::testing::IsEmpty());
  EXPECT_EQ(recorder.releases(), 4u);
}

TEST_F(X11Keys, TextArrivesIntactWhereTheLayoutHasNoneOfItsCharactersAndTheKeymapIsRestored) {
  ASSERT_TRUE(set_layout("us"));
  Recorder recorder;
  const std::vector<KeySym> before = keymap();

  const std::u32string text = U"Grüße, €, ñ, 😀";
  ASSERT_TRUE(apply(TextInput{text}));
  // Shift held on the host does not change a typed character.
  ASSERT_TRUE(apply(KeyInput{"ShiftLeft", true}));
  ASSERT_TRUE(apply(TextInput{U"ä"}));
  ASSERT_TRUE(apply(KeyInput{"ShiftLeft", false}));
  auto presses = recorder.presses(text.size() + 2);
  std::string typed;
  for (const auto& p : presses) {
    if (p.symbol != XK_Shift_L) typed += p.text;
  }
  EXPECT_EQ(typed, "Grüße, €, ñ, 😀ä");

  EXPECT_TRUE(eventually([&] { return keymap() == before; }))
      << "the spare keycodes were not given back";
}

TEST_F(X11Keys, TheLockKeysFollowTheViewer) {
  ASSERT_TRUE(set_layout("us"));
  Recorder recorder;
  ASSERT_EQ(displays_->lock_state(), (LockState{false, false}));
  for (const LockState& viewer : {LockState{true, false}, LockState{true, true},
                                  LockState{false, true}, LockState{false, false}}) {
    ASSERT_TRUE(apply(LockStateInput{viewer.caps_lock, viewer.num_lock}));
    EXPECT_EQ(displays_->lock_state(), viewer)
        << "caps " << viewer.caps_lock << " num " << viewer.num_lock;
  }
}

}  // namespace
}  // namespace corvane
