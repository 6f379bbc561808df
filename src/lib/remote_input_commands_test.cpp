// Remote control through the commands, on a host whose capture session was
// reached the way the interfaces reach it (challenge, signature, approval,
// capture), with fake monitors and a fake injector.
#include <gtest/gtest.h>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/focus_guard.h"
#include "lib/testing/test_app.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using testing::TestApp;
using namespace test_vector;

class RemoteInputCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
    host.fakes.credentials.plant(kIdentityAccount, kHostSeed);
    viewer.fakes.credentials.plant(kTrustedDevicesAccount,
                                   trusted_devices_json({{"Host PC", std::string(kHostPublic),
                                                          fingerprint_from(kHostPublic)}}));
    host.fakes.credentials.plant(
        kTrustedDevicesAccount,
        trusted_devices_json({{"Viewer PC", std::string(kViewerPublic), viewer_fp}}));
    host.fakes.displays.monitor_list =
        std::vector<DisplayRect>{{0, 0, 1920, 1080}, {1920, -200, 4480, 1240}};

    viewer.asked(fingerprint_from(kHostPublic), kRequestId);
    const Json offer =
        host.value("begin_screen_request_authentication",
                   Json{{"fingerprint", viewer_fp}, {"requestId", kRequestId}}.dump());
    const Json signature = viewer.value("sign_view_screen_challenge",
                                        Json{{"challenge", offer["signedMessage"]},
                                             {"requestId", kRequestId},
                                             {"hostFingerprint", offer["hostFingerprint"]}}
                                            .dump());
    ASSERT_TRUE(host.call("authenticate_screen_request", Json{{"fingerprint", viewer_fp},
                                                              {"requestId", kRequestId},
                                                              {"signature", signature}}
                                                             .dump())
                    .ok);
    ASSERT_TRUE(host.call("respond_to_screen_request",
                          Json{{"requestId", kRequestId}, {"approve", true}}.dump())
                    .ok);
    ASSERT_TRUE(host.call("start_authorized_capture",
                          Json{{"requestId", kRequestId}, {"fingerprint", viewer_fp}}.dump())
                    .ok);
  }

  CommandOutcome grant(int width, int height, std::string id = kRequestId) {
    return host.call("grant_remote_input", Json{{"requestId", id},
                                                {"fingerprint", viewer_fp},
                                                {"displayWidth", width},
                                                {"displayHeight", height}}
                                               .dump());
  }
  CommandOutcome move_to(bool whole_monitor, int width, int height) {
    return host.call("move_remote_input", Json{{"requestId", kRequestId},
                                               {"fingerprint", viewer_fp},
                                               {"wholeMonitor", whole_monitor},
                                               {"displayWidth", width},
                                               {"displayHeight", height}}
                                              .dump());
  }
  CommandOutcome apply(const Json& input) {
    return host.call(
        "apply_remote_input",
        Json{{"requestId", kRequestId}, {"fingerprint", viewer_fp}, {"input", input}}.dump());
  }
  CommandOutcome revoke() {
    return host.call("revoke_remote_input",
                     Json{{"requestId", kRequestId}, {"fingerprint", viewer_fp}}.dump());
  }
  static std::string text(const CommandOutcome& outcome) {
    return Json::parse(outcome.json).get<std::string>();
  }
  std::vector<std::string>& injected() { return host.fakes.displays.events; }

  const std::string viewer_fp = fingerprint_from(kViewerPublic);
  TestApp viewer;
  TestApp host;
};

