// Factories of the Windows implementations of the platform services, and
// the few Win32 helpers they share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace corvane {

std::unique_ptr<CredentialStore> CreateCredentialManagerStore();
std::unique_ptr<DisplaysAndInput> CreateWin32DisplaysAndInput();
std::unique_ptr<Attention> CreateWin32Attention();
std::unique_ptr<SecureRandom> CreateSecureRandom();
std::unique_ptr<Clock> CreateSystemClock();
std::unique_ptr<DeviceNameSource> CreateDeviceNameSource();
std::unique_ptr<Clipboard> CreateWin32Clipboard();

// Coordinates in physical pixels: without this, a scaled monitor reports
// and accepts positions in its scaled size and the monitor a capture shows
// would never match by size. Idempotent; the first call wins.
void make_process_per_monitor_dpi_aware();

// "Windows ERROR_NOT_FOUND" for the codes the credential store names,
// "Windows error code N" for any other.
std::string windows_error_text(std::uint32_t code);

// UTF-8 <-> UTF-16 conversions that refuse what is not text (unpaired
// surrogates, invalid UTF-8) instead of substituting characters.
std::optional<std::wstring> utf8_to_wide(std::string_view text);
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// A decoded picture: rows top to bottom without padding, four bytes per
// pixel in the order blue, green, red, alpha (not premultiplied).
struct BgraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The clipboard's picture conversions, with the Windows Imaging Component
// and within the limits of png_check.h; the errors are check_png's texts.
std::expected<BgraPicture, std::string> decode_png_to_bgra(std::span<const std::uint8_t> png);
// A CF_DIB or CF_DIBV5 clipboard bitmap (header, colour table, pixels) as
// a PNG file.
std::expected<std::vector<std::uint8_t>, std::string> png_from_dib(
    std::span<const std::uint8_t> dib);

}  // namespace corvane
