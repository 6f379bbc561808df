#include "remote_input/remote_input_tracker.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "remote_input/input_mapping.h"
#include "remote_input/key_table.h"

namespace corvane {
namespace {

using Result = std::expected<void, InputRejection>;

std::unexpected<InputRejection> refuse(InputRejection rejection) {
  return std::unexpected(rejection);
}

// Control characters would act as keys the viewer never pressed (Escape,
// Backspace...); tab and line feed are typed as the Tab and Enter keys.
bool is_typable(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

// What an event costs against the rate limit: one per event, one per
// character of text (at least one, at most the longest text accepted).
std::size_t cost_of(const RemoteInputEvent& event) {
  if (const auto* text = std::get_if<TextInput>(&event)) {
    return std::clamp<std::size_t>(text->text.size(), 1, kMaxTextLength);
  }
  return 1;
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
    case InputRejection::kTextRefused:
      return "Remote text must be 1 to 64 characters without control characters other than tab "
             "and line feed.";
    case InputRejection::kInjectionRefused:
      return "Windows did not accept the remote input event.";
  }
  return "Windows did not accept the remote input event.";
}

RemoteInputTracker::RemoteInputTracker(Clock& clock, DisplaysAndInput& displays)
    : clock_(clock), displays_(displays), window_start_(clock.monotonic_now()) {}

Result RemoteInputTracker::apply(const DisplayRect& grant, const RemoteInputEvent& event) {
  if (!admit(cost_of(event))) return refuse(InputRejection::kRateLimited);
  return std::visit(
      [&](const auto& e) -> Result {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PointerInput>) return pointer(grant, e);
        if constexpr (std::is_same_v<T, ScrollInput>) return scroll(grant, e);
        if constexpr (std::is_same_v<T, KeyInput>) return key(grant, e);
        if constexpr (std::is_same_v<T, TextInput>) return text(grant, e);
        if constexpr (std::is_same_v<T, LockStateInput>) return locks(grant, e);
      },
      event);
}

bool RemoteInputTracker::admit(std::size_t cost) {
  const auto now = clock_.monotonic_now();
  if (now - window_start_ >= kInputRateWindow) {
    window_start_ = now;
    event_count_ = 0;
  }
  // A text that does not fit is refused whole: half a word typed is worse
  // than none.
  if (event_count_ + cost > kMaxEventsPerWindow) return false;
  event_count_ = static_cast<std::uint16_t>(event_count_ + cost);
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
  const auto key = physical_key_for_code(e.code);
  if (!key) return refuse(InputRejection::kUnsupportedKey);

  if (!e.pressed) {
    if (!held_keys_.contains(key->code)) return {};
    // Forgotten even if the release is refused: a key that stays "held" here
    // would be released again and again by every later release of it.
    held_keys_.erase(key->code);
    if (!displays_.send_key(*key, false)) return refuse(InputRejection::kInjectionRefused);
    return {};
  }

  // Keys go to whatever window has the focus; they are let through only
  // while that window is on the monitor the host user shared. A repeat of a
  // held key is checked like a first press: the focus may have moved.
  if (displays_.focused_window_monitor() != grant) return refuse(InputRejection::kNotFocused);
  if (!displays_.send_key(*key, true)) return refuse(InputRejection::kInjectionRefused);
  held_keys_.insert(key->code);
  return {};
}

Result RemoteInputTracker::tap(const PhysicalKey& key) {
  if (!displays_.send_key(key, true)) return refuse(InputRejection::kInjectionRefused);
  if (!displays_.send_key(key, false)) return refuse(InputRejection::kInjectionRefused);
  return {};
}

Result RemoteInputTracker::text(const DisplayRect& grant, const TextInput& e) {
  if (e.text.empty() || e.text.size() > kMaxTextLength ||
      !std::ranges::all_of(e.text, is_typable)) {
    return refuse(InputRejection::kTextRefused);
  }
  if (displays_.focused_window_monitor() != grant) return refuse(InputRejection::kNotFocused);
  static const PhysicalKey kTab = *physical_key_for_code("Tab");
  static const PhysicalKey kEnter = *physical_key_for_code("Enter");
  for (char32_t c : e.text) {
    // What is typed stays typed; the refusal says the rest was not.
    Result typed = c == U'\t'                    ? tap(kTab)
                   : c == U'\n'                  ? tap(kEnter)
                   : displays_.send_character(c) ? Result{}
                                                 : refuse(InputRejection::kInjectionRefused);
    if (!typed) return typed;
  }
  return {};
}

Result RemoteInputTracker::locks(const DisplayRect& grant, const LockStateInput& e) {
  const auto host = displays_.lock_state();
  if (!host) return refuse(InputRejection::kInjectionRefused);
  const bool caps = host->caps_lock != e.caps_lock;
  const bool num = host->num_lock != e.num_lock;
  if (!caps && !num) return {};
  // Toggling is pressing a key, so it follows the rule of every key.
  if (displays_.focused_window_monitor() != grant) return refuse(InputRejection::kNotFocused);
  static const PhysicalKey kCapsLock = *physical_key_for_code("CapsLock");
  static const PhysicalKey kNumLock = *physical_key_for_code("NumLock");
  // A lock key the viewer holds is down already: tapping it would release
  // it under the viewer's finger. Its own release will follow.
  if (caps && !held_keys_.contains(kCapsLock.code)) {
    if (auto tapped = tap(kCapsLock); !tapped) return tapped;
  }
  if (num && !held_keys_.contains(kNumLock.code)) {
    if (auto tapped = tap(kNumLock); !tapped) return tapped;
  }
  return {};
}

void RemoteInputTracker::release_held() {
  for (std::string_view code : held_keys_) {
    if (auto key = physical_key_for_code(code)) displays_.send_key(*key, false);
  }
  for (MouseButton button : held_buttons_) displays_.send_button(button, false);
  held_keys_.clear();
  held_buttons_.clear();
}

}  // namespace corvane
