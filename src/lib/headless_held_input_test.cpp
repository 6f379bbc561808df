// Keys and buttons that a viewer holds down on the host are let go of when
// the core ends, whichever way it ends, and when the keyboard focus moves
// to another monitor: `corvane --headless` in its own
// process, with a real capture session (identity and registry in the real
// Secret Service, run under tests/with-keyring) and real input on an X
// server that the test starts, reads back with XQueryKeymap and
// XQueryPointer after the process has gone.
// GoogleTest before Xlib, whose macros (None, Bool...) break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/headless_app.h"
#include "lib/testing/test_app.h"
#include "platform/linux/linux_platform.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using corvane::testing::HeadlessApp;
using corvane::testing::TestApp;
using namespace test_vector;

// A private Xvfb with two monitors side by side, 1920 x 1080 (granted) and
// 1280 x 1080; DISPLAY names it while the test runs, so the app under test
// uses it.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(fds[1], F_SETFD, 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "3200x1080x24", "-noreset",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    display_ = XOpenDisplay(nullptr);
    monitors_ = std::system(
                    "xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 && "
                    "xrandr --setmonitor RIGHT 1280/339x1080/286+1920+0 none >/dev/null 2>&1") == 0;
  }
  ~PrivateXServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Display* display() const { return monitors_ ? display_ : nullptr; }

 private:
  pid_t pid_ = -1;
  bool monitors_ = false;
  Display* display_ = nullptr;
};

class HeadlessHeldInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr) << "Xvfb did not start";
    // The host (the app under test) trusts the viewer; the viewer (in this
    // process, on fakes) trusts the host.
    auto store = CreateSecretServiceStore();
    ASSERT_TRUE(store->write(kIdentityAccount, kHostSeed).has_value());
    ASSERT_TRUE(store
                    ->write(kTrustedDevicesAccount,
                            trusted_devices_json({{"Viewer PC", kViewerPublic, viewer_fp_}}))
                    .has_value());
    viewer_.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
    viewer_.fakes.credentials.plant(
        kTrustedDevicesAccount,
        trusted_devices_json({{"Host PC", kHostPublic, fingerprint_from(kHostPublic)}}));

    // A focused window of ours on the granted monitor: keys may be sent
    // to it. Another on the other monitor, for the focus to move to.
    Display* d = x_.display();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 600, 400, 0, 0, 0);
    other_window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 2100, 100, 600, 400, 0, 0, 0);
    XMapRaised(d, window_);
    XMapRaised(d, other_window_);
    focus(window_);
  }

  void focus(Window w) {
    XSync(x_.display(), False);
    XSetInputFocus(x_.display(), w, RevertToParent, CurrentTime);
    XSync(x_.display(), False);
  }

  // Drives `app` through a capture session with control granted, then holds
  // the left shift key and the left button.
  void hold_input(HeadlessApp& app) {
    const auto call = [&](const std::string& command, const Json& args) {
      app.send(++id_, command, args);
      const Json answer = app.answer(id_);
      EXPECT_EQ(answer.value("ok", false), true) << command << ": " << answer.dump();
      return answer.value("value", Json());
    };
    viewer_.asked(fingerprint_from(kHostPublic), kRequestId);
    const Json offer = call("begin_screen_request_authentication",
                            {{"fingerprint", viewer_fp_}, {"requestId", kRequestId}});
    const Json signature = viewer_.value("sign_view_screen_challenge",
                                         Json{{"challenge", offer["signedMessage"]},
                                              {"requestId", kRequestId},
                                              {"hostFingerprint", offer["hostFingerprint"]}}
                                             .dump());
    call("authenticate_screen_request",
         {{"fingerprint", viewer_fp_}, {"requestId", kRequestId}, {"signature", signature}});
    call("respond_to_screen_request", {{"requestId", kRequestId}, {"approve", true}});
    call("start_authorized_capture", {{"requestId", kRequestId}, {"fingerprint", viewer_fp_}});
    const Json session = {{"requestId", kRequestId}, {"fingerprint", viewer_fp_}};
    Json grant = session;
    grant["displayWidth"] = 1920;
    grant["displayHeight"] = 1080;
    call("grant_remote_input", grant);
    for (const Json& input :
         {Json{{"type", "key"}, {"code", "ShiftLeft"}, {"pressed", true}},
          Json{{"type", "pointer"}, {"action", "down"}, {"x", 0.25}, {"y", 0.25}, {"button", 0}}}) {
      Json apply = session;
      apply["input"] = input;
      call("apply_remote_input", apply);
    }
  }

  bool shift_down() {
    char keys[32] = {};
    XQueryKeymap(x_.display(), keys);
    const KeyCode shift = XKeysymToKeycode(x_.display(), XK_Shift_L);
    return (keys[shift / 8] & (1 << (shift % 8))) != 0;
  }
  bool button_down() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_.display(), DefaultRootWindow(x_.display()), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    return (mask & Button1Mask) != 0;
  }

  PrivateXServer x_;
  const std::string viewer_fp_ = fingerprint_from(kViewerPublic);
  TestApp viewer_;
  Window window_ = 0;
  Window other_window_ = 0;
  int id_ = 0;
};

TEST_F(HeadlessHeldInputTest, HeldKeysAndButtonsAreReleasedOnEveryWayOut) {
  const struct {
    const char* way;
    std::function<void(HeadlessApp&)> end;
  } cases[] = {
      {"end of input", [](HeadlessApp& app) { app.end_input(); }},
      {"SIGTERM", [](HeadlessApp& app) { app.signal(SIGTERM); }},
      {"SIGINT", [](HeadlessApp& app) { app.signal(SIGINT); }},
  };
  for (const auto& c : cases) {
    HeadlessApp app;
    hold_input(app);
    ASSERT_TRUE(shift_down()) << c.way;
    ASSERT_TRUE(button_down()) << c.way;
    c.end(app);
    const int status = app.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.way << ": " << status;
    EXPECT_FALSE(shift_down()) << c.way;
    EXPECT_FALSE(button_down()) << c.way;
  }
}

TEST_F(HeadlessHeldInputTest, FocusOnTheOtherMonitorReleasesHeldInput) {
  HeadlessApp app;
  hold_input(app);
  ASSERT_TRUE(shift_down());
  ASSERT_TRUE(button_down());
  // The host user turns to a window on the other monitor: what the viewer
  // holds must not act on it.
  focus(other_window_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((shift_down() || button_down()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(shift_down());
  EXPECT_FALSE(button_down());
  // The core goes on: the viewer's own release is taken without effect.
  app.send(++id_, "apply_remote_input",
           {{"requestId", kRequestId},
            {"fingerprint", viewer_fp_},
            {"input", {{"type", "key"}, {"code", "ShiftLeft"}, {"pressed", false}}}});
  EXPECT_EQ(app.answer(id_).value("ok", false), true);
}

}  // namespace
}  // namespace corvane
