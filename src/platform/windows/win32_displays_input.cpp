// Monitors and input injection on Windows: monitors from
// EnumDisplayMonitors, input through SendInput, the focused window from
// GetForegroundWindow. The process is made per-monitor DPI aware first, so
// every rectangle and position here is in physical pixels of the virtual
// desktop.
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

DisplayRect rect_of(const RECT& r) { return DisplayRect{r.left, r.top, r.right, r.bottom}; }

std::optional<DisplayRect> monitor_rect(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return rect_of(info.rcMonitor);
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM out) {
  if (auto rect = monitor_rect(monitor)) {
    reinterpret_cast<std::vector<DisplayRect>*>(out)->push_back(*rect);
  }
  return TRUE;
}

// Keys that sit on the extended part of the keyboard (the navigation block
// beside the main keys). Without the flag, an application reading scan
// codes sees the numeric keypad's keys of the same name instead.
bool is_extended_key(std::uint16_t virtual_key) {
  switch (virtual_key) {
    case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME:
    case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN:
    case VK_INSERT: case VK_DELETE:
      return true;
  }
  return false;
}

bool send_one(INPUT& input) { return SendInput(1, &input, sizeof input) == 1; }

bool send_mouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = data;
  input.mi.dwFlags = flags;
  return send_one(input);
}

class Win32DisplaysAndInput final : public DisplaysAndInput {
 public:
  std::optional<std::vector<DisplayRect>> monitors() override {
    std::vector<DisplayRect> out;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out))) {
      return std::nullopt;
    }
    return out;
  }

  // An absolute move over the whole virtual desktop, so that applications
  // see a real pointer movement (which placing the cursor alone does not
  // produce) and the pointer can reach every monitor.
  bool set_cursor_position(std::int32_t x, std::int32_t y) override {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0) return false;
    if (x < left || y < top || x >= left + width || y >= top + height) return false;
    return send_mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
                      normalised(x - left, width), normalised(y - top, height));
  }

  bool send_button(MouseButton button, bool pressed) override {
    DWORD flags = 0;
    switch (button) {
      case MouseButton::kLeft: flags = pressed ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
      case MouseButton::kMiddle: flags = pressed ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
      case MouseButton::kRight: flags = pressed ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
    }
    return send_mouse(flags);
  }

  // Any distance, not only whole notches: Windows passes fractions of a
  // notch on to applications that scroll smoothly.
  bool send_wheel(std::int32_t delta) override {
    return send_mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(delta));
  }

  bool send_key(std::uint16_t virtual_key, bool pressed) override {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    // Applications that read scan codes (games, remote consoles) need both.
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (is_extended_key(virtual_key) ? KEYEVENTF_EXTENDEDKEY : 0) |
                       (pressed ? 0 : KEYEVENTF_KEYUP);
    return send_one(input);
  }

  std::optional<DisplayRect> focused_window_monitor() override {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return std::nullopt;
    return monitor_rect(MonitorFromWindow(window, MONITOR_DEFAULTTONULL));
  }

 private:
  // Windows maps an absolute coordinate c (0..65535) to the pixel
  // floor(c * size / 65536); the smallest c that lands on `pixel` is the
  // rounded-up quotient, which stays inside that pixel for any size up to
  // 65536.
  static LONG normalised(std::int64_t pixel, std::int64_t size) {
    return static_cast<LONG>((pixel * 65536 + size - 1) / size);
  }
};

}  // namespace

std::unique_ptr<DisplaysAndInput> CreateWin32DisplaysAndInput() {
  return std::make_unique<Win32DisplaysAndInput>();
}

}  // namespace corvane
