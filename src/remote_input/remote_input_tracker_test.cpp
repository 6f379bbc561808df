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
    ASSERT_EQ(apply(press("AltLeft")), std::unexpected(InputRejection::kUnsupportedKey));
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
  EXPECT_THAT(take_events(), ElementsAre("move:960,540", "button:left:down", "move:960,540",
                                         "move:960,540", "move:960,540", "button:left:up",
                                         "move:960,540", "move:1919,1079"));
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
      {"Alt", press("AltLeft"), InputRejection::kUnsupportedKey},
      {"Meta release", release("MetaLeft"), InputRejection::kUnsupportedKey},
      {"F13", press("F13"), InputRejection::kUnsupportedKey},
      {"Key1", press("Key1"), InputRejection::kUnsupportedKey},
      {"Digita", press("Digita"), InputRejection::kUnsupportedKey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.event), std::unexpected(c.rejection)) << c.name;
    EXPECT_THAT(take_events(), IsEmpty()) << c.name;
    EXPECT_THAT(tracker.held_buttons(), ElementsAre(MouseButton::kLeft)) << c.name;
    EXPECT_THAT(tracker.held_keys(), ElementsAre(0x41)) << c.name;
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
  EXPECT_THAT(take_events(), ElementsAre("key:65:down"));  // keys never move the cursor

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
    EXPECT_THAT(take_events(), IsEmpty()) << name;
  }
  // A key pressed earlier is still released, wherever the focus is now.
  ASSERT_TRUE(apply(release("KeyA")));
  ASSERT_TRUE(apply(release("KeyB")));  // refused press: nothing held
  EXPECT_THAT(take_events(), ElementsAre("key:65:up"));
  EXPECT_THAT(tracker.held_keys(), IsEmpty());
}

TEST_F(RemoteInputTrackerTest, BothShiftKeysAndBothLetterCasesShareOneKey) {
  ASSERT_TRUE(apply(press("ShiftLeft")));
  ASSERT_TRUE(apply(press("ShiftRight")));
  ASSERT_TRUE(apply(press("Keyq")));
  ASSERT_TRUE(apply(press("KeyQ")));  // auto-repeat: still one press
  ASSERT_TRUE(apply(release("ShiftLeft")));
  ASSERT_TRUE(apply(release("ShiftRight")));
  ASSERT_TRUE(apply(release("KeyQ")));
  EXPECT_THAT(take_events(),
              ElementsAre("key:16:down", "key:81:down", "key:16:up", "key:81:up"));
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
              ElementsAre("key:16:up", "key:65:up", "button:left:up", "button:right:up"));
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
