// DeviceIdentityStore: the device's long-lived Ed25519 signing identity,
// loaded from (or created in) the credential store on first use and kept
// for the rest of the process. The secret seed never leaves this object.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "device_identity/identity.h"
#include "platform/platform.h"

namespace corvane {

// The credential-store account holding the secret seed (64 hex digits).
inline constexpr std::string_view kIdentityAccount = "device-ed25519-v1";
// The name a device goes by when the system gives it none.
inline constexpr std::string_view kFallbackDeviceName = "Windows device";

class DeviceIdentityStore {
 public:
  DeviceIdentityStore(CredentialStore& credentials, SecureRandom& random,
                      DeviceNameSource& device_name);
  ~DeviceIdentityStore();
  DeviceIdentityStore(const DeviceIdentityStore&) = delete;
  DeviceIdentityStore& operator=(const DeviceIdentityStore&) = delete;

  // The device's name, public key and fingerprint (get_device_identity).
  std::expected<DeviceIdentityInfo, IdentityError> own_device();

  // Signs `message` with the device key.
  std::expected<Signature, IdentityError> sign(std::span<const unsigned char> message);

  // Runs `use` with the loaded identity while the identity lock is held, for
  // callers that must read the public key and sign in one step. `use` must
  // not take any other lock.
  using Use = std::function<void(const LoadedIdentity&)>;
  std::expected<void, IdentityError> with_identity(const Use& use);

  CredentialStore& credentials() { return credentials_; }

 private:
  // Makes sure `slot` holds the key: loads the stored seed or, when none is
  // stored, creates and stores one. Runs with the identity lock held.
  std::expected<void, IdentityError> load_or_create(std::optional<KeyPair>& slot);
  // The raw device name: "COMPUTERNAME", else the host name, else the
  // fallback; read afresh on every call.
  std::string device_name();

  CredentialStore& credentials_;
  SecureRandom& random_;
  DeviceNameSource& device_name_;
  Guarded<std::optional<KeyPair>> key_;
};

}  // namespace corvane
