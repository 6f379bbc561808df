// The numbers that make a pairing checkable by its two users rather than
// by the service: the joiner's commitment to its nonce, and the six-digit
// verification number both computers show.
//
// The joiner commits to its nonce before it sees the code owner's, and the
// owner sends its nonce before it sees the joiner's: neither side, and no
// service between them, can choose a key and nonce after the fact so that
// both computers show the same number. A key the service swaps in on either
// side changes the number on that side only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Each side's nonce: 32 bytes from the secure random source, fresh for
// every request.
inline constexpr std::size_t kPairingNonceBytes = 32;
using PairingNonce = std::array<unsigned char, kPairingNonceBytes>;

// Domain prefixes (each followed by one 0x00 byte before the fields), so
// that neither hash can be mistaken for any other hash we compute.
inline constexpr std::string_view kPairingCommitmentPrefix = "Corvane pairing commitment v1";
inline constexpr std::string_view kPairingVerificationPrefix = "Corvane pairing verification v1";

// Whether `text` is 64 lower-case hexadecimal digits (a nonce or a
// commitment as the wire carries them).
bool is_pairing_digest_text(std::string_view text);

// The nonce a 64-digit lower-case text names; nothing for any other text.
std::optional<PairingNonce> read_pairing_nonce(std::string_view text);
std::string pairing_nonce_text(const PairingNonce& nonce);

// SHA-256(prefix, 0x00, joiner's public key, joiner's nonce) as 64
// lower-case hex digits; nothing when the key is not 64 hex digits.
std::optional<std::string> pairing_commitment(std::string_view joiner_public_key_hex,
                                              const PairingNonce& joiner_nonce);

// The first four bytes of SHA-256(prefix, 0x00, owner's key, joiner's key,
// owner's nonce, joiner's nonce), big-endian, modulo 1,000,000, as six
// digits (leading zeros kept); nothing when a key is not 64 hex digits.
std::optional<std::string> pairing_verification_code(std::string_view owner_public_key_hex,
                                                     std::string_view joiner_public_key_hex,
                                                     const PairingNonce& owner_nonce,
                                                     const PairingNonce& joiner_nonce);

}  // namespace corvane
