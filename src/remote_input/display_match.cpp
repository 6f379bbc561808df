#include "remote_input/display_match.h"

#include <optional>

namespace corvane {

std::string_view display_match_text(DisplayMatchError error) {
  switch (error) {
    case DisplayMatchError::kInvalidDimensions:
      return "The selected display dimensions are invalid.";
    case DisplayMatchError::kEnumerationFailed:
      return "Windows could not enumerate connected displays.";
    case DisplayMatchError::kNoMatchingDisplay:
      return "Remote control requires a full-monitor capture whose dimensions match a "
             "connected display.";
    case DisplayMatchError::kAmbiguousDisplay:
      return "The selected display dimensions match multiple monitors; remote control is "
             "disabled for this layout.";
  }
  return "The selected display dimensions are invalid.";
}

std::expected<DisplayRect, DisplayMatchError> match_display(DisplaysAndInput& displays,
                                                            std::int32_t width,
                                                            std::int32_t height) {
  if (width <= 0 || height <= 0) return std::unexpected(DisplayMatchError::kInvalidDimensions);
  auto monitors = displays.monitors();
  if (!monitors) return std::unexpected(DisplayMatchError::kEnumerationFailed);
  std::optional<DisplayRect> found;
  for (const DisplayRect& monitor : *monitors) {
    if (monitor.width() != width || monitor.height() != height) continue;
    if (found) return std::unexpected(DisplayMatchError::kAmbiguousDisplay);
    found = monitor;
  }
  if (!found) return std::unexpected(DisplayMatchError::kNoMatchingDisplay);
  return *found;
}

}  // namespace corvane
