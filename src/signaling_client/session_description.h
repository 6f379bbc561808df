// Signed session descriptions: every WebRTC offer and answer one device
// relays to another carries the sender's device-key signature over the
// description, and the receiving core checks it before the page sees the
// description. The DTLS certificate fingerprints inside the description are
// what WebRTC holds the other end to, so a signing device vouches for the
// one encrypted connection its page will accept; a relay that swaps a
// description to put itself in the middle is found out here.
//
// Statement layout (offset, length):
//    0  30  "Corvane session description v1"
//   30   1  0x00
//   31  32  SHA-256 of the sender's public key
//   63  32  SHA-256 of the receiver's public key
//   95   1  0x01 offer, 0x02 answer
//   96  16  request identifier, raw bytes
//  112  32  SHA-256 of the description text (UTF-8)
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "device_identity/device_identity_store.h"
#include "device_identity/identity.h"
#include "protocol/signaling_types.h"

namespace corvane {

inline constexpr std::string_view kSessionDescriptionStatementText =
    "Corvane session description v1";
inline constexpr std::size_t kSessionDescriptionStatementBytes = 144;
using SessionDescriptionStatement = std::array<unsigned char, kSessionDescriptionStatementBytes>;

// The statement for an offer or answer; nothing for any other signal type
// or a request identifier that is not 32 hexadecimal digits.
std::optional<SessionDescriptionStatement> build_session_description_statement(
    const KeyHash& sender, const KeyHash& receiver, PeerSignalType type,
    std::string_view request_id, std::string_view sdp);

// The signature this device's key makes over `signal` (an offer or answer)
// for `receiver`, as 128 lower-case hex digits.
std::expected<std::string, IdentityError> sign_session_description(DeviceIdentityStore& identity,
                                                                   const PublicKey& receiver,
                                                                   const PeerSignal& signal);

// Whether `signature_hex` is `sender`'s signature over the description it
// relayed to `receiver` (this device). Strict: any malformed part fails.
bool verify_session_description(const PublicKey& sender, const PublicKey& receiver,
                                PeerSignalType type, std::string_view request_id,
                                std::string_view sdp, std::string_view signature_hex);

}  // namespace corvane
