#include "protocol/pairing_verification.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include "device_identity/identity.h"

namespace corvane {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::uint32_t kVerificationModulus = 1'000'000;  // six decimal digits

// 32 bytes from exactly 64 hex digits (either case: keys are compared as
// the service and the registry carry them, which is lower case already).
std::optional<std::array<unsigned char, kPublicKeyBytes>> key_bytes(std::string_view hex) {
  if (hex.size() != 2 * kPublicKeyBytes) return std::nullopt;
  auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != kPublicKeyBytes) return std::nullopt;
  std::array<unsigned char, kPublicKeyBytes> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

void absorb(crypto_hash_sha256_state& state, std::span<const unsigned char> bytes) {
  crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
}

void absorb_prefix(crypto_hash_sha256_state& state, std::string_view prefix) {
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()),
                            prefix.size());
  const unsigned char separator = 0x00;
  crypto_hash_sha256_update(&state, &separator, 1);
}

}  // namespace

bool is_pairing_digest_text(std::string_view text) {
  if (text.size() != 2 * kPairingNonceBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<PairingNonce> read_pairing_nonce(std::string_view text) {
  if (!is_pairing_digest_text(text)) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != kPairingNonceBytes) return std::nullopt;
  PairingNonce out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string pairing_nonce_text(const PairingNonce& nonce) { return hex_encode(nonce); }

std::optional<std::string> pairing_commitment(std::string_view joiner_public_key_hex,
                                              const PairingNonce& joiner_nonce) {
  auto key = key_bytes(joiner_public_key_hex);
  if (!key) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  absorb_prefix(state, kPairingCommitmentPrefix);
  absorb(state, *key);
  absorb(state, joiner_nonce);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return hex_encode(digest);
}

std::optional<std::string> pairing_verification_code(std::string_view owner_public_key_hex,
                                                     std::string_view joiner_public_key_hex,
                                                     const PairingNonce& owner_nonce,
                                                     const PairingNonce& joiner_nonce) {
  auto owner = key_bytes(owner_public_key_hex);
  auto joiner = key_bytes(joiner_public_key_hex);
  if (!owner || !joiner) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  absorb_prefix(state, kPairingVerificationPrefix);
  absorb(state, *owner);
  absorb(state, *joiner);
  absorb(state, owner_nonce);
  absorb(state, joiner_nonce);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  const std::uint32_t first =
      static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
      static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(first % kVerificationModulus));
  return std::string(text, 6);
}

}  // namespace corvane
