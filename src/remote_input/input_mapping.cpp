#include "remote_input/input_mapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 31> kNamedKeys = {{
    {"Backspace", 0x08},   {"Tab", 0x09},        {"Enter", 0x0D},        {"ShiftLeft", 0x10},
    {"ShiftRight", 0x10},  {"ControlLeft", 0x11}, {"ControlRight", 0x11}, {"CapsLock", 0x14},
    {"Escape", 0x1B},      {"Space", 0x20},      {"PageUp", 0x21},       {"PageDown", 0x22},
    {"End", 0x23},         {"Home", 0x24},       {"ArrowLeft", 0x25},    {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},  {"ArrowDown", 0x28},  {"Insert", 0x2D},       {"Delete", 0x2E},
    {"Semicolon", 0xBA},   {"Equal", 0xBB},      {"Comma", 0xBC},        {"Minus", 0xBD},
    {"Period", 0xBE},      {"Slash", 0xBF},      {"Backquote", 0xC0},    {"BracketLeft", 0xDB},
    {"Backslash", 0xDC},   {"BracketRight", 0xDD}, {"Quote", 0xDE},
}};

constexpr std::uint16_t kVirtualKeyA = 0x41;
constexpr std::uint16_t kVirtualKey0 = 0x30;
constexpr std::uint16_t kVirtualKeyF1 = 0x70;
constexpr int kHighestFunctionKey = 12;

// "F" followed by 1 to 12 in decimal; leading zeros are allowed ("F01").
std::optional<std::uint16_t> function_key(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > kHighestFunctionKey) return std::nullopt;  // also stops overflow
  }
  if (number < 1) return std::nullopt;
  return static_cast<std::uint16_t>(kVirtualKeyF1 + number - 1);
}

// A coordinate of the monitor's span [first, first + length - 1].
std::int32_t pixel(std::int32_t first, std::int32_t end, double fraction) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  const double last_offset = static_cast<double>(std::int64_t{end} - first - 1);
  // std::round rounds half away from zero.
  const double offset = std::clamp(std::round(fraction * last_offset), kMin, kMax);
  const std::int64_t result = first + static_cast<std::int64_t>(offset);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      result, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool is_fraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

std::optional<std::uint16_t> virtual_key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) {
    const char letter = code[3];
    if (letter >= 'A' && letter <= 'Z') return kVirtualKeyA + (letter - 'A');
    if (letter >= 'a' && letter <= 'z') return kVirtualKeyA + (letter - 'a');
    return std::nullopt;
  }
  if (code.size() == 6 && code.starts_with("Digit")) {
    const char digit = code[5];
    if (digit >= '0' && digit <= '9') return kVirtualKey0 + (digit - '0');
    return std::nullopt;
  }
  if (code.starts_with("F")) {
    if (auto key = function_key(code.substr(1))) return key;
  }
  for (const auto& [name, key] : kNamedKeys) {
    if (name == code) return key;
  }
  return std::nullopt;
}

std::optional<MouseButton> mouse_button_for(std::uint8_t button) {
  switch (button) {
    case 0: return MouseButton::kLeft;
    case 1: return MouseButton::kMiddle;
    case 2: return MouseButton::kRight;
  }
  return std::nullopt;
}

std::optional<DesktopPoint> map_position(const DisplayRect& monitor, double x, double y) {
  if (!is_fraction(x) || !is_fraction(y)) return std::nullopt;
  return DesktopPoint{pixel(monitor.left, monitor.right, x), pixel(monitor.top, monitor.bottom, y)};
}

}  // namespace corvane
