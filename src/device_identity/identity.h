// Device identity vocabulary shared by every module: keys, signatures,
// fingerprints, hexadecimal encodings, the device rules and IdentityError.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

enum class IdentityErrorKind {
  kIdentityLockUnavailable,
  kKeyStorageFailed,  // carries a detail
  kStoredIdentityInvalid,
  kDeviceNameInvalid,
  kPublicKeyInvalid,
  kPeerFingerprintMismatch,
  kTrustedDataInvalid,
  kDeviceNotTrusted,
  kSelfTrustRefused,
  kChallengeNotForThisDevice,
};

struct IdentityError {
  IdentityErrorKind kind;
  std::string detail;  // only for kKeyStorageFailed
  std::string text() const;
  bool operator==(const IdentityError&) const = default;
};

// Lower-case hexadecimal.
std::string hex_encode(std::span<const unsigned char> bytes);
// Either case, even length; the empty text is zero bytes.
std::optional<std::vector<unsigned char>> hex_decode(std::string_view text);

using KeyHash = std::array<unsigned char, 32>;

// SHA-256 of the 32 key bytes; its hexadecimal form is the fingerprint.
KeyHash key_hash_of(const PublicKey& key);

// SHA-256 of the 32 key bytes, as 64 lower-case hexadecimal characters.
std::string fingerprint_of(const PublicKey& key);

// A fingerprint given by a caller, for comparison: surrounding white space
// removed, letters in lower case.
std::string normalize_fingerprint(std::string_view text);

// A display name and key that passed the device rules.
struct VerifiedDevice {
  std::string display_name;  // trimmed
  PublicKey public_key;
  std::string fingerprint() const { return fingerprint_of(public_key); }
};

// Device rules: name 1..64 code points after trimming, no control
// characters; key 32 bytes forming a valid Ed25519 point.
std::expected<VerifiedDevice, IdentityError> verify_device(
    std::string_view display_name, std::span<const unsigned char> public_key);

// A peer that passed verify_peer: the device and the fingerprint computed
// from its key.
struct VerifiedPeer {
  VerifiedDevice device;
  std::string fingerprint;
};

// Checks a peer as received from pairing: the key's hexadecimal, the device
// rules, and that `expected_fingerprint` names that key. The fingerprint is
// compared after removing all white space and colons, ignoring ASCII case,
// because people copy fingerprints in grouped or upper-case forms.
std::expected<VerifiedPeer, IdentityError> verify_peer(std::string_view display_name,
                                                       std::string_view public_key_hex,
                                                       std::string_view expected_fingerprint);

// True when `from_caller` names `stored`: surrounding white space ignored,
// ASCII letters compared without case.
bool fingerprint_matches(std::string_view stored, std::string_view from_caller);

// Strict Ed25519 verification.
bool verify_signature(const PublicKey& key, std::span<const unsigned char> message,
                      const Signature& signature);

struct DeviceIdentityInfo {
  std::string display_name;
  std::string public_key;   // 64 lower-case hex
  std::string fingerprint;  // 64 lower-case hex
};

// The loaded key pair; the secret part is zeroed on destruction.
class KeyPair {
 public:
  explicit KeyPair(std::span<const unsigned char, 32> seed);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&&) = delete;

  const PublicKey& public_key() const { return public_key_; }
  Signature sign(std::span<const unsigned char> message) const;

 private:
  PublicKey public_key_{};
  std::array<unsigned char, 64> secret_{};  // expanded secret: seed || public key
};

// What with_identity() hands its caller.
struct LoadedIdentity {
  const PublicKey& public_key;
  std::string fingerprint;
  // Signs with the device key.
  std::function<Signature(std::span<const unsigned char>)> sign;
};

}  // namespace corvane
