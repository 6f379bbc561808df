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

// Keys of the extended part of the keyboard carry 0xE0 in the high byte of
// their scan code; Windows takes that as KEYEVENTF_EXTENDEDKEY. Without the
// flag, the navigation keys would arrive as the keypad's keys of the same
// name and right Alt as left Alt.
constexpr std::uint16_t kExtendedPrefix = 0xE0;

bool send_one(INPUT& input) { return SendInput(1, &input, sizeof input) == 1; }

INPUT key_input(WORD virtual_key, WORD scan, DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtual_key;
  input.ki.wScan = scan;
  input.ki.dwFlags = flags;
  return input;
}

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
      case MouseButton::kLeft:
        flags = pressed ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        break;
      case MouseButton::kMiddle:
        flags = pressed ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        break;
      case MouseButton::kRight:
        flags = pressed ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        break;
    }
    return send_mouse(flags);
  }

  // Any distance, not only whole notches: Windows passes fractions of a
  // notch on to applications that scroll smoothly.
  bool send_wheel(std::int32_t delta) override {
    return send_mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(delta));
  }

  // The key goes by its scan code, so the host's layout decides what it
  // types. The virtual key travels along: Wine ignores KEYEVENTF_SCANCODE
  // and reads only the virtual key, which it then has from the same
  // layout (MapVirtualKeyExW) or, for keys no layout changes, from our table.
  bool send_key(const PhysicalKey& key, bool pressed) override {
    if (key.scan_code == 0) return false;
    const bool extended = (key.scan_code >> 8) == kExtendedPrefix;
    const WORD scan = key.scan_code & 0xFF;
    const DWORD up = pressed ? 0 : KEYEVENTF_KEYUP;
    // Pause is E1 1D 45 on the wire, which no scan code of SendInput can
    // say (0x45 alone is Num Lock): it goes by virtual key.
    if (key.virtual_key == VK_PAUSE) {
      INPUT input = key_input(VK_PAUSE, scan, up);
      return send_one(input);
    }
    WORD virtual_key = key.virtual_key;
    if (virtual_key == 0) {
      virtual_key =
          static_cast<WORD>(MapVirtualKeyExW(scan, MAPVK_VSC_TO_VK_EX, GetKeyboardLayout(0)));
    }
    INPUT input = key_input(virtual_key, scan,
                            KEYEVENTF_SCANCODE | (extended ? KEYEVENTF_EXTENDEDKEY : 0) | up);
    // A press of a key that is down already is the viewer's repeat; Windows
    // passes it on as one (the previous-state bit of WM_KEYDOWN set).
    return send_one(input);
  }

  // One press and release of VK_PACKET per UTF-16 unit (a character beyond
  // the basic plane is two), all in one call so that nothing the host's
  // own user types lands between the halves.
  bool send_character(char32_t character) override {
    WORD units[2];
    int count = 0;
    if (character >= 0x10000) {
      const char32_t v = character - 0x10000;
      units[count++] = static_cast<WORD>(0xD800 + (v >> 10));
      units[count++] = static_cast<WORD>(0xDC00 + (v & 0x3FF));
    } else {
      units[count++] = static_cast<WORD>(character);
    }
    INPUT inputs[4];
    UINT n = 0;
    for (int i = 0; i < count; ++i) {
      inputs[n++] = key_input(0, units[i], KEYEVENTF_UNICODE);
      inputs[n++] = key_input(0, units[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP);
    }
    return SendInput(n, inputs, sizeof(INPUT)) == n;
  }

  // The toggle bit of each lock key, as the system keeps it.
  std::optional<LockState> lock_state() override {
    return LockState{(GetKeyState(VK_CAPITAL) & 1) != 0, (GetKeyState(VK_NUMLOCK) & 1) != 0};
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
