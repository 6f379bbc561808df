// RemoteInputTracker: turns the viewer's input events into injected input on
// the granted monitor. It limits the event rate, maps positions, translates
// keys (by their place on the keyboard) and buttons, types text, lets keys
// and text through only while a window on that monitor has the focus, and
// remembers which keys and buttons it holds down so that it never sends an
// unmatched release and can let go of everything when control ends.
//
// Not thread-safe: the HostRequestManager owns it and calls it under its
// lock, which also keeps injected events in the order of the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <cstddef>
#include <set>
#include <string_view>

#include "platform/clock.h"
#include "platform/displays_input.h"
#include "remote_input/remote_input_event.h"

namespace corvane {

// Why an event was refused. The text goes to the user after "remote input
// was rejected: ".
enum class InputRejection {
  kRateLimited,
  kOutsideDisplay,
  kCursorRefused,
  kButtonRequired,
  kUnsupportedButton,
  kScrollOutOfRange,
  kUnsupportedKey,
  kNotFocused,
  kTextRefused,
  kInjectionRefused,
};

std::string_view rejection_text(InputRejection rejection);

// A fast viewer cannot flood the host's desktop: at most this many events
// per window, counted whether or not they are injected.
inline constexpr std::chrono::seconds kInputRateWindow{1};
inline constexpr std::uint16_t kMaxEventsPerWindow = 240;
// Ten notches; more in one event is not a wheel but an attempt to jump.
inline constexpr std::int32_t kMaxWheelDistance = 1200;
// One text event carries what an input method composes or a burst of typed
// keys; each character counts against the rate limit like a key.
inline constexpr std::size_t kMaxTextLength = 64;

class RemoteInputTracker {
 public:
  // The rate window starts now. Both references must outlive the tracker.
  RemoteInputTracker(Clock& clock, DisplaysAndInput& displays);
  RemoteInputTracker(const RemoteInputTracker&) = delete;
  RemoteInputTracker& operator=(const RemoteInputTracker&) = delete;

  // Counts `event` against the rate window, then injects it on `grant` (the
  // granted monitor). Call only after the session and its grant have been
  // checked: refusals before this point must not count. A refusal injects
  // nothing that the tracker does not account for.
  std::expected<void, InputRejection> apply(const DisplayRect& grant,
                                            const RemoteInputEvent& event);

  // Releases every held key, then every held button, ignoring the results,
  // and forgets them all. Used when control or the session ends.
  void release_held();

  // The KeyboardEvent.code names of the held keys.
  const std::set<std::string_view>& held_keys() const { return held_keys_; }
  const std::set<MouseButton>& held_buttons() const { return held_buttons_; }

 private:
  bool admit(std::size_t cost);  // the rate limit
  std::expected<void, InputRejection> pointer(const DisplayRect& grant, const PointerInput& e);
  std::expected<void, InputRejection> scroll(const DisplayRect& grant, const ScrollInput& e);
  std::expected<void, InputRejection> key(const DisplayRect& grant, const KeyInput& e);
  std::expected<void, InputRejection> text(const DisplayRect& grant, const TextInput& e);
  std::expected<void, InputRejection> locks(const DisplayRect& grant, const LockStateInput& e);
  std::expected<void, InputRejection> tap(const PhysicalKey& key);
  std::expected<void, InputRejection> place_cursor(const DisplayRect& grant, double x, double y);

  Clock& clock_;
  DisplaysAndInput& displays_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint16_t event_count_ = 0;
  // Keys pressed by us, not yet released, by their code name (the table's
  // own string, so the views stay valid).
  std::set<std::string_view> held_keys_;
  std::set<MouseButton> held_buttons_;
};

}  // namespace corvane
