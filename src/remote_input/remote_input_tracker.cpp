#include "remote_input/remote_input_tracker.h"

#include <optional>
#include <vector>

#include "remote_input/input_mapping.h"

namespace corvane {
namespace {

using Result = std::expected<void, InputRejection>;

std::unexpected<InputRejection> refuse(InputRejection rejection) {
  return std::unexpected(rejection);
}

}  // namespace

std::string_view rejection_text(InputRejection rejection) {
  switch (rejection) {
    case InputRejection::kRateLimited:
      return "Remote input rate limit exceeded.";
    case InputRejection::kOutsideDisplay:
      return "Remote pointer coordinates are outside the approved display.";
    case InputRejection::kCursorRefused:
      return "Windows rejected the remote cursor position.";
    case InputRejection::kButtonRequired:
      return "A mouse button is required for press and release events.";
    case InputRejection::kUnsupportedButton:
      return "Unsupported remote mouse button.";
    case InputRejection::kScrollOutOfRange:
      return "Remote scroll distance is outside the allowed range.";
    case InputRejection::kUnsupportedKey:
      return "Unsupported remote keyboard key.";
    case InputRejection::kNotFocused:
      return "Keyboard input is allowed only while a window on the approved monitor is "
             "focused.";
    case InputRejection::kInjectionRefused:
      return "Windows did not accept the remote input event.";
  }
  return "Windows did not accept the remote input event.";
}

RemoteInputTracker::RemoteInputTracker(Clock& clock, DisplaysAndInput& displays)
    : clock_(clock), displays_(displays), window_start_(clock.monotonic_now()) {}

Result RemoteInputTracker::apply(const DisplayRect& grant, const RemoteInputEvent& event) {
  if (!admit()) return refuse(InputRejection::kRateLimited);
  return std::visit(
      [&](const auto& e) -> Result {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PointerInput>) return pointer(grant, e);
        if constexpr (std::is_same_v<T, ScrollInput>) return scroll(grant, e);
        if constexpr (std::is_same_v<T, KeyInput>) return key(grant, e);
      },
      event);
}

bool RemoteInputTracker::admit() {
  const auto now = clock_.monotonic_now();
  if (now - window_start_ >= kInputRateWindow) {
    window_start_ = now;
    event_count_ = 0;
  }
  if (event_count_ >= kMaxEventsPerWindow) return false;
  ++event_count_;
  return true;
}

Result RemoteInputTracker::place_cursor(const DisplayRect& grant, double x, double y) {
  auto point = map_position(grant, x, y);
  if (!point) return refuse(InputRejection::kOutsideDisplay);
  if (!displays_.set_cursor_position(point->x, point->y)) {
    return refuse(InputRejection::kCursorRefused);
  }
  return {};
}

Result RemoteInputTracker::pointer(const DisplayRect& grant, const PointerInput& e) {
  // Everything about the event is checked before the cursor moves, so a
  // refused event leaves the desktop untouched.
  if (!map_position(grant, e.x, e.y)) return refuse(InputRejection::kOutsideDisplay);
  std::optional<MouseButton> button;
  if (e.button) {
    button = mouse_button_for(*e.button);
    if (!button) return refuse(InputRejection::kUnsupportedButton);
  } else if (e.action != PointerAction::kMove) {
    return refuse(InputRejection::kButtonRequired);
  }

  if (auto placed = place_cursor(grant, e.x, e.y); !placed) return placed;
  switch (e.action) {
    case PointerAction::kMove:
      return {};  // a button on a move only says what the viewer holds
    case PointerAction::kDown:
      if (held_buttons_.contains(*button)) return {};
      if (!displays_.send_button(*button, true)) return refuse(InputRejection::kInjectionRefused);
      held_buttons_.insert(*button);
      return {};
    case PointerAction::kUp:
      // Only a button we pressed is released: the host's own user may be
      // holding it.
      if (!held_buttons_.contains(*button)) return {};
      // A refused release keeps the button held, so that the release of held
      // input tries again.
      if (!displays_.send_button(*button, false)) return refuse(InputRejection::kInjectionRefused);
      held_buttons_.erase(*button);
      return {};
  }
  return {};
}

Result RemoteInputTracker::scroll(const DisplayRect& grant, const ScrollInput& e) {
  if (e.delta_y == 0 || e.delta_y > kMaxWheelDistance || e.delta_y < -kMaxWheelDistance) {
    return refuse(InputRejection::kScrollOutOfRange);
  }
  if (auto placed = place_cursor(grant, e.x, e.y); !placed) return placed;
  if (!displays_.send_wheel(e.delta_y)) return refuse(InputRejection::kInjectionRefused);
  return {};
}

Result RemoteInputTracker::key(const DisplayRect& grant, const KeyInput& e) {
  const auto virtual_key = virtual_key_for_code(e.code);
  if (!virtual_key) return refuse(InputRejection::kUnsupportedKey);

  if (!e.pressed) {
    if (!held_keys_.contains(*virtual_key)) return {};
    // Forgotten even if the release is refused: a key that stays "held" here
    // would swallow the viewer's next press of it.
    held_keys_.erase(*virtual_key);
    if (!displays_.send_key(*virtual_key, false)) return refuse(InputRejection::kInjectionRefused);
    return {};
  }

  if (held_keys_.contains(*virtual_key)) return {};  // auto-repeat, or the other Shift
  // Keys go to whatever window has the focus; they are let through only
  // while that window is on the monitor the host user shared.
  if (displays_.focused_window_monitor() != grant) return refuse(InputRejection::kNotFocused);
  if (!displays_.send_key(*virtual_key, true)) return refuse(InputRejection::kInjectionRefused);
  held_keys_.insert(*virtual_key);
  return {};
}

void RemoteInputTracker::release_held() {
  for (std::uint16_t virtual_key : held_keys_) displays_.send_key(virtual_key, false);
  for (MouseButton button : held_buttons_) displays_.send_button(button, false);
  held_keys_.clear();
  held_buttons_.clear();
}

}  // namespace corvane
