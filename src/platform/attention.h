// Attention signals: a short system sound and a request that the user turn
// to the application window.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane {

// A native window of the window system (an X11 window id on Linux).
using WindowId = std::uint64_t;

class Attention {
 public:
  virtual ~Attention() = default;

  // The system's warning sound. False when the system refused to play it.
  virtual bool play_warning_sound() = 0;

  // Asks the window system to mark `window` as wanting attention until the
  // user activates it. Does nothing when the window is already the active,
  // non-minimised window. The error is the window system's own text.
  virtual std::expected<void, std::string> request_attention(WindowId window) = 0;
};

}  // namespace corvane
