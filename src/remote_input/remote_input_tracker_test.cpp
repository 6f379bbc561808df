#include "remote_input/remote_input_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/fakes.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PointerInput pointer(PointerAction action, std::optional<std::uint8_t> button, double x = 0.5,
                     double y = 0.5) {
  return PointerInput{action, x, y, button};
}
PointerInput move(double x, double y) { return pointer(PointerAction::kMove, {}, x, y); }
PointerInput down(std::uint8_t button) { return pointer(PointerAction::kDown, button); }
PointerInput up(std::uint8_t button) { return pointer(PointerAction::kUp, button); }
ScrollInput scroll(std::int32_t delta, double x = 0.5, double y = 0.5) {
  return ScrollInput{x, y, delta};
}
KeyInput press(const char* code) { return KeyInput{code, true}; }
KeyInput release(const char* code) { return KeyInput{code, false}; }

class RemoteInputTrackerTest : public ::testing::Test {
 protected:
  RemoteInputTrackerTest() { displays.focused_monitor = kGrant; }

  std::expected<void, InputRejection> apply(const RemoteInputEvent& event) {
    return tracker.apply(kGrant, event);
  }
  std::vector<std::string> take_events() { return std::exchange(displays.events, {}); }

  static constexpr DisplayRect kGrant{0, 0, 1920, 1080};
  static constexpr DisplayRect kOtherMonitor{1920, 0, 3840, 1080};
  FakeClock clock;
  FakeDisplaysAndInput displays;
  RemoteInputTracker tracker{clock, displays};
};

TEST_F(RemoteInputTrackerTest, AdmitsTheLimitPerWindowAndStartsAWindowAfterAWholeSecond) {
  // The first window starts when the tracker is made, not at the first event.
  clock.advance(std::chrono::milliseconds(900));
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(apply(move(0, 0))) << "event " << i + 1;
  take_events();

  auto refused = apply(move(0, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InputRejection::kRateLimited);
  EXPECT_EQ(rejection_text(refused.error()), "Remote input rate limit exceeded.");
  EXPECT_THAT(take_events(), IsEmpty());

  clock.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(apply(move(0, 0)), std::unexpected(InputRejection::kRateLimited));
  clock.advance(std::chrono::milliseconds(1));  // one second since the tracker was made
  EXPECT_TRUE(apply(move(0, 0)));

  // The new window began with that event: 239 more fit, half a second later
  // it is still full.
  for (int i = 0; i < 239; ++i) ASSERT_TRUE(apply(move(0, 0))) << "event " << i + 2;
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(apply(move(0, 0)), std::unexpected(InputRejection::kRateLimited));
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(apply(move(0, 0)));
}

TEST_F(RemoteInputTrackerTest, RefusedEventsCountTowardsTheLimit) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(apply(move(2, 0)), std::unexpected(InputRejection::kOutsideDisplay));
    ASSERT_EQ(apply(press("MetaLeft")), std::unexpected(InputRejection::kUnsupportedKey));
  }
  EXPECT_EQ(apply(move(0, 0)), std::unexpected(InputRejection::kRateLimited));
  EXPECT_THAT(displays.events, IsEmpty());
}

TEST_F(RemoteInputTrackerTest, PressesAndReleasesEachButtonOnce) {
  ASSERT_TRUE(apply(down(0)));
  ASSERT_TRUE(apply(down(0)));  // already held: no second press
  ASSERT_TRUE(apply(up(2)));    // never pressed: nothing to release
  ASSERT_TRUE(apply(up(0)));
  ASSERT_TRUE(apply(up(0)));
  ASSERT_TRUE(apply(pointer(PointerAction::kMove, 1, 1, 1)));  // the button of a move is ignored
  EXPECT_THAT(take_events(),
              ElementsAre("move:960,540", "button:left:down", "move:960,540", "move:960,540",
                          "move:960,540", "button:left:up", "move:960,540", "move:1919,1079"));
  EXPECT_THAT(tracker.held_buttons(), IsEmpty());

  ASSERT_TRUE(apply(down(1)));
  ASSERT_TRUE(apply(down(2)));
  EXPECT_THAT(tracker.held_buttons(), ElementsAre(MouseButton::kMiddle, MouseButton::kRight));
}

TEST_F(RemoteInputTrackerTest, PositionsLandOnTheGrantedMonitor) {
  const DisplayRect left_of_origin{-1920, 200, 0, 1280};
  ASSERT_TRUE(tracker.apply(left_of_origin, move(0, 0)));
  ASSERT_TRUE(tracker.apply(left_of_origin, move(1, 1)));
  ASSERT_TRUE(tracker.apply(left_of_origin, scroll(-120, 0.5, 0.5)));
  EXPECT_THAT(take_events(),
              ElementsAre("move:-1920,200", "move:-1,1279", "move:-960,740", "wheel:-120"));
}

