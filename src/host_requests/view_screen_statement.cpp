#include "host_requests/view_screen_statement.h"

#include <algorithm>
#include <optional>
#include <span>

namespace corvane {
namespace {

constexpr std::size_t kHostHashOffset = 46;
constexpr std::size_t kViewerHashOffset = 78;
constexpr std::size_t kPermissionOffset = 110;
constexpr std::size_t kRequestIdOffset = 111;
constexpr std::size_t kNonceOffset = 127;
static_assert(kViewScreenStatementText.size() + 1 == kHostHashOffset);
static_assert(kNonceOffset + std::tuple_size_v<ChallengeNonce> == kViewScreenStatementBytes);

IdentityError not_for_this_device() {
  return IdentityError{IdentityErrorKind::kChallengeNotForThisDevice, {}};
}

bool bytes_equal(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether `statement` is addressed to the viewer with `own_hash` for the
// relayed request and host. The identifiers are decoded as given (no
// trimming): the viewer signs only what it was asked about verbatim.
bool addressed_to(std::span<const unsigned char> statement, const KeyHash& own_hash,
                  std::string_view request_id, std::string_view host_fingerprint) {
  if (statement.size() != kViewScreenStatementBytes) return false;
  const auto prefix =
      std::span(reinterpret_cast<const unsigned char*>(kViewScreenStatementText.data()),
                kViewScreenStatementText.size());
  if (!bytes_equal(statement.first(prefix.size()), prefix)) return false;
  if (statement[prefix.size()] != 0x00) return false;
  if (statement[kPermissionOffset] != kViewScreenPermissionCode) return false;

  auto id = hex_decode(request_id);
  if (!id || !bytes_equal(*id, statement.subspan(kRequestIdOffset, 16))) return false;
  auto host = hex_decode(host_fingerprint);
  if (!host || !bytes_equal(*host, statement.subspan(kHostHashOffset, 32))) return false;
  return bytes_equal(own_hash, statement.subspan(kViewerHashOffset, 32));
}

}  // namespace

ViewScreenStatement build_view_screen_statement(const KeyHash& host, const KeyHash& viewer,
                                                const RequestIdBytes& request_id,
                                                const ChallengeNonce& nonce) {
  ViewScreenStatement out{};
  auto at =
      std::copy(kViewScreenStatementText.begin(), kViewScreenStatementText.end(), out.begin());
  *at++ = 0x00;
  at = std::copy(host.begin(), host.end(), at);
  at = std::copy(viewer.begin(), viewer.end(), at);
  *at++ = kViewScreenPermissionCode;
  at = std::copy(request_id.begin(), request_id.end(), at);
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

std::expected<std::string, IdentityError> sign_view_screen_challenge(
    DeviceIdentityStore& identity, TrustedDeviceRegistry& registry, std::string_view challenge_hex,
    std::string_view request_id, std::string_view host_fingerprint) {
  auto statement = hex_decode(challenge_hex);
  if (!statement) return std::unexpected(not_for_this_device());

  // Loaded before the identity lock: the registry has no lock, and nothing
  // slow should run while the identity is held.
  auto trusted = registry.load();
  if (!trusted) return std::unexpected(trusted.error());

  std::expected<std::string, IdentityError> outcome = std::unexpected(not_for_this_device());
  auto used = identity.with_identity([&](const LoadedIdentity& own) {
    if (!addressed_to(*statement, key_hash_of(own.public_key), request_id, host_fingerprint)) {
      return;
    }
    const std::string host = hex_encode(std::span(*statement).subspan(kHostHashOffset, 32));
    const bool host_trusted =
        std::any_of(trusted->begin(), trusted->end(), [&](const TrustedDeviceInfo& device) {
          return fingerprint_matches(device.fingerprint, host);
        });
    if (!host_trusted) {
      outcome = std::unexpected(IdentityError{IdentityErrorKind::kDeviceNotTrusted, {}});
      return;
    }
    outcome = hex_encode(own.sign(*statement));
  });
  if (!used) return std::unexpected(used.error());
  return outcome;
}

}  // namespace corvane
