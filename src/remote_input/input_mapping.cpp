#include "remote_input/input_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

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

std::optional<MouseButton> mouse_button_for(std::uint8_t button) {
  switch (button) {
    case 0:
      return MouseButton::kLeft;
    case 1:
      return MouseButton::kMiddle;
    case 2:
      return MouseButton::kRight;
  }
  return std::nullopt;
}

std::optional<DesktopPoint> map_position(const DisplayRect& monitor, double x, double y) {
  if (!is_fraction(x) || !is_fraction(y)) return std::nullopt;
  return DesktopPoint{pixel(monitor.left, monitor.right, x), pixel(monitor.top, monitor.bottom, y)};
}

}  // namespace corvane
