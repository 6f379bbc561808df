// The device's proof towards the signaling service: an Ed25519 signature
// over a fixed 68-byte statement that binds the service's one-time nonce.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "device_identity/device_identity_store.h"

namespace corvane {

inline constexpr std::size_t kSignalingNonceBytes = 32;
inline constexpr std::size_t kSignalingStatementBytes = 68;

// "Corvane signaling authentication v1", a zero byte, the nonce.
std::array<unsigned char, kSignalingStatementBytes> signaling_statement(
    std::span<const unsigned char, kSignalingNonceBytes> nonce);

// sign_signaling_challenge: the nonce as 64 hexadecimal digits (either
// case) in, the signature as 128 lower-case hexadecimal digits out.
std::expected<std::string, IdentityError> sign_signaling_challenge(DeviceIdentityStore& identity,
                                                                   std::string_view nonce_hex);

}  // namespace corvane
