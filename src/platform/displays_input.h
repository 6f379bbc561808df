// Monitors of the desktop and injection of pointer, wheel and key events.
#pragma once

#include <cstdint>
#include <optional>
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

enum class MouseButton { kLeft, kMiddle, kRight };

class DisplaysAndInput {
 public:
  virtual ~DisplaysAndInput() = default;

  // Every monitor whose geometry could be read, in enumeration order;
  // nullopt when the monitors cannot be enumerated at all.
  virtual std::optional<std::vector<DisplayRect>> monitors() = 0;

  // Each injection answers false when the system refused it.
  virtual bool set_cursor_position(std::int32_t x, std::int32_t y) = 0;
  virtual bool send_button(MouseButton button, bool pressed) = 0;
  // `delta` in wheel units (120 per notch), positive away from the user.
  virtual bool send_wheel(std::int32_t delta) = 0;
  // `virtual_key`: a virtual-key code of the remote-input key table.
  virtual bool send_key(std::uint16_t virtual_key, bool pressed) = 0;

  // The monitor of the window that receives keyboard input (the one it
  // overlaps most), exactly as monitors() reports it; nullopt when no window
  // has the focus or it lies on no monitor.
  virtual std::optional<DisplayRect> focused_window_monitor() = 0;
};

}  // namespace corvane
