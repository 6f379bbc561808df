#include "remote_input/key_table.h"

#include <array>
#include <string>

namespace corvane {
namespace {

// Windows virtual keys of the keys whose meaning no layout changes. Keys
// that a layout assigns (letters, digits, punctuation, the ISO and Japanese
// extra keys) carry 0 and get theirs from the host's layout.
constexpr std::uint16_t kNone = 0;

// Scan codes and names follow the W3C code table (its "Code Values" for the
// standard keyboard) and the XKB evdev key names.
constexpr std::array kKeys = std::to_array<PhysicalKey>({
    {"Escape", "ESC", 0x01, 0x1B},
    {"F1", "FK01", 0x3B, 0x70},
    {"F2", "FK02", 0x3C, 0x71},
    {"F3", "FK03", 0x3D, 0x72},
    {"F4", "FK04", 0x3E, 0x73},
    {"F5", "FK05", 0x3F, 0x74},
    {"F6", "FK06", 0x40, 0x75},
    {"F7", "FK07", 0x41, 0x76},
    {"F8", "FK08", 0x42, 0x77},
    {"F9", "FK09", 0x43, 0x78},
    {"F10", "FK10", 0x44, 0x79},
    {"F11", "FK11", 0x57, 0x7A},
    {"F12", "FK12", 0x58, 0x7B},
    {"F13", "FK13", 0x64, 0x7C},
    {"F14", "FK14", 0x65, 0x7D},
    {"F15", "FK15", 0x66, 0x7E},
    {"F16", "FK16", 0x67, 0x7F},
    {"F17", "FK17", 0x68, 0x80},
    {"F18", "FK18", 0x69, 0x81},
    {"F19", "FK19", 0x6A, 0x82},
    {"F20", "FK20", 0x6B, 0x83},
    {"F21", "FK21", 0x6C, 0x84},
    {"F22", "FK22", 0x6D, 0x85},
    {"F23", "FK23", 0x6E, 0x86},
    {"F24", "FK24", 0x76, 0x87},
    {"PrintScreen", "PRSC", 0xE037, 0x2C},
    {"ScrollLock", "SCLK", 0x46, 0x91},
    // Pause sends E1 1D 45 on the wire; Windows knows it as 0x45 without the
    // extended flag, and Num Lock as 0x45 with it.
    {"Pause", "PAUS", 0x45, 0x13},

    {"Backquote", "TLDE", 0x29, kNone},
    {"Digit1", "AE01", 0x02, kNone},
    {"Digit2", "AE02", 0x03, kNone},
    {"Digit3", "AE03", 0x04, kNone},
    {"Digit4", "AE04", 0x05, kNone},
    {"Digit5", "AE05", 0x06, kNone},
    {"Digit6", "AE06", 0x07, kNone},
    {"Digit7", "AE07", 0x08, kNone},
    {"Digit8", "AE08", 0x09, kNone},
    {"Digit9", "AE09", 0x0A, kNone},
    {"Digit0", "AE10", 0x0B, kNone},
    {"Minus", "AE11", 0x0C, kNone},
    {"Equal", "AE12", 0x0D, kNone},
    {"IntlYen", "AE13", 0x7D, kNone},
    {"Backspace", "BKSP", 0x0E, 0x08},
    {"Tab", "TAB", 0x0F, 0x09},
    {"KeyQ", "AD01", 0x10, kNone},
    {"KeyW", "AD02", 0x11, kNone},
    {"KeyE", "AD03", 0x12, kNone},
    {"KeyR", "AD04", 0x13, kNone},
    {"KeyT", "AD05", 0x14, kNone},
    {"KeyY", "AD06", 0x15, kNone},
    {"KeyU", "AD07", 0x16, kNone},
    {"KeyI", "AD08", 0x17, kNone},
    {"KeyO", "AD09", 0x18, kNone},
    {"KeyP", "AD10", 0x19, kNone},
    {"BracketLeft", "AD11", 0x1A, kNone},
    {"BracketRight", "AD12", 0x1B, kNone},
    // The key above Enter (US) or left of it (ISO, where XKB calls it AC12,
    // an alias of the same key).
    {"Backslash", "BKSL", 0x2B, kNone},
    {"CapsLock", "CAPS", 0x3A, 0x14},
    {"KeyA", "AC01", 0x1E, kNone},
    {"KeyS", "AC02", 0x1F, kNone},
    {"KeyD", "AC03", 0x20, kNone},
    {"KeyF", "AC04", 0x21, kNone},
    {"KeyG", "AC05", 0x22, kNone},
    {"KeyH", "AC06", 0x23, kNone},
    {"KeyJ", "AC07", 0x24, kNone},
    {"KeyK", "AC08", 0x25, kNone},
    {"KeyL", "AC09", 0x26, kNone},
    {"Semicolon", "AC10", 0x27, kNone},
    {"Quote", "AC11", 0x28, kNone},
    {"Enter", "RTRN", 0x1C, 0x0D},
    {"ShiftLeft", "LFSH", 0x2A, 0xA0},
    {"IntlBackslash", "LSGT", 0x56, kNone},
    {"KeyZ", "AB01", 0x2C, kNone},
    {"KeyX", "AB02", 0x2D, kNone},
    {"KeyC", "AB03", 0x2E, kNone},
    {"KeyV", "AB04", 0x2F, kNone},
    {"KeyB", "AB05", 0x30, kNone},
    {"KeyN", "AB06", 0x31, kNone},
    {"KeyM", "AB07", 0x32, kNone},
    {"Comma", "AB08", 0x33, kNone},
    {"Period", "AB09", 0x34, kNone},
    {"Slash", "AB10", 0x35, kNone},
    {"IntlRo", "AB11", 0x73, kNone},
    {"ShiftRight", "RTSH", 0x36, 0xA1},
    {"ControlLeft", "LCTL", 0x1D, 0xA2},
    {"AltLeft", "LALT", 0x38, 0xA4},
    // AltGr where the host's layout has one: the layout decides.
    {"AltRight", "RALT", 0xE038, 0xA5},
    {"Space", "SPCE", 0x39, 0x20},
    {"ContextMenu", "COMP", 0xE05D, 0x5D},
    {"ControlRight", "RCTL", 0xE01D, 0xA3},
    // The Japanese and Korean keys around the space bar.
    {"NonConvert", "MUHE", 0x7B, 0x1D},
    {"Convert", "HENK", 0x79, 0x1C},
    {"KanaMode", "HKTG", 0x70, 0x15},
    {"Lang1", "HNGL", 0x72, 0x15},
    {"Lang2", "HJCV", 0x71, 0x19},
    {"Lang3", "KATA", 0x78, kNone},
    {"Lang4", "HIRA", 0x77, kNone},

    {"Insert", "INS", 0xE052, 0x2D},
    {"Home", "HOME", 0xE047, 0x24},
    {"PageUp", "PGUP", 0xE049, 0x21},
    {"Delete", "DELE", 0xE053, 0x2E},
    {"End", "END", 0xE04F, 0x23},
    {"PageDown", "PGDN", 0xE051, 0x22},
    {"ArrowUp", "UP", 0xE048, 0x26},
    {"ArrowLeft", "LEFT", 0xE04B, 0x25},
    {"ArrowDown", "DOWN", 0xE050, 0x28},
    {"ArrowRight", "RGHT", 0xE04D, 0x27},

    {"NumLock", "NMLK", 0xE045, 0x90},
    {"NumpadDivide", "KPDV", 0xE035, 0x6F},
    {"NumpadMultiply", "KPMU", 0x37, 0x6A},
    {"NumpadSubtract", "KPSU", 0x4A, 0x6D},
    {"Numpad7", "KP7", 0x47, 0x67},
    {"Numpad8", "KP8", 0x48, 0x68},
    {"Numpad9", "KP9", 0x49, 0x69},
    {"NumpadAdd", "KPAD", 0x4E, 0x6B},
    {"Numpad4", "KP4", 0x4B, 0x64},
    {"Numpad5", "KP5", 0x4C, 0x65},
    {"Numpad6", "KP6", 0x4D, 0x66},
    {"Numpad1", "KP1", 0x4F, 0x61},
    {"Numpad2", "KP2", 0x50, 0x62},
    {"Numpad3", "KP3", 0x51, 0x63},
    {"NumpadEnter", "KPEN", 0xE01C, 0x0D},
    {"Numpad0", "KP0", 0x52, 0x60},
    // The decimal key: its character (point or comma) comes from the layout.
    {"NumpadDecimal", "KPDL", 0x53, kNone},
    {"NumpadEqual", "KPEQ", 0x59, kNone},
    {"NumpadComma", "I129", 0x7E, kNone},
});

// "F" and a number of 1 to 24, leading zeros allowed: the canonical name.
std::optional<std::string> function_key_name(std::string_view digits) {
  constexpr int kHighestFunctionKey = 24;
  if (digits.empty()) return std::nullopt;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > kHighestFunctionKey) return std::nullopt;  // also stops overflow
  }
  if (number < 1) return std::nullopt;
  return "F" + std::to_string(number);
}

std::optional<PhysicalKey> find(std::string_view code) {
  for (const PhysicalKey& key : kKeys) {
    if (key.code == code) return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PhysicalKey> physical_key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'a' && code[3] <= 'z') {
    const char name[] = {'K', 'e', 'y', static_cast<char>(code[3] - 'a' + 'A')};
    return find(std::string_view(name, 4));
  }
  if (code.size() > 1 && code[0] == 'F' && code[1] >= '0' && code[1] <= '9') {
    auto name = function_key_name(code.substr(1));
    if (!name) return std::nullopt;
    return find(*name);
  }
  return find(code);
}

std::span<const PhysicalKey> physical_keys() { return kKeys; }

}  // namespace corvane
