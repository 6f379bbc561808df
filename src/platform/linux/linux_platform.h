// Factories of the Linux implementations of the platform services.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace corvane {

std::unique_ptr<CredentialStore> CreateSecretServiceStore();
std::unique_ptr<DisplaysAndInput> CreateX11DisplaysAndInput();
std::unique_ptr<Attention> CreateX11Attention();
std::unique_ptr<SecureRandom> CreateSecureRandom();
std::unique_ptr<Clock> CreateSystemClock();
std::unique_ptr<DeviceNameSource> CreateDeviceNameSource();
std::unique_ptr<Clipboard> CreateX11Clipboard();

}  // namespace corvane
