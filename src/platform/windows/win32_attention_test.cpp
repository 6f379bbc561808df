// Attention on the Wine desktop: the sound call and the flash request for
// windows in and out of the foreground. Wine draws no flashing caption or
// taskbar button, so what the user sees is not checked here.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

HWND make_window(const wchar_t* title, int x) {
  return CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, 100, 300, 200,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

WindowId id_of(HWND window) {
  return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(window));
}

bool becomes_foreground(HWND window) {
  SetForegroundWindow(window);
  for (int i = 0; i < 500; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetForegroundWindow() == window) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Win32AttentionTest, SoundAndFlashRequests) {
  auto attention = CreateWin32Attention();
  EXPECT_TRUE(attention->play_warning_sound());

  HWND app = make_window(L"app", 100);
  HWND other = make_window(L"other", 600);
  ASSERT_NE(app, nullptr);
  ASSERT_NE(other, nullptr);

  // Behind another window, and in front: both succeed (the first flashes,
  // the second leaves the window alone).
  ASSERT_TRUE(becomes_foreground(other));
  EXPECT_TRUE(attention->request_attention(id_of(app)).has_value());
  ASSERT_TRUE(becomes_foreground(app));
  EXPECT_TRUE(attention->request_attention(id_of(app)).has_value());

  DestroyWindow(app);
  DestroyWindow(other);
  for (WindowId gone : {id_of(app), WindowId{0}}) {
    auto refused = attention->request_attention(gone);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Windows error code 1400");
  }
}

}  // namespace
}  // namespace corvane
