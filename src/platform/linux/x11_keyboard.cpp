#include "platform/linux/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace corvane::x11 {
namespace {

// Giving a spare keycode a new symbol while the application has not yet
// read the key event of its old one would change what that event types;
// a keycode is only rebound after this pause since its last use.
constexpr std::chrono::milliseconds kRebindPause{30};
// Key symbols of Latin-1 characters are their code points; every other
// character has the Unicode key symbol 0x01000000 + code point.
constexpr KeySym kUnicodeKeySymBase = 0x01000000;

KeySym keysym_for(char32_t character) {
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) {
    return character;
  }
  return kUnicodeKeySymBase + character;
}

// The device id of the XTEST keyboard: the slave keyboard that the server
// creates for XTEST beside the core keyboard; nullopt when there is none.
std::optional<int> find_xtest_keyboard(Display* display) {
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
    return std::nullopt;
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  std::optional<int> found;
  constexpr std::string_view kSuffix = " XTEST keyboard";
  for (int i = 0; devices != nullptr && i < count; ++i) {
    const std::string_view name = devices[i].name != nullptr ? devices[i].name : "";
    if (devices[i].use == XISlaveKeyboard && name.ends_with(kSuffix)) {
      found = devices[i].deviceid;
      break;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}

std::string key_name(const char* name) {
  return std::string(name, strnlen(name, XkbKeyNameLength));
}

}  // namespace

Keyboard::Keyboard(Connection& x) : x_(x) {
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(x_.display(), &opcode, &event_base, &error_base, &major, &minor)) {
    xkb_event_type_ = event_base;
    // A new layout (setxkbmap) may give the key names other keycodes.
    constexpr unsigned kChanges = XkbNewKeyboardNotifyMask | XkbNamesNotifyMask;
    XkbSelectEvents(x_.display(), XkbUseCoreKbd, kChanges, kChanges);
  }
  xtest_keyboard_ = find_xtest_keyboard(x_.display());
  x_.sync_and_take_error();
}

void Keyboard::follow_keymap_changes() {
  // Nothing else is selected on this connection: every event is XKB's.
  while (XPending(x_.display()) > 0) {
    XEvent event;
    XNextEvent(x_.display(), &event);
    if (event.type == xkb_event_type_) names_valid_ = false;
  }
}

bool Keyboard::read_key_names() {
  Display* d = x_.display();
  XkbDescPtr keyboard = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (keyboard == nullptr) return false;
  const bool read = XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success &&
                    keyboard->names != nullptr && keyboard->names->keys != nullptr;
  if (read) {
    names_.clear();
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
      std::string name = key_name(keyboard->names->keys[code].name);
      if (!name.empty()) names_.emplace(std::move(name), static_cast<KeyCode>(code));
    }
    // Aliases (AC12 for BKSL, MENU for COMP...) name the same keys.
    for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = keyboard->names->key_aliases[i];
      if (auto real = names_.find(key_name(alias.real)); real != names_.end()) {
        names_.emplace(key_name(alias.alias), real->second);
      }
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  names_valid_ = read && !x_.sync_and_take_error();
  return names_valid_;
}

