// The size and time limits of the signaling protocol that both sides hold
// each other to. A plain header: the service's settings include it without
// the JSON library.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane {

// Limits of what a peer signal may carry; each protects the relay and the
// other device's interface from oversized or unprintable content.
inline constexpr std::size_t kMaxAuthenticationHexDigits = 4096;
inline constexpr std::size_t kMaxSdpBytes = 49152;
inline constexpr std::size_t kMaxCandidateBytes = 2048;

// The longest text of one legal message of either side. The largest legal
// message is a relayed offer or answer: its description may be 49152 bytes,
// and any JSON writer may escape every one of them as \u00XX (six bytes
// each; a character of two to four UTF-8 bytes never takes more than six
// bytes per byte either). The rest of the relay message (type names,
// request identifier, fingerprint, member names, some white space) stays
// well below the 1 KiB on top.
inline constexpr std::size_t kMaxSignalingMessageBytes = 6 * kMaxSdpBytes + 1024;

// A pairing code lives at most 330 s, a pairing request at most 90 s, from
// the time stamp the service announces; a service that claims longer is not
// believed.
inline constexpr std::chrono::seconds kMaxPairingCodeLifetime{330};
inline constexpr std::chrono::seconds kMaxPairingRequestLifetime{90};

}  // namespace corvane
