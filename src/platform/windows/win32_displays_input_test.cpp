// Monitors and input injection on the Wine desktop that tests/with-wine
// prepares: one X screen of 3200 x 1080 split into two monitors side by
// side, 1920 x 1080 and 1280 x 1024. The remote-input tracker of the core
// drives the Win32 layer; the cursor is read back with GetCursorPos and
// keys, buttons and the wheel are received by a window of this test.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/fakes.h"
#include "platform/windows/windows_platform.h"
#include "remote_input/remote_input_tracker.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr DisplayRect kLeft{0, 0, 1920, 1080};
constexpr DisplayRect kRight{1920, 0, 3200, 1024};

struct Received {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<Received> received;  // filled by the test window's procedure

LRESULT CALLBACK record(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MOUSEWHEEL:
      received.push_back({message, wparam, lparam});
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Pumps this thread's messages until `done` holds or the limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

POINT cursor() {
  POINT point{-1, -1};
  GetCursorPos(&point);
  return point;
}

class Win32InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_process_per_monitor_dpi_aware();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = record;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"CorvaneInputTest";
    RegisterClassW(&window_class);
  }

  void SetUp() override {
    received.clear();
    window_ =
        CreateWindowExW(0, L"CorvaneInputTest", L"input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                        2200, 200, 600, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    focus();
  }

  void TearDown() override {
    tracker_.release_held();
    DestroyWindow(window_);
    pump();
  }

  void focus() {
    SetForegroundWindow(window_);
    ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == window_; }));
  }

  void move_window_to(int x, int y) {
    SetWindowPos(window_, nullptr, x, y, 600, 400, SWP_NOZORDER | SWP_NOSIZE);
    pump();
  }

  // The window's client-area centre in fractions of `monitor`.
  std::pair<double, double> window_centre_on(const DisplayRect& monitor) {
    RECT client;
    GetClientRect(window_, &client);
    POINT centre{(client.right - client.left) / 2, (client.bottom - client.top) / 2};
    ClientToScreen(window_, &centre);
    return {double(centre.x - monitor.left) / (monitor.width() - 1),
            double(centre.y - monitor.top) / (monitor.height() - 1)};
  }

  bool got(UINT message, WPARAM wparam) {
    return eventually([&] {
      for (const auto& r : received) {
        if (r.message == message && r.wparam == wparam) return true;
      }
      return false;
    });
  }

  HWND window_ = nullptr;
  std::unique_ptr<DisplaysAndInput> displays_ = CreateWin32DisplaysAndInput();
  FakeClock clock_;
  RemoteInputTracker tracker_{clock_, *displays_};
};

TEST_F(Win32InputTest, MonitorsAreThoseOfTheLayout) {
  EXPECT_THAT(displays_->monitors().value(), UnorderedElementsAre(kLeft, kRight));
}

TEST_F(Win32InputTest, PointerLandsOnTheMappedPixelOfEitherMonitor) {
  const struct {
    DisplayRect grant;
    double x, y;
    LONG want_x, want_y;
  } cases[] = {
      {kLeft, 0, 0, 0, 0},
      {kLeft, 1, 1, 1919, 1079},
      {kLeft, 0.5, 0.5, 960, 540},
      {kRight, 0, 0, 1920, 0},
      {kRight, 1, 1, 3199, 1023},
      {kRight, 0.25, 0.25, 2240, 256},
      {kRight, 0.001, 0.999, 1921, 1022},
  };
  for (const auto& c : cases) {
    auto applied = tracker_.apply(c.grant, PointerInput{PointerAction::kMove, c.x, c.y, {}});
    ASSERT_TRUE(applied.has_value()) << c.x << "," << c.y;
    EXPECT_TRUE(eventually([&] { return cursor().x == c.want_x && cursor().y == c.want_y; }))
        << "wanted " << c.want_x << "," << c.want_y << " got " << cursor().x << "," << cursor().y;
  }
  // Outside the virtual desktop nothing is sent.
  EXPECT_FALSE(displays_->set_cursor_position(3200, 0));
  EXPECT_FALSE(displays_->set_cursor_position(-1, 0));
}

