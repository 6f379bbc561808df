#include "signaling_client/authentication.h"

#include <algorithm>

namespace corvane {
namespace {

// The domain separator keeps this signature from ever being valid for any
// other statement the device key signs.
constexpr std::string_view kStatementPrefix = "Corvane signaling authentication v1";
static_assert(kStatementPrefix.size() + 1 + kSignalingNonceBytes == kSignalingStatementBytes);

}  // namespace

std::array<unsigned char, kSignalingStatementBytes> signaling_statement(
    std::span<const unsigned char, kSignalingNonceBytes> nonce) {
  std::array<unsigned char, kSignalingStatementBytes> statement{};
  std::copy(kStatementPrefix.begin(), kStatementPrefix.end(), statement.begin());
  statement[kStatementPrefix.size()] = 0;
  std::copy(nonce.begin(), nonce.end(), statement.begin() + kStatementPrefix.size() + 1);
  return statement;
}

std::expected<std::string, IdentityError> sign_signaling_challenge(DeviceIdentityStore& identity,
                                                                   std::string_view nonce_hex) {
  auto nonce = hex_decode(nonce_hex);
  if (!nonce || nonce->size() != kSignalingNonceBytes) {
    return std::unexpected(IdentityError{IdentityErrorKind::kChallengeNotForThisDevice, {}});
  }
  const auto statement = signaling_statement(
      std::span<const unsigned char, kSignalingNonceBytes>(nonce->data(), kSignalingNonceBytes));
  auto signature = identity.sign(statement);
  if (!signature) return std::unexpected(signature.error());
  return hex_encode(*signature);
}

}  // namespace corvane
