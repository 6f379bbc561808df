// The fixed translations of remote input: KeyboardEvent.code names to
// virtual keys, MouseEvent.button numbers to buttons, and fractions of the
// shared monitor to desktop pixels.
//
// Virtual keys are the Windows virtual-key codes; they are the currency of
// DisplaysAndInput on every platform, so the held-key bookkeeping is the
// same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/displays_input.h"

namespace corvane {

// The virtual key for `code`, or nullopt for a key remote input does not
// send (Alt, Meta, the keypad, F13 and above, media keys...). The two Shift
// and the two Control keys share one generic virtual key each.
std::optional<std::uint16_t> virtual_key_for_code(std::string_view code);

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
