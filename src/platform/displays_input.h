// Monitors of the desktop and injection of pointer, wheel and key events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A monitor in virtual-desktop coordinates; right and bottom are exclusive.
struct DisplayRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const DisplayRect&) const = default;
};

// A monitor with the name the system gives it, so that people on either
// side of a session can tell which one is meant.
struct NamedDisplay {
  std::string name;
  DisplayRect rect;
  bool operator==(const NamedDisplay&) const = default;
};

enum class MouseButton { kLeft, kMiddle, kRight };

// A key by its place on the keyboard, whatever the layout prints on it. The
// host presses the key at that place and its own layout decides what it
// types, as if the viewer's keyboard were plugged into the host.
struct PhysicalKey {
  std::string_view code;      // the KeyboardEvent.code name, e.g. "KeyA"
  std::string_view xkb_name;  // the XKB name of the same place, e.g. "AC01"
  // The set-1 scan code; keys of the extended part carry 0xE0 in the high
  // byte (right Alt is 0xE038). 0 when the key has none on Windows.
  std::uint16_t scan_code = 0;
  // The Windows virtual key where the layout does not decide it (arrows,
  // keypad, modifiers...); 0 for keys whose meaning the layout gives.
  std::uint16_t virtual_key = 0;
  bool operator==(const PhysicalKey&) const = default;
};

// The lock keys whose state travels with the viewer's keyboard.
struct LockState {
  bool caps_lock = false;
  bool num_lock = false;
  bool operator==(const LockState&) const = default;
};

class DisplaysAndInput {
 public:
  virtual ~DisplaysAndInput() = default;

  // Every monitor whose geometry could be read, in enumeration order;
  // nullopt when the monitors cannot be enumerated at all.
  virtual std::optional<std::vector<DisplayRect>> monitors() = 0;
  // The same monitors in the same order, each with its name. Where the
  // system names none, "Display 1", "Display 2"... in that order.
  virtual std::optional<std::vector<NamedDisplay>> named_monitors() {
    auto rects = monitors();
    if (!rects) return std::nullopt;
    std::vector<NamedDisplay> named;
    for (const DisplayRect& rect : *rects) {
      named.push_back({"Display " + std::to_string(named.size() + 1), rect});
    }
    return named;
  }

  // Each injection answers false when the system refused it.
  virtual bool set_cursor_position(std::int32_t x, std::int32_t y) = 0;
  virtual bool send_button(MouseButton button, bool pressed) = 0;
  // `delta` in wheel units (120 per notch), positive away from the user.
  virtual bool send_wheel(std::int32_t delta) = 0;
  // Presses or releases the key at `key`'s place. A press of a key that is
  // already down is a repeat: the host's applications see it as the key
  // repeating, the host's own auto-repeat never does it for injected keys.
  virtual bool send_key(const PhysicalKey& key, bool pressed) = 0;
  // Types one character (a Unicode scalar value, printable) whatever keys
  // the host's layout has; leaves the keyboard as it found it.
  virtual bool send_character(char32_t character) = 0;
  // The host keyboard's Caps Lock and Num Lock; nullopt when unreadable.
  virtual std::optional<LockState> lock_state() = 0;

  // The monitor of the window that receives keyboard input (the one it
  // overlaps most), exactly as monitors() reports it; nullopt when no window
  // has the focus or it lies on no monitor.
  virtual std::optional<DisplayRect> focused_window_monitor() = 0;
};

}  // namespace corvane
