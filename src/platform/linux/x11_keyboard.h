// The keyboard half of X11 input: keys pressed at their place on the
// keyboard, found by XKB key name in the server's current keymap (so the
// host's layout decides what they type), repeats of held keys, characters
// typed through a spare keycode, and the lock keys' state.
//
// Not thread-safe: X11DisplaysAndInput calls it under its own lock. One
// object serves one connection; a new connection gets a new object.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays_input.h"
#include "platform/linux/x11_connection.h"

namespace corvane::x11 {

// A character's binding stays this long after its last use before the spare
// keycode is given back. The receiving application looks the symbol up
// when it reads the key event, with the keymap it knows by then: a binding
// undone before that would reach it as a key without a symbol.
inline constexpr std::chrono::milliseconds kCharacterBindingLifetime{500};

class Keyboard {
 public:
  explicit Keyboard(Connection& x);
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Presses or releases the key named `xkb_name` (an alias works too). A
  // press of a key this object holds down is sent as a release and a new
  // press: the X server drops a second press of a key that is down, and
  // ordinary X clients see the server's own key repeat the same way.
  bool send_key(std::string_view xkb_name, bool pressed);
  // Binds a spare keycode (one no key of the keymap uses) to the
  // character's key symbol, on both shift levels, and presses it.
  bool type(char32_t character);
  std::optional<LockState> locks();

  // When the bound characters are due to be given back; nullopt when none
  // is bound.
  std::optional<std::chrono::steady_clock::time_point> restore_due() const;
  // Gives back every spare keycode whose binding is still ours and unused
  // for kCharacterBindingLifetime; with `all`, every one at once.
  void restore(bool all);

 private:
  struct Binding {
    KeySym symbol = NoSymbol;
    std::chrono::steady_clock::time_point last_used;
  };

  void follow_keymap_changes();
  bool read_key_names();
  std::optional<KeyCode> keycode_named(std::string_view xkb_name);
  std::optional<KeyCode> spare_keycode_for(KeySym symbol);
  bool bind(KeyCode keycode, KeySym symbol);
  bool still_bound(KeyCode keycode, KeySym symbol);
  void suppress_repeat();

  Connection& x_;
  int xkb_event_type_ = -1;
  std::optional<int> xtest_keyboard_;
  bool names_valid_ = false;
  std::map<std::string, KeyCode, std::less<>> names_;  // XKB key name and aliases
  std::set<KeyCode> down_;                             // keycodes we hold down
  std::map<KeyCode, Binding> bindings_;                // spare keycodes in use
};

}  // namespace corvane::x11
