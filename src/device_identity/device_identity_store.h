// DeviceIdentityStore: the device's long-lived Ed25519 signing identity,
// loaded from (or created in) the credential store on first use.
#pragma once

#include "common/guarded.h"
#include "platform/platform.h"

namespace corvane {

class DeviceIdentityStore {
 public:
  DeviceIdentityStore(CredentialStore& credentials, SecureRandom& random,
                      DeviceNameSource& device_name)
      : credentials_(credentials), random_(random), device_name_(device_name) {}
  DeviceIdentityStore(const DeviceIdentityStore&) = delete;
  DeviceIdentityStore& operator=(const DeviceIdentityStore&) = delete;

 private:
  [[maybe_unused]] CredentialStore& credentials_;
  [[maybe_unused]] SecureRandom& random_;
  [[maybe_unused]] DeviceNameSource& device_name_;
};

}  // namespace corvane
