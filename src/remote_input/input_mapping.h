// The fixed translations of remote input: MouseEvent.button numbers to
// buttons, and fractions of the shared monitor to desktop pixels. Keys have
// their own table (key_table.h).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/displays_input.h"

namespace corvane {

// 0 left, 1 middle, 2 right; nullopt for any other number.
std::optional<MouseButton> mouse_button_for(std::uint8_t button);

struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// The pixel of `monitor` at fractions (x, y): 0 is the first pixel, 1 the
// last, rounded half away from zero. nullopt unless both are finite and
// within [0, 1].
std::optional<DesktopPoint> map_position(const DisplayRect& monitor, double x, double y);

}  // namespace corvane
