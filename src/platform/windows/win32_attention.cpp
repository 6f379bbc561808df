// Attention on Windows: the exclamation sound, and the caption and taskbar
// button of the app's window flashing until the user brings it forward.
#include <windows.h>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

// Until the window comes to the foreground: every flash, no fixed count.
constexpr DWORD kFlashUntilForeground = FLASHW_ALL | FLASHW_TIMERNOFG;
constexpr UINT kFlashForever = 0xFFFFFFFF;

class Win32Attention final : public Attention {
 public:
  bool play_warning_sound() override { return MessageBeep(MB_ICONWARNING) != 0; }

  std::expected<void, std::string> request_attention(WindowId id) override {
    HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
    if (window == nullptr || !IsWindow(window)) {
      return std::unexpected(windows_error_text(ERROR_INVALID_WINDOW_HANDLE));
    }
    // The app's window belongs to the browser process; the foreground
    // window, not this thread's active window, is what the user works in.
    if (GetForegroundWindow() == window && !IsIconic(window)) return {};
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = window;
    flash.dwFlags = kFlashUntilForeground;
    flash.uCount = kFlashForever;
    flash.dwTimeout = 0;
    // The answer is the window's previous state, not success or failure.
    FlashWindowEx(&flash);
    return {};
  }
};

}  // namespace

std::unique_ptr<Attention> CreateWin32Attention() { return std::make_unique<Win32Attention>(); }

}  // namespace corvane