struct BadEvent {
  const char* name;
  RemoteInputEvent event;
  InputRejection rejection;
};

TEST_F(RemoteInputTrackerTest, BadEventsInjectNothingAndKeepWhatIsHeld) {
  ASSERT_TRUE(apply(down(0)));
  ASSERT_TRUE(apply(press("KeyA")));
  take_events();

  const std::vector<BadEvent> cases = {
      {"x just past the edge", move(1.0000001, 0.5), InputRejection::kOutsideDisplay},
      {"negative y", move(0.5, -0.001), InputRejection::kOutsideDisplay},
      {"NaN", move(kNaN, 0.5), InputRejection::kOutsideDisplay},
      {"infinity", move(0.5, kInf), InputRejection::kOutsideDisplay},
      {"release off the monitor", pointer(PointerAction::kUp, 0, -kInf, 0),
       InputRejection::kOutsideDisplay},
      {"position before button", pointer(PointerAction::kMove, 7, kNaN, 0),
       InputRejection::kOutsideDisplay},
      {"press without button", pointer(PointerAction::kDown, {}), InputRejection::kButtonRequired},
      {"release without button", pointer(PointerAction::kUp, {}), InputRejection::kButtonRequired},
      {"move with button 7", pointer(PointerAction::kMove, 7), InputRejection::kUnsupportedButton},
      {"release of button 3", up(3), InputRejection::kUnsupportedButton},
      {"press of button 255", down(255), InputRejection::kUnsupportedButton},
      {"wheel 0", scroll(0), InputRejection::kScrollOutOfRange},
      {"wheel 1201", scroll(1201), InputRejection::kScrollOutOfRange},
      {"wheel -1201", scroll(-1201), InputRejection::kScrollOutOfRange},
      {"wheel of int32 min", scroll(std::numeric_limits<std::int32_t>::min()),
       InputRejection::kScrollOutOfRange},
      {"distance before position", scroll(0, kNaN, 0), InputRejection::kScrollOutOfRange},
      {"wheel off the monitor", scroll(120, 0.5, 1.5), InputRejection::kOutsideDisplay},
      {"Meta", press("MetaLeft"), InputRejection::kUnsupportedKey},
      {"Meta release", release("MetaRight"), InputRejection::kUnsupportedKey},
      {"media key", press("MediaPlayPause"), InputRejection::kUnsupportedKey},
      {"F25", press("F25"), InputRejection::kUnsupportedKey},
      {"Key1", press("Key1"), InputRejection::kUnsupportedKey},
      {"Digita", press("Digita"), InputRejection::kUnsupportedKey},
      {"empty text", TextInput{U""}, InputRejection::kTextRefused},
      {"65 characters", TextInput{std::u32string(65, U'x')}, InputRejection::kTextRefused},
      {"Escape in text", TextInput{U"ok\x1B"}, InputRejection::kTextRefused},
      {"carriage return", TextInput{U"a\rb"}, InputRejection::kTextRefused},
      {"DEL", TextInput{U"\x7F"}, InputRejection::kTextRefused},
      {"C1 control", TextInput{U"\x85"}, InputRejection::kTextRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.event), std::unexpected(c.rejection)) << c.name;
    EXPECT_THAT(take_events(), IsEmpty()) << c.name;
    EXPECT_THAT(tracker.held_buttons(), ElementsAre(MouseButton::kLeft)) << c.name;
    EXPECT_THAT(tracker.held_keys(), ElementsAre("KeyA")) << c.name;
  }
}

TEST_F(RemoteInputTrackerTest, WheelDistancesUpToTenNotchesEitherWay) {
  ASSERT_TRUE(apply(scroll(1200)));
  ASSERT_TRUE(apply(scroll(-1200)));
  ASSERT_TRUE(apply(scroll(1)));
  EXPECT_THAT(take_events(), ElementsAre("move:960,540", "wheel:1200", "move:960,540",
                                         "wheel:-1200", "move:960,540", "wheel:1"));
}

