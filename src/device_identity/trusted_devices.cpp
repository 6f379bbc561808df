#include "device_identity/trusted_devices.h"

#include "common/strict_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "common/utf8.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kDisplayNameKey[] = "displayName";
constexpr char kPublicKeyKey[] = "publicKey";
constexpr char kFingerprintKey[] = "fingerprint";

IdentityError error(IdentityErrorKind kind) { return IdentityError{kind, {}}; }

IdentityError invalid_data() { return error(IdentityErrorKind::kTrustedDataInvalid); }

// One element: an object with the three string members (others ignored),
// or an array of exactly the three strings in field order.
std::optional<TrustedDeviceInfo> read_entry(const Json& element) {
  const Json* fields[3] = {};
  if (element.is_object()) {
    const char* keys[3] = {kDisplayNameKey, kPublicKeyKey, kFingerprintKey};
    for (int i = 0; i < 3; ++i) {
      auto it = element.find(keys[i]);
      if (it == element.end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else if (element.is_array() && element.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) fields[i] = &element[i];
  } else {
    return std::nullopt;
  }
  for (const Json* field : fields) {
    if (!field->is_string()) return std::nullopt;
  }
  return TrustedDeviceInfo{fields[0]->get<std::string>(), fields[1]->get<std::string>(),
                           fields[2]->get<std::string>()};
}

}  // namespace

std::string trusted_devices_json(const TrustedDevices& devices) {
  Json list = Json::array();
  for (const auto& device : devices) {
    list.push_back(Json{{kDisplayNameKey, device.display_name},
                        {kPublicKeyKey, device.public_key},
                        {kFingerprintKey, device.fingerprint}});
  }
  // ensure_ascii = false: non-ASCII names are written as themselves, which
  // is also what the 2560-byte budget of the stored text is counted on.
  return list.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::expected<TrustedDevices, IdentityError> TrustedDeviceRegistry::load() {
  auto entries = load_verified();
  if (!entries) return std::unexpected(entries.error());
  TrustedDevices devices;
  devices.reserve(entries->size());
  for (auto& entry : *entries) devices.push_back(std::move(entry.info));
  return devices;
}

std::expected<std::vector<TrustedDeviceRegistry::Entry>, IdentityError>
TrustedDeviceRegistry::load_verified() {
  auto stored = credentials_.read(kTrustedDevicesAccount);
  // Two differing stored registries are an inconsistent registry: picking
  // either could bring back a device the user removed.
  if (!stored && stored.error().kind == CredentialError::Kind::kConflicting) {
    return std::unexpected(invalid_data());
  }
  if (!stored) {
    return std::unexpected(
        IdentityError{IdentityErrorKind::kKeyStorageFailed, stored.error().text()});
  }
  if (!*stored) return std::vector<Entry>{};

  auto document = parse_strict_json(**stored);
  if (!document || !document->is_array()) return std::unexpected(invalid_data());

  std::vector<Entry> entries;
  entries.reserve(document->size());
  std::set<std::string, std::less<>> seen;
  for (const Json& element : *document) {
    auto entry = read_entry(element);
    if (!entry) return std::unexpected(invalid_data());
    auto peer = verify_peer(entry->display_name, entry->public_key, entry->fingerprint);
    // Stored fingerprints must be exactly the canonical form; the lenient
    // peer comparison above would let "AB:CD…" through.
    if (!peer || peer->fingerprint != entry->fingerprint ||
        !seen.insert(peer->fingerprint).second) {
      return std::unexpected(invalid_data());
    }
    entries.push_back({std::move(*entry), std::move(peer->device)});
  }
  return entries;
}

std::expected<VerifiedDevice, IdentityError> TrustedDeviceRegistry::find(
    std::string_view fingerprint) {
  auto entries = load_verified();
  if (!entries) return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (fingerprint_matches(entry.info.fingerprint, fingerprint)) return std::move(entry.device);
  }
  return std::unexpected(error(IdentityErrorKind::kDeviceNotTrusted));
}

std::expected<TrustedDevices, IdentityError> TrustedDeviceRegistry::add_from_pairing(
    DeviceIdentityStore& identity, EventSink& events, std::string_view display_name,
    std::string_view public_key_hex, std::string_view fingerprint) {
  auto peer = verify_peer(display_name, public_key_hex, fingerprint);
  if (!peer) return std::unexpected(peer.error());

  auto own = identity.own_device();
  if (!own) return std::unexpected(own.error());
  if (own->fingerprint == peer->fingerprint) {
    return std::unexpected(error(IdentityErrorKind::kSelfTrustRefused));
  }

  auto devices = load();
  if (!devices) return std::unexpected(devices.error());
  const bool known = std::any_of(devices->begin(), devices->end(), [&](const auto& device) {
    return device.fingerprint == peer->fingerprint;
  });
  if (!known) {
    TrustedDevices changed = *devices;
    // The name as verified (trimmed), the key in its canonical spelling.
    changed.push_back(
        {peer->device.display_name, hex_encode(peer->device.public_key), peer->fingerprint});
    if (auto stored = store(changed); !stored) return std::unexpected(stored.error());
    *devices = std::move(changed);
  }
  // Announced even when nothing changed: the interface may have missed the
  // earlier announcement, and the pairing did complete.
  (void)events.emit(kTrustedDevicesUpdatedEvent, trusted_devices_json(*devices));
  return devices;
}

std::expected<TrustedDevices, IdentityError> TrustedDeviceRegistry::remove(
    std::string_view fingerprint) {
  auto devices = load();
  if (!devices) return std::unexpected(devices.error());
  TrustedDevices kept;
  kept.reserve(devices->size());
  for (auto& device : *devices) {
    if (!fingerprint_matches(device.fingerprint, fingerprint)) kept.push_back(std::move(device));
  }
  if (kept.size() == devices->size()) {
    return std::unexpected(error(IdentityErrorKind::kDeviceNotTrusted));
  }
  if (auto stored = store(kept); !stored) return std::unexpected(stored.error());
  return kept;
}

std::expected<void, IdentityError> TrustedDeviceRegistry::store(const TrustedDevices& devices) {
  auto written = credentials_.write(kTrustedDevicesAccount, trusted_devices_json(devices));
  if (!written) {
    return std::unexpected(
        IdentityError{IdentityErrorKind::kKeyStorageFailed, written.error().text()});
  }
  return {};
}

}  // namespace corvane
