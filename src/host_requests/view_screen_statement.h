// The view-screen statement: the 159 bytes a viewer signs so that a host
// knows a screen request really comes from a device it trusts. It binds
// both devices' key hashes, the permission, the request identifier and a
// fresh nonce, so a signature is good for one request to one host only.
//
// Layout (offset, length):
//    0  45  "Corvane view-screen request authentication v2"
//   45   1  0x00
//   46  32  SHA-256 of the host's public key
//   78  32  SHA-256 of the viewer's public key
//  110   1  permission code (0x01: view the screen)
//  111  16  request identifier, raw bytes
//  127  32  nonce
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "device_identity/device_identity_store.h"
#include "device_identity/identity.h"
#include "device_identity/trusted_devices.h"

namespace corvane {

inline constexpr std::string_view kViewScreenStatementText =
    "Corvane view-screen request authentication v2";
inline constexpr std::size_t kViewScreenStatementBytes = 159;
inline constexpr unsigned char kViewScreenPermissionCode = 0x01;
// The permission as the interface names it.
inline constexpr std::string_view kViewScreenPermission = "view-screen";

using RequestIdBytes = std::array<unsigned char, 16>;
using ChallengeNonce = std::array<unsigned char, 32>;
using ViewScreenStatement = std::array<unsigned char, kViewScreenStatementBytes>;

ViewScreenStatement build_view_screen_statement(const KeyHash& host, const KeyHash& viewer,
                                                const RequestIdBytes& request_id,
                                                const ChallengeNonce& nonce);

// The viewer's side of the exchange: signs `challenge_hex` with this
// device's key and answers the signature as 128 lower-case hexadecimal
// digits, but only when the statement is well formed, names this device as
// the viewer, carries `request_id` (as relayed with it) and names
// `host_fingerprint`, and that host is in `registry`. Anything else is
// refused without signing: a signature is consent to be shown a screen.
std::expected<std::string, IdentityError> sign_view_screen_challenge(
    DeviceIdentityStore& identity, TrustedDeviceRegistry& registry, std::string_view challenge_hex,
    std::string_view request_id, std::string_view host_fingerprint);

}  // namespace corvane