TEST_F(RemoteInputTrackerTest, KeyPressesNeedAFocusedWindowOnTheGrantedMonitor) {
  ASSERT_TRUE(apply(press("KeyA")));
  EXPECT_THAT(take_events(), ElementsAre("key:KeyA:down"));  // keys never move the cursor

  const std::vector<std::pair<const char*, std::optional<DisplayRect>>> elsewhere = {
      {"other monitor", kOtherMonitor},
      {"no focused window", std::nullopt},
      {"same size, other place", DisplayRect{0, 1, 1920, 1081}},
  };
  for (const auto& [name, focus] : elsewhere) {
    displays.focused_monitor = focus;
    auto refused = apply(press("KeyB"));
    EXPECT_EQ(refused, std::unexpected(InputRejection::kNotFocused)) << name;
    EXPECT_EQ(rejection_text(refused.error()),
              "Keyboard input is allowed only while a window on the approved monitor is "
              "focused.");
    // Nor does the held key repeat there, nor text arrive.
    EXPECT_EQ(apply(press("KeyA")), std::unexpected(InputRejection::kNotFocused)) << name;
    EXPECT_EQ(apply(TextInput{U"x"}), std::unexpected(InputRejection::kNotFocused)) << name;
    EXPECT_THAT(take_events(), IsEmpty()) << name;
  }
  // A key pressed earlier is still released, wherever the focus is now.
  ASSERT_TRUE(apply(release("KeyA")));
  ASSERT_TRUE(apply(release("KeyB")));  // refused press: nothing held
  EXPECT_THAT(take_events(), ElementsAre("key:KeyA:up"));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());
}

TEST_F(RemoteInputTrackerTest, EachSideIsAKeyOfItsOwnAndAHeldKeyRepeats) {
  ASSERT_TRUE(apply(press("ShiftLeft")));
  ASSERT_TRUE(apply(press("ShiftRight")));
  ASSERT_TRUE(apply(press("AltRight")));
  ASSERT_TRUE(apply(press("Keyq")));
  ASSERT_TRUE(apply(press("KeyQ")));  // the viewer's auto-repeat: pressed again
  ASSERT_TRUE(apply(press("KeyQ")));
  ASSERT_TRUE(apply(release("ShiftLeft")));
  ASSERT_TRUE(apply(release("KeyQ")));
  ASSERT_TRUE(apply(release("KeyQ")));  // one release for the whole hold
  EXPECT_THAT(take_events(), ElementsAre("key:ShiftLeft:down", "key:ShiftRight:down",
                                         "key:AltRight:down", "key:KeyQ:down", "key:KeyQ:down",
                                         "key:KeyQ:down", "key:ShiftLeft:up", "key:KeyQ:up"));
  EXPECT_THAT(tracker.held_keys(), ElementsAre("AltRight", "ShiftRight"));
}

TEST_F(RemoteInputTrackerTest, TextIsTypedCharacterByCharacterWithTabAndLineFeedAsKeys) {
  ASSERT_TRUE(apply(TextInput{U"Grüße, €\t😀\n"}));
  EXPECT_THAT(take_events(),
              ElementsAre("char:U+0047", "char:U+0072", "char:U+00FC", "char:U+00DF", "char:U+0065",
                          "char:U+002C", "char:U+0020", "char:U+20AC", "key:Tab:down", "key:Tab:up",
                          "char:U+1F600", "key:Enter:down", "key:Enter:up"));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());

  // What was typed before a refusal stays typed; the event is refused.
  displays.characters_accepted = 2;
  EXPECT_EQ(apply(TextInput{U"abcd"}), std::unexpected(InputRejection::kInjectionRefused));
  EXPECT_THAT(take_events(), ElementsAre("char:U+0061", "char:U+0062", "char:U+0063"));
}

TEST_F(RemoteInputTrackerTest, EveryCharacterCountsAgainstTheRateLimit) {
  // 3 x 64 characters and 47 keys leave room for one more character.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply(TextInput{std::u32string(64, U'a')}));
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(apply(press("KeyA")));
  // Two characters do not fit and are refused whole; one does.
  EXPECT_EQ(apply(TextInput{U"bc"}), std::unexpected(InputRejection::kRateLimited));
  take_events();
  EXPECT_TRUE(apply(TextInput{U"d"}));
  EXPECT_EQ(apply(press("KeyA")), std::unexpected(InputRejection::kRateLimited));
  EXPECT_THAT(take_events(), ElementsAre("char:U+0064"));
  clock.advance(kInputRateWindow);
  // A text too long to type still costs the most a text can.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(apply(TextInput{std::u32string(1000, U'a')}),
              std::unexpected(InputRejection::kTextRefused));
  }
  EXPECT_EQ(apply(TextInput{std::u32string(49, U'a')}),
            std::unexpected(InputRejection::kRateLimited));
}

