// Finding the monitor that a remote-control grant is bound to. The host's
// page knows only the pixel size of the captured video, so the monitor is
// found by size, and any size that does not name exactly one monitor is
// refused rather than guessed.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/displays_input.h"

namespace corvane {

enum class DisplayMatchError {
  kInvalidDimensions,  // width or height not positive
  kEnumerationFailed,  // the monitors could not be listed
  kNoMatchingDisplay,  // no monitor has that size
  kAmbiguousDisplay,   // several monitors have that size
};

// The text the user sees; these texts are answered as they are, not
// wrapped in another error.
std::string_view display_match_text(DisplayMatchError error);

// The rectangle of the one monitor of `width` x `height` pixels.
std::expected<DisplayRect, DisplayMatchError> match_display(DisplaysAndInput& displays,
                                                            std::int32_t width,
                                                            std::int32_t height);

}  // namespace corvane
