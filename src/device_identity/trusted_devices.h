// The trusted-device registry: the computers this one has paired with, kept
// as JSON text in the credential store. There is no cached copy: every
// operation reads the stored text again and checks every entry, so a
// registry changed or damaged outside the program is never trusted blindly.
//
// The registry has no lock of its own; its operations run inside commands
// on the command thread, so two changes never overlap.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "device_identity/identity.h"
#include "platform/credential_store.h"

namespace corvane {

// The credential-store account holding the registry.
inline constexpr std::string_view kTrustedDevicesAccount = "trusted-devices-v1";
// Emitted with the whole registry after a pairing (and after a revocation).
inline constexpr std::string_view kTrustedDevicesUpdatedEvent = "trusted-devices-updated";

// One trusted device, as stored and as answered to the interface.
struct TrustedDeviceInfo {
  std::string display_name;
  std::string public_key;   // hexadecimal of the 32 key bytes
  std::string fingerprint;  // 64 lower-case hexadecimal characters
  bool operator==(const TrustedDeviceInfo&) const = default;
};

using TrustedDevices = std::vector<TrustedDeviceInfo>;

// The registry as compact JSON (keys "displayName", "publicKey",
// "fingerprint" in this order, non-ASCII written as itself): the stored
// form and the payload of "trusted-devices-updated".
std::string trusted_devices_json(const TrustedDevices& devices);

class TrustedDeviceRegistry {
 public:
  explicit TrustedDeviceRegistry(CredentialStore& credentials) : credentials_(credentials) {}

  // The stored registry after every check; a missing entry is an empty
  // registry. One bad entry makes the whole registry TrustedDataInvalid.
  std::expected<TrustedDevices, IdentityError> load();

  // The trusted device named by `fingerprint`, or DeviceNotTrusted.
  std::expected<VerifiedDevice, IdentityError> find(std::string_view fingerprint);

  // Trusts the peer of a completed pairing (as received: name, key
  // hexadecimal, fingerprint). A peer already trusted leaves the registry
  // as it is. Either way "trusted-devices-updated" is emitted to `events`
  // with the registry; a failed emission is ignored.
  std::expected<TrustedDevices, IdentityError> add_from_pairing(DeviceIdentityStore& identity,
                                                                EventSink& events,
                                                                std::string_view display_name,
                                                                std::string_view public_key_hex,
                                                                std::string_view fingerprint);

  // Removes every entry named by `fingerprint` (DeviceNotTrusted when there
  // is none) and answers the registry after the change.
  std::expected<TrustedDevices, IdentityError> remove(std::string_view fingerprint);

 private:
  // An entry as stored, and the device it was verified as.
  struct Entry {
    TrustedDeviceInfo info;
    VerifiedDevice device;
  };
  std::expected<std::vector<Entry>, IdentityError> load_verified();
  std::expected<void, IdentityError> store(const TrustedDevices& devices);

  CredentialStore& credentials_;
};

}  // namespace corvane
