#include "device_identity/device_identity_store.h"

#include <sodium.h>

#include "common/utf8.h"

namespace corvane {
namespace {

constexpr std::size_t kSeedBytes = 32;

IdentityError key_storage_failed(const CredentialError& error) {
  return IdentityError{IdentityErrorKind::kKeyStorageFailed, error.text()};
}

IdentityError lock_unavailable() {
  return IdentityError{IdentityErrorKind::kIdentityLockUnavailable, {}};
}

// Wipes a buffer that held the seed or its hexadecimal text on every path
// out of the scope.
template <typename Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { sodium_memzero(buffer_.data(), buffer_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

bool usable_name(const std::optional<std::string>& name) {
  return name && is_valid_utf8(*name) && !trim_white_space(*name).empty();
}

}  // namespace

DeviceIdentityStore::DeviceIdentityStore(CredentialStore& credentials, SecureRandom& random,
                                         DeviceNameSource& device_name)
    : credentials_(credentials), random_(random), device_name_(device_name) {}

DeviceIdentityStore::~DeviceIdentityStore() = default;

std::expected<void, IdentityError> DeviceIdentityStore::load_or_create(
    std::optional<KeyPair>& slot) {
  if (slot) return {};

  auto stored = credentials_.read(kIdentityAccount);
  // Two differing stored keys: either may be the one our pairings know, so
  // neither is used (and no new one is made).
  if (!stored && stored.error().kind == CredentialError::Kind::kConflicting) {
    return std::unexpected(IdentityError{IdentityErrorKind::kStoredIdentityInvalid, {}});
  }
  if (!stored) return std::unexpected(key_storage_failed(stored.error()));

  std::array<unsigned char, kSeedBytes> seed{};
  WipeOnExit wipe_seed(seed);
  if (*stored) {
    std::string& text = **stored;
    WipeOnExit wipe_text(text);
    auto decoded = hex_decode(text);
    if (!decoded || decoded->size() != kSeedBytes) {
      // Never replaced: the stored key may still be repairable by hand, and
      // a new key would silently end every existing pairing.
      if (decoded) sodium_memzero(decoded->data(), decoded->size());
      return std::unexpected(IdentityError{IdentityErrorKind::kStoredIdentityInvalid, {}});
    }
    std::copy(decoded->begin(), decoded->end(), seed.begin());
    sodium_memzero(decoded->data(), decoded->size());
  } else {
    random_.fill(seed);
    std::string text = hex_encode(seed);
    WipeOnExit wipe_text(text);
    if (auto written = credentials_.write(kIdentityAccount, text); !written) {
      // Nothing is kept: the next attempt starts again with fresh bytes.
      return std::unexpected(key_storage_failed(written.error()));
    }
  }
  slot.emplace(std::span<const unsigned char, kSeedBytes>(seed));
  return {};
}

std::string DeviceIdentityStore::device_name() {
  if (auto name = device_name_.computer_name_variable(); usable_name(name)) return *name;
  if (auto name = device_name_.host_name(); usable_name(name)) return *name;
  return std::string(kFallbackDeviceName);
}

std::expected<DeviceIdentityInfo, IdentityError> DeviceIdentityStore::own_device() {
  auto key = key_.lock();
  if (!key) return std::unexpected(lock_unavailable());
  if (auto loaded = load_or_create(**key); !loaded) return std::unexpected(loaded.error());

  const PublicKey& public_key = (**key)->public_key();
  auto device = verify_device(device_name(), public_key);
  if (!device) {
    // The name is part of this device's identity record; a name that
    // breaks the rules makes the record unusable rather than the name
    // itself an error the user could act on.
    return std::unexpected(IdentityError{IdentityErrorKind::kStoredIdentityInvalid, {}});
  }
  return DeviceIdentityInfo{device->display_name, hex_encode(public_key),
                            fingerprint_of(public_key)};
}

std::expected<Signature, IdentityError> DeviceIdentityStore::sign(
    std::span<const unsigned char> message) {
  auto key = key_.lock();
  if (!key) return std::unexpected(lock_unavailable());
  if (auto loaded = load_or_create(**key); !loaded) return std::unexpected(loaded.error());
  return (**key)->sign(message);
}

std::expected<void, IdentityError> DeviceIdentityStore::with_identity(const Use& use) {
  auto key = key_.lock();
  if (!key) return std::unexpected(lock_unavailable());
  if (auto loaded = load_or_create(**key); !loaded) return std::unexpected(loaded.error());

  const KeyPair& pair = ***key;
  const LoadedIdentity identity{
      pair.public_key(), fingerprint_of(pair.public_key()),
      [&pair](std::span<const unsigned char> message) { return pair.sign(message); }};
  use(identity);
  return {};
}

}  // namespace corvane