TEST_F(RemoteInputTrackerTest, TheHostsLockKeysFollowTheViewers) {
  struct Case {
    const char* name;
    LockState host, viewer;
    std::vector<std::string> taps;
  };
  const std::vector<Case> cases = {
      {"same", {true, false}, {true, false}, {}},
      {"caps differs", {false, true}, {true, true}, {"key:CapsLock:down", "key:CapsLock:up"}},
      {"both differ",
       {true, false},
       {false, true},
       {"key:CapsLock:down", "key:CapsLock:up", "key:NumLock:down", "key:NumLock:up"}},
  };
  for (const auto& c : cases) {
    displays.locks = c.host;
    ASSERT_TRUE(apply(LockStateInput{c.viewer.caps_lock, c.viewer.num_lock})) << c.name;
    EXPECT_EQ(take_events(), c.taps) << c.name;
    EXPECT_EQ(displays.locks, c.viewer) << c.name;
  }

  // Only while the focus is on the shared monitor; unreadable locks refuse.
  displays.locks = LockState{false, false};
  displays.focused_monitor = kOtherMonitor;
  EXPECT_EQ(apply(LockStateInput{true, false}), std::unexpected(InputRejection::kNotFocused));
  displays.focused_monitor = kGrant;
  displays.locks = std::nullopt;
  EXPECT_EQ(apply(LockStateInput{true, false}), std::unexpected(InputRejection::kInjectionRefused));
  // A lock key the viewer holds is left to its own release.
  displays.locks = LockState{false, false};
  ASSERT_TRUE(apply(press("CapsLock")));
  take_events();
  ASSERT_TRUE(apply(LockStateInput{true, true}));
  EXPECT_THAT(take_events(), ElementsAre("key:NumLock:down", "key:NumLock:up"));
}

TEST_F(RemoteInputTrackerTest, RefusedInjectionsLeaveTheHeldSetsTrue) {
  // A refused press holds nothing; the next press tries again.
  displays.refuse_buttons = true;
  EXPECT_EQ(apply(down(0)), std::unexpected(InputRejection::kInjectionRefused));
  EXPECT_THAT(tracker.held_buttons(), IsEmpty());
  displays.refuse_buttons = false;
  ASSERT_TRUE(apply(down(0)));

  // A refused button release keeps the button held...
  displays.refuse_buttons = true;
  EXPECT_EQ(apply(up(0)), std::unexpected(InputRejection::kInjectionRefused));
  EXPECT_THAT(tracker.held_buttons(), ElementsAre(MouseButton::kLeft));
  displays.refuse_buttons = false;

  // ...while a refused key release forgets the key.
  displays.refuse_keys = true;
  EXPECT_EQ(apply(press("KeyA")), std::unexpected(InputRejection::kInjectionRefused));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());
  displays.refuse_keys = false;
  ASSERT_TRUE(apply(press("KeyA")));
  displays.refuse_keys = true;
  EXPECT_EQ(apply(release("KeyA")), std::unexpected(InputRejection::kInjectionRefused));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());
  displays.refuse_keys = false;
  take_events();
  ASSERT_TRUE(apply(release("KeyA")));
  EXPECT_THAT(take_events(), IsEmpty());

  // No cursor, no click.
  displays.refuse_cursor = true;
  auto refused = apply(down(2));
  EXPECT_EQ(refused, std::unexpected(InputRejection::kCursorRefused));
  EXPECT_EQ(rejection_text(refused.error()), "Windows rejected the remote cursor position.");
  EXPECT_THAT(take_events(), ElementsAre("move:960,540"));
  EXPECT_THAT(tracker.held_buttons(), ElementsAre(MouseButton::kLeft));
  displays.refuse_cursor = false;

  displays.refuse_wheel = true;
  EXPECT_EQ(apply(scroll(120)), std::unexpected(InputRejection::kInjectionRefused));
}

TEST_F(RemoteInputTrackerTest, ReleaseOfHeldInputLetsGoOfEverythingOnce) {
  ASSERT_TRUE(apply(press("KeyA")));
  ASSERT_TRUE(apply(press("ShiftRight")));
  ASSERT_TRUE(apply(down(2)));
  ASSERT_TRUE(apply(down(0)));
  take_events();

  displays.refuse_injection = true;  // results are not checked: every release is tried
  tracker.release_held();
  EXPECT_THAT(take_events(),
              ElementsAre("key:KeyA:up", "key:ShiftRight:up", "button:left:up", "button:right:up"));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());
  EXPECT_THAT(tracker.held_buttons(), IsEmpty());

  displays.refuse_injection = false;
  tracker.release_held();
  ASSERT_TRUE(apply(up(0)));
  ASSERT_TRUE(apply(release("KeyA")));
  EXPECT_THAT(take_events(), ElementsAre("move:960,540"));
}

}  // namespace
}  // namespace corvane
