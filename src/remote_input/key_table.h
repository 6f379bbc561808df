// The keys remote input presses: every key of a standard 104/105/106/107-key
// keyboard by its KeyboardEvent.code name, with the place it has on the
// host's keyboard (XKB key name, set-1 scan code). The host presses the key
// at that place, so the host's layout decides what it types.
//
// The Meta (Windows) keys are left out on purpose: they open the desktop's
// own menus, which reach beyond the monitor the host user shared. Media and
// browser keys are left out as well: they act on the whole computer.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/displays_input.h"

namespace corvane {

// The key for `code`, or nullopt for a key remote input does not press.
// Names are exact, except that "Key" may be followed by a small letter
// ("Keya" is "KeyA") and a function key's number may have leading zeros
// ("F01" is "F1"), as earlier viewers sent them.
std::optional<PhysicalKey> physical_key_for_code(std::string_view code);

// Every key of the table, in keyboard order (for tests and the X11 lookup).
std::span<const PhysicalKey> physical_keys();

}  // namespace corvane
