#include <gtest/gtest.h>

#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using testing::TestApp;

TEST(AttentionCommandsTest, NotifyIncomingRequest) {
  struct Case {
    std::optional<WindowId> window;
    std::optional<std::string> attention_error;
    bool sound_fails;
    std::optional<std::string> error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {7, std::nullopt, false, std::nullopt, {"attention:7", "sound"}},
      {std::nullopt,
       std::nullopt,
       false,
       "The Corvane window is unavailable for request notifications.",
       {}},
      {7,
       "BadWindow (invalid Window parameter)",
       false,
       "Could not highlight the Corvane window: BadWindow (invalid Window parameter)",
       {"attention:7"}},
      {7,
       std::nullopt,
       true,
       "Windows could not play the notification sound.",
       {"attention:7", "sound"}},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.window.window = c.window;
    t.fakes.attention.attention_error = c.attention_error;
    t.fakes.attention.sound_fails = c.sound_fails;
    auto outcome = t.call("notify_incoming_request");
    EXPECT_EQ(outcome.ok, !c.error);
    EXPECT_EQ(Json::parse(outcome.json), c.error ? Json(*c.error) : Json());
    EXPECT_EQ(t.fakes.attention.calls, c.calls);
  }
}

TEST(AttentionCommandsTest, NotificationSoundEveryTime) {
  TestApp t;
  EXPECT_EQ(t.call("play_notification_sound").json, "null");
  EXPECT_EQ(t.call("play_notification_sound").json, "null");
  EXPECT_EQ(t.fakes.attention.calls, (std::vector<std::string>{"sound", "sound"}));
  t.fakes.attention.sound_fails = true;
  EXPECT_EQ(t.value("play_notification_sound"), "Windows could not play the notification sound.");
}

}  // namespace
}  // namespace corvane
