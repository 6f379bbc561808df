#include "signaling_client/session_description.h"

#include <sodium.h>

#include <algorithm>

namespace corvane {
namespace {

constexpr std::size_t kSenderHashOffset = 31;
constexpr std::size_t kTypeOffset = 95;
constexpr std::size_t kDescriptionHashOffset = 112;
static_assert(kSessionDescriptionStatementText.size() + 1 == kSenderHashOffset);
static_assert(kDescriptionHashOffset + crypto_hash_sha256_BYTES ==
              kSessionDescriptionStatementBytes);

constexpr unsigned char kOfferCode = 0x01;
constexpr unsigned char kAnswerCode = 0x02;

}  // namespace

std::optional<SessionDescriptionStatement> build_session_description_statement(
    const KeyHash& sender, const KeyHash& receiver, PeerSignalType type,
    std::string_view request_id, std::string_view sdp) {
  unsigned char code = 0;
  if (type == PeerSignalType::kOffer) {
    code = kOfferCode;
  } else if (type == PeerSignalType::kAnswer) {
    code = kAnswerCode;
  } else {
    return std::nullopt;
  }
  auto id = hex_decode(request_id);
  if (request_id.size() != 32 || !id) return std::nullopt;

  SessionDescriptionStatement out{};
  auto at = std::copy(kSessionDescriptionStatementText.begin(),
                      kSessionDescriptionStatementText.end(), out.begin());
  *at++ = 0x00;
  at = std::copy(sender.begin(), sender.end(), at);
  at = std::copy(receiver.begin(), receiver.end(), at);
  *at++ = code;
  at = std::copy(id->begin(), id->end(), at);
  crypto_hash_sha256(&*at, reinterpret_cast<const unsigned char*>(sdp.data()), sdp.size());
  return out;
}

std::expected<std::string, IdentityError> sign_session_description(DeviceIdentityStore& identity,
                                                                   const PublicKey& receiver,
                                                                   const PeerSignal& signal) {
  std::optional<Signature> signature;
  std::optional<IdentityError> refused;
  auto used = identity.with_identity([&](const LoadedIdentity& own) {
    auto statement =
        build_session_description_statement(key_hash_of(own.public_key), key_hash_of(receiver),
                                            signal.type, signal.request_id, signal.text);
    if (!statement) {
      refused = IdentityError{IdentityErrorKind::kChallengeNotForThisDevice, {}};
      return;
    }
    signature = own.sign(*statement);
  });
  if (!used) return std::unexpected(used.error());
  if (refused) return std::unexpected(*refused);
  return hex_encode(*signature);
}

bool verify_session_description(const PublicKey& sender, const PublicKey& receiver,
                                PeerSignalType type, std::string_view request_id,
                                std::string_view sdp, std::string_view signature_hex) {
  if (signature_hex.size() != 2 * std::tuple_size_v<Signature>) return false;
  auto bytes = hex_decode(signature_hex);
  if (!bytes) return false;
  auto statement = build_session_description_statement(key_hash_of(sender), key_hash_of(receiver),
                                                       type, request_id, sdp);
  if (!statement) return false;
  Signature signature;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return verify_signature(sender, *statement, signature);
}

}  // namespace corvane