std::optional<KeyCode> Keyboard::keycode_named(std::string_view xkb_name) {
  follow_keymap_changes();
  if (!names_valid_ && !read_key_names()) return std::nullopt;
  auto it = names_.find(xkb_name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void Keyboard::suppress_repeat() {
  if (!xtest_keyboard_) return;
  XkbControlsRec controls{};  // per_key_repeat all zero: no key repeats
  XkbDescRec keyboard{};
  keyboard.device_spec = static_cast<unsigned short>(*xtest_keyboard_);
  keyboard.ctrls = &controls;
  XkbSetControls(x_.display(), XkbPerKeyRepeatMask, &keyboard);
}

bool Keyboard::send_key(std::string_view xkb_name, bool pressed) {
  const auto code = keycode_named(xkb_name);
  if (!code) return false;  // the keymap has no key at that place
  Display* d = x_.display();
  if (pressed) {
    // Before every press: someone may have switched repeat back on for all
    // keyboards since the last one (xset r on).
    suppress_repeat();
    if (down_.contains(*code)) XTestFakeKeyEvent(d, *code, False, CurrentTime);
  }
  const bool sent = XTestFakeKeyEvent(d, *code, pressed ? True : False, CurrentTime) != 0;
  if (pressed) {
    down_.insert(*code);
  } else {
    down_.erase(*code);
  }
  return !x_.sync_and_take_error() && sent;
}

bool Keyboard::still_bound(KeyCode keycode, KeySym symbol) {
  int per_keycode = 0;
  KeySym* symbols = XGetKeyboardMapping(x_.display(), keycode, 1, &per_keycode);
  const bool bound = symbols != nullptr && per_keycode > 0 && symbols[0] == symbol;
  if (symbols != nullptr) XFree(symbols);
  return bound;
}

bool Keyboard::bind(KeyCode keycode, KeySym symbol) {
  // Both shift levels: a Shift the viewer holds must not change the character.
  KeySym symbols[2] = {symbol, symbol};
  XChangeKeyboardMapping(x_.display(), keycode, 2, symbols, 1);
  return !x_.sync_and_take_error();
}

std::optional<KeyCode> Keyboard::spare_keycode_for(KeySym symbol) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if (it->second.symbol != symbol) continue;
    if (still_bound(it->first, symbol)) return it->first;
    bindings_.erase(it);  // someone else changed the keymap meanwhile
    break;
  }

  Display* d = x_.display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per_keycode = 0;
  KeySym* symbols = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per_keycode);
  std::optional<KeyCode> spare;
  // From the top: the high keycodes are the ones no keyboard sends.
  for (int code = max; symbols != nullptr && code >= min && !spare; --code) {
    const KeySym* row = symbols + static_cast<std::ptrdiff_t>(code - min) * per_keycode;
    const bool empty = std::all_of(row, row + per_keycode, [](KeySym s) { return s == NoSymbol; });
    if (empty && !down_.contains(static_cast<KeyCode>(code))) spare = static_cast<KeyCode>(code);
  }
  if (symbols != nullptr) XFree(symbols);

  if (!spare) {
    // All spare keycodes carry characters of ours: take the one unused
    // longest, once the application has surely read its last key.
    auto oldest = std::min_element(bindings_.begin(), bindings_.end(), [](auto& a, auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    if (oldest == bindings_.end()) return std::nullopt;
    const auto settled = oldest->second.last_used + kRebindPause;
    if (settled > now) std::this_thread::sleep_until(settled);
    spare = oldest->first;
    bindings_.erase(oldest);
  }
  if (!bind(*spare, symbol)) return std::nullopt;
  bindings_[*spare] = Binding{symbol, now};
  return spare;
}

bool Keyboard::type(char32_t character) {
  const KeySym symbol = keysym_for(character);
  const auto code = spare_keycode_for(symbol);
  if (!code) return false;
  Display* d = x_.display();
  const bool sent = XTestFakeKeyEvent(d, *code, True, CurrentTime) != 0 &&
                    XTestFakeKeyEvent(d, *code, False, CurrentTime) != 0;
  bindings_[*code].last_used = std::chrono::steady_clock::now();
  return !x_.sync_and_take_error() && sent;
}

std::optional<std::chrono::steady_clock::time_point> Keyboard::restore_due() const {
  std::optional<std::chrono::steady_clock::time_point> due;
  for (const auto& [code, binding] : bindings_) {
    const auto at = binding.last_used + kCharacterBindingLifetime;
    if (!due || at < *due) due = at;
  }
  return due;
}

void Keyboard::restore(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (!all && now - it->second.last_used < kCharacterBindingLifetime) {
      ++it;
      continue;
    }
    // A keycode that someone else has bound since is theirs now.
    if (still_bound(it->first, it->second.symbol)) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(x_.display(), it->first, 1, &none, 1);
    }
    it = bindings_.erase(it);
  }
  x_.sync_and_take_error();
}

std::optional<LockState> Keyboard::locks() {
  Display* d = x_.display();
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  // Num Lock is whichever modifier the keymap gives the Num_Lock symbol.
  const unsigned num_lock_mask = XkbKeysymToModifiers(d, XK_Num_Lock);
  LockState result;
  result.caps_lock = (state.locked_mods & LockMask) != 0;
  result.num_lock = num_lock_mask != 0 && (state.locked_mods & num_lock_mask) != 0;
  if (x_.sync_and_take_error()) return std::nullopt;
  return result;
}

}  // namespace corvane::x11
