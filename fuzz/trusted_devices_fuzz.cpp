// The trusted-device registry as read back from the credential store, where
// anything with access to the user's keyring may have changed it. A
// registry it accepts must hold only canonical, verified entries and must
// store and load again as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_identity/trusted_devices.h"
#include "fuzz/fuzz_check.h"
#include "platform/fakes.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeCredentialStore store;
  store.plant(kTrustedDevicesAccount, std::string_view(reinterpret_cast<const char*>(data), size));
  TrustedDeviceRegistry registry(store);
  auto devices = registry.load();
  if (!devices) return 0;

  for (const TrustedDeviceInfo& device : *devices) {
    auto verified = verify_peer(device.display_name, device.public_key, device.fingerprint);
    FUZZ_CHECK(verified.has_value() && verified->fingerprint == device.fingerprint);
    FUZZ_CHECK(registry.find(device.fingerprint).has_value());
  }
  FakeCredentialStore rewritten;
  rewritten.plant(kTrustedDevicesAccount, trusted_devices_json(*devices));
  auto again = TrustedDeviceRegistry(rewritten).load();
  FUZZ_CHECK(again.has_value() && *again == *devices);
  return 0;
}
