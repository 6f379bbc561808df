// Clock, random source and device name on Linux.
#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

class SodiumRandom final : public SecureRandom {
 public:
  SodiumRandom() {
    // sodium_init is idempotent and thread-safe; it fails only when the
    // kernel random source is unusable, which randombytes reports itself.
    if (sodium_init() < 0) {
      // randombytes still works; nothing else of libsodium is used here.
    }
  }
  void fill(std::span<unsigned char> out) override { randombytes_buf(out.data(), out.size()); }
};

class EnvironmentDeviceName final : public DeviceNameSource {
 public:
  std::optional<std::string> computer_name_variable() override {
    const char* value = std::getenv("COMPUTERNAME");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::optional<std::string> host_name() override {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
  }
};

}  // namespace

std::unique_ptr<Clock> CreateSystemClock() { return std::make_unique<SystemClocks>(); }
std::unique_ptr<SecureRandom> CreateSecureRandom() { return std::make_unique<SodiumRandom>(); }
std::unique_ptr<DeviceNameSource> CreateDeviceNameSource() {
  return std::make_unique<EnvironmentDeviceName>();
}

Platform Platform::Create() {
  Platform platform;
  platform.credentials = CreateSecretServiceStore();
  platform.displays = CreateX11DisplaysAndInput();
  platform.attention = CreateX11Attention();
  platform.random = CreateSecureRandom();
  platform.clock = CreateSystemClock();
  platform.device_name = CreateDeviceNameSource();
  platform.clipboard = CreateX11Clipboard();
  return platform;
}

}  // namespace corvane
