// Factories of the Windows implementations of the platform services, and
// the few Win32 helpers they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace corvane {

std::unique_ptr<CredentialStore> CreateCredentialManagerStore();
std::unique_ptr<DisplaysAndInput> CreateWin32DisplaysAndInput();
std::unique_ptr<Attention> CreateWin32Attention();
std::unique_ptr<SecureRandom> CreateSecureRandom();
std::unique_ptr<Clock> CreateSystemClock();
std::unique_ptr<DeviceNameSource> CreateDeviceNameSource();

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

}  // namespace corvane