TEST_F(RemoteInputCommandsTest, ControlIsBoundToTheGrantedMonitorUntilRevoked) {
  const Json move = {{"type", "pointer"}, {"action", "move"}, {"x", 1.0}, {"y", 0.5}};
  EXPECT_EQ(text(apply(move)), "remote input is not authorized for this session");

  ASSERT_EQ(grant(2560, 1440).json, "null");
  EXPECT_EQ(apply(move).json, "null");
  // The last pixel of the right-hand monitor, half way down.
  EXPECT_EQ(injected(), (std::vector<std::string>{"move:4479,520"}));

  host.fakes.displays.focused_monitor = DisplayRect{1920, -200, 4480, 1240};
  EXPECT_EQ(apply({{"type", "key"}, {"code", "KeyA"}, {"pressed", true}}).json, "null");
  EXPECT_EQ(revoke().json, "null");
  // Revoking lets go of the key remote input still held.
  EXPECT_EQ(injected().back(), "key:KeyA:up");
  EXPECT_EQ(text(apply(move)), "remote input is not authorized for this session");
  EXPECT_EQ(text(revoke()), "remote input is not authorized for this session");
}

TEST_F(RemoteInputCommandsTest, TextIsTypedAndItsRefusalsReadAsRejections) {
  ASSERT_EQ(grant(2560, 1440).json, "null");
  host.fakes.displays.focused_monitor = DisplayRect{1920, -200, 4480, 1240};
  EXPECT_EQ(apply({{"type", "text"}, {"text", "€😀"}}).json, "null");
  EXPECT_EQ(injected(), (std::vector<std::string>{"char:U+20AC", "char:U+1F600"}));
  EXPECT_EQ(text(apply({{"type", "text"}, {"text", "a\x1b"}})),
            "remote input was rejected: Remote text must be 1 to 64 characters without control "
            "characters other than tab and line feed.");
  EXPECT_EQ(injected().size(), 2u);
}

TEST_F(RemoteInputCommandsTest, DisplayTextsComeUnwrappedAndKeepAnEarlierGrant) {
  ASSERT_EQ(grant(1920, 1080).json, "null");
  const struct {
    int width, height;
    std::optional<std::vector<DisplayRect>> monitors;
    const char* error;
  } cases[] = {
      {0, 1080, std::nullopt, "The selected display dimensions are invalid."},
      {1280, 720, std::nullopt, "Windows could not enumerate connected displays."},
      {1280, 720, std::vector<DisplayRect>{{0, 0, 1920, 1080}},
       "Remote control requires a full-monitor capture whose dimensions match a connected "
       "display."},
      {1920, 1080, std::vector<DisplayRect>{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}},
       "The selected display dimensions match multiple monitors; remote control is disabled "
       "for this layout."},
  };
  for (const auto& c : cases) {
    host.fakes.displays.monitor_list = c.monitors;
    EXPECT_EQ(text(grant(c.width, c.height)), c.error);
  }
  // The first grant still stands: input lands on the first monitor.
  EXPECT_EQ(apply({{"type", "pointer"}, {"action", "move"}, {"x", 0.0}, {"y", 0.0}}).json, "null");
  EXPECT_EQ(injected(), (std::vector<std::string>{"move:0,0"}));
}

TEST_F(RemoteInputCommandsTest, RefusalsInjectNothing) {
  ASSERT_EQ(grant(1920, 1080).json, "null");
  EXPECT_EQ(text(apply({{"type", "pointer"}, {"action", "move"}, {"x", 0.5}})),
            "invalid args `input` for command `apply_remote_input`: missing member `y`");
  EXPECT_EQ(text(apply({{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"deltaY", 120}})),
            "invalid args `input` for command `apply_remote_input`: unknown member `deltaY`");
  EXPECT_EQ(text(grant(1920, 1080, "ffeeddccbbaa99887766554433221100")),
            "session identifier does not match the active session");
  // Key presses need a focused window on the granted monitor.
  EXPECT_EQ(text(apply({{"type", "key"}, {"code", "KeyA"}, {"pressed", true}})),
            "remote input was rejected: Keyboard input is allowed only while a window on the "
            "approved monitor is focused.");
  EXPECT_TRUE(injected().empty());
}

