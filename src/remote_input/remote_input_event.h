// RemoteInputEvent: one pointer, wheel, key, text or lock-state action of
// the viewer, as it arrives from the host's page. Positions are fractions of the shared
// monitor; the JSON form is read by remote_input_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane {

enum class PointerAction { kMove, kDown, kUp };

struct PointerInput {
  PointerAction action = PointerAction::kMove;
  double x = 0;  // 0 = left edge, 1 = right edge of the monitor
  double y = 0;  // 0 = top edge, 1 = bottom edge
  // A MouseEvent.button number; absent for a plain move.
  std::optional<std::uint8_t> button;
};

struct ScrollInput {
  double x = 0;
  double y = 0;
  // Wheel units, 120 per notch; positive turns the wheel away from the user.
  std::int32_t delta_y = 0;
};

// A key by its place on the viewer's keyboard. A press of a key already
// held is the viewer's auto-repeat.
struct KeyInput {
  std::string code;  // a KeyboardEvent.code name, e.g. "KeyA"
  bool pressed = false;
};

// Characters to type as they are, whatever keys the host's layout has: an
// input method's result, an emoji, or every printable key of a viewer that
// types characters instead of pressing keys.
struct TextInput {
  std::u32string text;  // Unicode scalar values
};

// The viewer's Caps Lock and Num Lock, which the host's follow.
struct LockStateInput {
  bool caps_lock = false;
  bool num_lock = false;
};

using RemoteInputEvent =
    std::variant<PointerInput, ScrollInput, KeyInput, TextInput, LockStateInput>;

}  // namespace corvane
