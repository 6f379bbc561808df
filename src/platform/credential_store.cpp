#include "platform/credential_store.h"

#include <sodium.h>

#include "common/utf8.h"

namespace corvane {

std::string CredentialError::text() const {
  switch (kind) {
    case Kind::kNoAccess:
      return "Couldn't access platform secure storage: " + system_message;
    case Kind::kFailure:
      return "Platform secure storage failure: " + system_message;
    case Kind::kTooLong:
      return "Attribute 'password encoded as UTF-16' is longer than platform "
             "limit of 2560 chars";
    case Kind::kNotText:
      return "Data is not UTF-8 encoded";
    case Kind::kConflicting:
      return "Platform secure storage holds conflicting entries";
  }
  return "Platform secure storage failure: " + system_message;
}

std::optional<std::size_t> utf16_byte_length(std::string_view text) {
  auto code_points = decode_utf8(text);
  if (!code_points) return std::nullopt;
  std::size_t bytes = 0;
  for (char32_t c : *code_points) bytes += c > 0xFFFF ? 4 : 2;  // surrogate pair
  return bytes;
}

std::expected<void, CredentialError> check_storable(std::string_view text) {
  auto bytes = utf16_byte_length(text);
  if (!bytes) return std::unexpected(CredentialError{CredentialError::Kind::kNotText, {}});
  if (*bytes > kMaxStoredUtf16Bytes) {
    return std::unexpected(CredentialError{CredentialError::Kind::kTooLong, {}});
  }
  return {};
}

std::expected<std::string, CredentialError> checked_stored_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) {
    // The value may be a secret: wipe it before it is dropped.
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(CredentialError{CredentialError::Kind::kNotText, {}});
  }
  return bytes;
}

}  // namespace corvane
