#include "device_identity/identity.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "common/utf8.h"

namespace corvane {
namespace {

constexpr std::size_t kMaxNameCharacters = 64;

// libsodium picks its implementations in sodium_init(); it is idempotent
// and thread-safe, and fails only without a usable random source.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string IdentityError::text() const {
  switch (kind) {
    case IdentityErrorKind::kIdentityLockUnavailable:
      return "device identity lock is unavailable";
    case IdentityErrorKind::kKeyStorageFailed:
      return "secure device key storage failed: " + detail;
    case IdentityErrorKind::kStoredIdentityInvalid:
      return "stored device identity is invalid";
    case IdentityErrorKind::kDeviceNameInvalid:
      return "device name is invalid";
    case IdentityErrorKind::kPublicKeyInvalid:
      return "public device key is invalid";
    case IdentityErrorKind::kPeerFingerprintMismatch:
      return "public key fingerprint does not match the authenticated peer identity";
    case IdentityErrorKind::kTrustedDataInvalid:
      return "trusted device data is invalid";
    case IdentityErrorKind::kDeviceNotTrusted:
      return "device is not trusted";
    case IdentityErrorKind::kSelfTrustRefused:
      return "cannot add this computer as a trusted remote device";
    case IdentityErrorKind::kChallengeNotForThisDevice:
      return "authentication challenge is invalid or not intended for this device";
  }
  return "device identity error";
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The text may be a secret seed: leave no partial copy behind.
      sodium_memzero(out.data(), out.size());
      return std::nullopt;
    }
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

KeyHash key_hash_of(const PublicKey& key) {
  static_assert(std::tuple_size_v<KeyHash> == crypto_hash_sha256_BYTES);
  KeyHash digest;
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  return digest;
}

std::string fingerprint_of(const PublicKey& key) { return hex_encode(key_hash_of(key)); }

std::string normalize_fingerprint(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::expected<VerifiedDevice, IdentityError> verify_device(
    std::string_view display_name, std::span<const unsigned char> public_key) {
  const std::string_view name = trim_white_space(display_name);
  auto characters = decode_utf8(name);
  if (!characters || characters->empty() || characters->size() > kMaxNameCharacters) {
    return std::unexpected(IdentityError{IdentityErrorKind::kDeviceNameInvalid, {}});
  }
  for (char32_t c : *characters) {
    if (is_control(c)) {
      return std::unexpected(IdentityError{IdentityErrorKind::kDeviceNameInvalid, {}});
    }
  }

  // A key must be a canonical encoding of a point in the prime-order
  // subgroup: small-order and mixed-order points would let one device have
  // several encodings (fingerprints) or accept forged signatures elsewhere.
  ensure_sodium();
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_core_ed25519_is_valid_point(public_key.data()) != 1) {
    return std::unexpected(IdentityError{IdentityErrorKind::kPublicKeyInvalid, {}});
  }
  VerifiedDevice device{std::string(name), {}};
  std::copy(public_key.begin(), public_key.end(), device.public_key.begin());
  return device;
}

bool verify_signature(const PublicKey& key, std::span<const unsigned char> message,
                      const Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

KeyPair::KeyPair(std::span<const unsigned char, 32> seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_.data(), seed.data());
}

KeyPair::~KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

KeyPair::KeyPair(KeyPair&& other) noexcept
    : public_key_(other.public_key_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

Signature KeyPair::sign(std::span<const unsigned char> message) const {
  // libsodium wipes its own expansion of the secret (the hashed seed)
  // before returning.
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

std::expected<VerifiedPeer, IdentityError> verify_peer(std::string_view display_name,
                                                       std::string_view public_key_hex,
                                                       std::string_view expected_fingerprint) {
  auto key = hex_decode(public_key_hex);
  if (!key || key->size() != PublicKey{}.size()) {
    return std::unexpected(IdentityError{IdentityErrorKind::kPublicKeyInvalid, {}});
  }
  auto device = verify_device(display_name, *key);
  if (!device) return std::unexpected(device.error());
  std::string fingerprint = device->fingerprint();

  // Grouped forms ("AB:CD …", "abcd efgh …") name the same key.
  auto characters = decode_utf8(expected_fingerprint);
  if (!characters)
    return std::unexpected(IdentityError{IdentityErrorKind::kPeerFingerprintMismatch, {}});
  std::string cleaned;
  for (char32_t c : *characters) {
    if (is_unicode_white_space(c) || c == U':') continue;
    // Anything else outside ASCII can never be part of a fingerprint.
    if (c > 0x7F)
      return std::unexpected(IdentityError{IdentityErrorKind::kPeerFingerprintMismatch, {}});
    cleaned.push_back(static_cast<char>(c));
  }
  if (!equal_ignoring_ascii_case(cleaned, fingerprint)) {
    return std::unexpected(IdentityError{IdentityErrorKind::kPeerFingerprintMismatch, {}});
  }
  return VerifiedPeer{std::move(*device), std::move(fingerprint)};
}

bool fingerprint_matches(std::string_view stored, std::string_view from_caller) {
  return equal_ignoring_ascii_case(stored, trim_white_space(from_caller));
}

}  // namespace corvane