TEST_F(Win32InputTest, ButtonsAndWheelReachTheWindowUnderThePointer) {
  auto [x, y] = window_centre_on(kRight);
  ASSERT_TRUE(tracker_.apply(kRight, PointerInput{PointerAction::kDown, x, y, 0}).has_value());
  ASSERT_TRUE(tracker_.apply(kRight, PointerInput{PointerAction::kUp, x, y, 0}).has_value());
  ASSERT_TRUE(tracker_.apply(kRight, PointerInput{PointerAction::kDown, x, y, 2}).has_value());
  ASSERT_TRUE(tracker_.apply(kRight, PointerInput{PointerAction::kUp, x, y, 2}).has_value());
  // Half a notch towards the user: passed on as it is.
  ASSERT_TRUE(tracker_.apply(kRight, ScrollInput{x, y, -60}).has_value());
  ASSERT_TRUE(eventually([] { return received.size() >= 5; }));

  std::vector<UINT> messages;
  for (const auto& r : received) messages.push_back(r.message);
  EXPECT_THAT(messages, ElementsAre(WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP,
                                    WM_MOUSEWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(received.back().wparam), -60);
}

TEST_F(Win32InputTest, KeysReachTheFocusedWindowWithTheExtendedFlagWhereNeeded) {
  for (const char* code : {"KeyA", "ArrowLeft"}) {
    ASSERT_TRUE(tracker_.apply(kRight, KeyInput{code, true}).has_value()) << code;
    ASSERT_TRUE(tracker_.apply(kRight, KeyInput{code, false}).has_value()) << code;
  }
  ASSERT_TRUE(got(WM_KEYUP, VK_LEFT));
  auto extended = [](const Received& r) { return (r.lparam >> 24 & 1) != 0; };
  std::vector<std::pair<UINT, WPARAM>> keys;
  for (const auto& r : received) {
    if (r.message != WM_KEYDOWN && r.message != WM_KEYUP) continue;  // not the WM_CHARs
    keys.emplace_back(r.message, r.wparam);
    EXPECT_EQ(extended(r), r.wparam == VK_LEFT) << r.wparam;
    // The scan code travels with the virtual key.
    EXPECT_NE(r.lparam >> 16 & 0xFF, 0) << r.wparam;
  }
  EXPECT_THAT(keys, ElementsAre(std::pair<UINT, WPARAM>(WM_KEYDOWN, 'A'),
                                std::pair<UINT, WPARAM>(WM_KEYUP, 'A'),
                                std::pair<UINT, WPARAM>(WM_KEYDOWN, VK_LEFT),
                                std::pair<UINT, WPARAM>(WM_KEYUP, VK_LEFT)));
}

TEST_F(Win32InputTest, KeysNeedTheFocusedWindowOnTheGrantedMonitor) {
  EXPECT_EQ(displays_->focused_window_monitor(), kRight);
  auto refused = tracker_.apply(kLeft, KeyInput{"KeyB", true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), InputRejection::kNotFocused);

  move_window_to(100, 100);
  focus();
  EXPECT_EQ(displays_->focused_window_monitor(), kLeft);
  ASSERT_TRUE(tracker_.apply(kLeft, KeyInput{"KeyB", true}).has_value());
  ASSERT_TRUE(got(WM_KEYDOWN, 'B'));

  // A key held since is still released after the window moved away.
  move_window_to(2200, 200);
  focus();
  ASSERT_TRUE(tracker_.apply(kLeft, KeyInput{"KeyB", false}).has_value());
  ASSERT_TRUE(got(WM_KEYUP, 'B'));
}

TEST_F(Win32InputTest, AHeldKeyRepeatsAndAltArrivesAsASystemKey) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tracker_.apply(kRight, KeyInput{"KeyA", true}));
  ASSERT_TRUE(tracker_.apply(kRight, KeyInput{"KeyA", false}));
  ASSERT_TRUE(tracker_.apply(kRight, KeyInput{"AltLeft", true}));
  ASSERT_TRUE(tracker_.apply(kRight, KeyInput{"AltLeft", false}));
  ASSERT_TRUE(got(WM_SYSKEYUP, VK_MENU));
  std::vector<std::pair<UINT, WPARAM>> keys;
  std::vector<bool> was_down;  // the previous-state bit of each key-down
  for (const auto& r : received) {
    if (r.message == WM_CHAR) continue;
    keys.emplace_back(r.message, r.wparam);
    if (r.message == WM_KEYDOWN) was_down.push_back((r.lparam >> 30 & 1) != 0);
  }
  EXPECT_THAT(keys, ElementsAre(std::pair<UINT, WPARAM>(WM_KEYDOWN, 'A'),
                                std::pair<UINT, WPARAM>(WM_KEYDOWN, 'A'),
                                std::pair<UINT, WPARAM>(WM_KEYDOWN, 'A'),
                                std::pair<UINT, WPARAM>(WM_KEYUP, 'A'),
                                std::pair<UINT, WPARAM>(WM_SYSKEYDOWN, VK_MENU),
                                std::pair<UINT, WPARAM>(WM_SYSKEYUP, VK_MENU)));
  EXPECT_THAT(was_down, ElementsAre(false, true, true));
}

TEST_F(Win32InputTest, TextArrivesAsTheCharactersSentWhateverTheLayout) {
  const std::u32string text = U"Grüße, €, ñ, 😀";
  ASSERT_TRUE(tracker_.apply(kRight, TextInput{text}));
  const std::wstring expected = L"Grüße, €, ñ, 😀";  // the emoji as two UTF-16 units
  std::wstring chars;
  ASSERT_TRUE(eventually([&] {
    chars.clear();
    for (const auto& r : received) {
      if (r.message == WM_CHAR) chars += static_cast<wchar_t>(r.wparam);
    }
    return chars.size() >= expected.size();
  })) << "only "
      << chars.size() << " characters arrived";
  EXPECT_TRUE(chars == expected);
}

}  // namespace
}  // namespace corvane