TEST_F(RemoteInputCommandsTest, EndingTheCaptureReleasesHeldInput) {
  ASSERT_EQ(grant(1920, 1080).json, "null");
  ASSERT_EQ(
      apply({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}}).json,
      "null");
  ASSERT_EQ(host.call("revoke_authorized_capture", Json{{"requestId", kRequestId}}.dump()).json,
            "null");
  EXPECT_EQ(injected(),
            (std::vector<std::string>{"move:960,540", "button:left:down", "button:left:up"}));
}

TEST_F(RemoteInputCommandsTest, HeldInputIsReleasedWhenTheFocusLeavesTheGrantedMonitor) {
  const DisplayRect left{0, 0, 1920, 1080}, right{1920, -200, 4480, 1240};
  const Json press_a = {{"type", "key"}, {"code", "KeyA"}, {"pressed", true}};
  const Json press_button = {
      {"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}};
  // Without a grant there is nothing to guard.
  host.fakes.displays.focused_monitor = right;
  EXPECT_FALSE(FocusGuard::check(host.app.context()));

  ASSERT_EQ(grant(1920, 1080).json, "null");
  const struct {
    const char* name;
    std::optional<DisplayRect> focus;
    bool released;
  } cases[] = {
      {"focus stays on the granted monitor", left, false},
      {"focus on the other monitor", right, true},
      {"no window has the focus", std::nullopt, true},
  };
  for (const auto& c : cases) {
    host.fakes.displays.focused_monitor = left;
    ASSERT_EQ(apply(press_a).json, "null") << c.name;
    ASSERT_EQ(apply(press_button).json, "null") << c.name;
    injected().clear();
    host.fakes.displays.focused_monitor = c.focus;
    EXPECT_EQ(FocusGuard::check(host.app.context()), c.released) << c.name;
    if (c.released) {
      EXPECT_EQ(injected(), (std::vector<std::string>{"key:KeyA:up", "button:right:up"})) << c.name;
      // Released means forgotten: the viewer's own release sends nothing.
      injected().clear();
      EXPECT_EQ(apply({{"type", "key"}, {"code", "KeyA"}, {"pressed", false}}).json, "null");
      EXPECT_TRUE(injected().empty()) << c.name;
    } else {
      EXPECT_TRUE(injected().empty()) << c.name;
      host.app.release_held_input();
      EXPECT_EQ(injected(), (std::vector<std::string>{"key:KeyA:up", "button:right:up"}));
    }
  }
  // Nothing held: nothing to do, wherever the focus is.
  host.fakes.displays.focused_monitor = right;
  EXPECT_FALSE(FocusGuard::check(host.app.context()));
}

TEST_F(RemoteInputCommandsTest, AGrantFollowsTheSharedScreenOrIsSuspended) {
  const Json centre = {{"type", "pointer"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}};
  const Json press_a = {{"type", "key"}, {"code", "KeyA"}, {"pressed", true}};
  const DisplayRect left{0, 0, 1920, 1080}, right{1920, -200, 4480, 1240};
  // Without a grant a switch changes nothing about input.
  EXPECT_EQ(Json::parse(move_to(true, 2560, 1440).json), (Json{{"input", "off"}}));
  EXPECT_EQ(text(apply(centre)), "remote input is not authorized for this session");

  ASSERT_EQ(grant(1920, 1080).json, "null");
  host.fakes.displays.focused_monitor = left;
  ASSERT_EQ(apply(press_a).json, "null");
  injected().clear();

  // To the other monitor: what was held goes up first, then input lands there.
  EXPECT_EQ(Json::parse(move_to(true, 2560, 1440).json), (Json{{"input", "on"}}));
  ASSERT_EQ(apply(centre).json, "null");
  EXPECT_EQ(injected(), (std::vector<std::string>{"key:KeyA:up", "move:3200,520"}));

  // To a window, or to anything no single monitor matches: suspended with
  // the grant's own explanation, and nothing reaches either monitor.
  const struct {
    const char* name;
    bool whole_monitor;
    int width, height;
    std::vector<DisplayRect> monitors;
    const char* reason;
  } refused[] = {
      {"a window of a monitor's size",
       false,
       1920,
       1080,
       {left, right},
       "Remote control requires a full-monitor capture whose dimensions match a connected "
       "display."},
      {"a monitor of no known size",
       true,
       1280,
       720,
       {left, right},
       "Remote control requires a full-monitor capture whose dimensions match a connected "
       "display."},
      {"a size two monitors share",
       true,
       1920,
       1080,
       {left, {1920, 0, 3840, 1080}},
       "The selected display dimensions match multiple monitors; remote control is disabled "
       "for this layout."},
  };
  for (const auto& c : refused) {
    // From input on the right-hand monitor, a key held there...
    host.fakes.displays.monitor_list = std::vector<DisplayRect>{left, right};
    ASSERT_EQ(Json::parse(move_to(true, 2560, 1440).json), (Json{{"input", "on"}})) << c.name;
    host.fakes.displays.focused_monitor = right;
    ASSERT_EQ(apply(press_a).json, "null") << c.name;
    injected().clear();
    host.fakes.displays.monitor_list = c.monitors;
    EXPECT_EQ(Json::parse(move_to(c.whole_monitor, c.width, c.height).json),
              (Json{{"input", "suspended"}, {"reason", c.reason}}))
        << c.name;
    EXPECT_EQ(injected(), (std::vector<std::string>{"key:KeyA:up"})) << c.name;
    EXPECT_EQ(text(apply(centre)), "remote input is not authorized for this session") << c.name;
    // The focus guard has no grant to act on meanwhile.
    EXPECT_FALSE(FocusGuard::check(host.app.context())) << c.name;
    EXPECT_EQ(injected().size(), 1u) << c.name;
  }

  // Back to a monitor that matches: input resumes there.
  host.fakes.displays.monitor_list = std::vector<DisplayRect>{left, right};
  EXPECT_EQ(Json::parse(move_to(true, 1920, 1080).json), (Json{{"input", "on"}}));
  injected().clear();
  ASSERT_EQ(apply(centre).json, "null");
  EXPECT_EQ(injected(), (std::vector<std::string>{"move:960,540"}));
}

TEST_F(RemoteInputCommandsTest, ASuspendedGrantCanBeRevokedAndIsNotRevivedAfterwards) {
  ASSERT_EQ(grant(1920, 1080).json, "null");
  ASSERT_EQ(Json::parse(move_to(false, 800, 600).json)["input"], "suspended");
  EXPECT_EQ(revoke().json, "null");
  EXPECT_EQ(text(revoke()), "remote input is not authorized for this session");
  // Revoked means off: sharing a monitor again does not bring control back.
  EXPECT_EQ(Json::parse(move_to(true, 1920, 1080).json), (Json{{"input", "off"}}));
  EXPECT_EQ(text(apply({{"type", "pointer"}, {"action", "move"}, {"x", 0.0}, {"y", 0.0}})),
            "remote input is not authorized for this session");
  // A switch is only for the active session and its peer.
  EXPECT_EQ(text(host.call("move_remote_input", Json{{"requestId", kRequestId},
                                                     {"fingerprint", fingerprint_from(kHostPublic)},
                                                     {"wholeMonitor", true},
                                                     {"displayWidth", 1920},
                                                     {"displayHeight", 1080}}
                                                    .dump())),
            "remote input is not authorized for this session");
}

TEST_F(RemoteInputCommandsTest, TheMonitorsAreListedWithNamesAndSizes) {
  EXPECT_EQ(Json::parse(host.call("list_displays", "{}").json),
            Json::parse(R"([{"name":"Display 1","width":1920,"height":1080},)"
                        R"({"name":"Display 2","width":2560,"height":1440}])"));
  host.fakes.displays.monitor_list = std::nullopt;
  EXPECT_EQ(text(host.call("list_displays", "{}")),
            "Windows could not enumerate connected displays.");
}

}  // namespace
}  // namespace corvane
