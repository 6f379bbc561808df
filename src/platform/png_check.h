// Checks that bytes from another computer are a PNG picture this computer
// may put on its clipboard: it decodes completely and stays within the
// limits below. Implemented with the system's own image decoder (libpng on
// Linux, the Windows Imaging Component on Windows).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvane {

inline constexpr std::uint32_t kMaxClipboardImageSide = 16384;
inline constexpr std::uint64_t kMaxClipboardImagePixels = 64ull * 1024 * 1024;

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture's size, or a plain sentence saying why it is refused (never
// any of its content).
std::expected<PngSize, std::string> check_png(std::span<const std::uint8_t> bytes);

}  // namespace corvane
