// One run of the identity code against the real platform services, as a
// separate process: keyring tests use it to show that a second process sees
// what the first one stored.
//   identity_probe identity   -> "ok <fingerprint> <public key>" or "error <text>"
//   identity_probe trusted    -> "ok <registry JSON>" or "error <text>"
#include <iostream>
#include <string_view>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  using namespace corvane;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  auto credentials = CreateSecretServiceStore();
  auto random = CreateSecureRandom();
  auto device_name = CreateDeviceNameSource();
  DeviceIdentityStore identity(*credentials, *random, *device_name);

  if (mode == "identity") {
    auto own = identity.own_device();
    if (!own) {
      std::cout << "error " << own.error().text() << "\n";
      return 0;
    }
    std::cout << "ok " << own->fingerprint << " " << own->public_key << "\n";
    return 0;
  }
  if (mode == "trusted") {
    auto devices = TrustedDeviceRegistry(identity.credentials()).load();
    if (!devices) {
      std::cout << "error " << devices.error().text() << "\n";
      return 0;
    }
    std::cout << "ok " << trusted_devices_json(*devices) << "\n";
    return 0;
  }
  std::cerr << "usage: identity_probe identity|trusted\n";
  return 2;
}
