// The system's secret store, seen as texts stored by account name under one
// service ("com.corvane.remote").
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kCredentialService = "com.corvane.remote";

struct CredentialError {
  enum class Kind {
    kNoAccess,  // no secret service / logon session can be reached
    kFailure,   // any other failure reading or writing
    kTooLong,   // the text exceeds the store's size limit
    kNotText,   // the stored value is not text
    // Several entries answer to the account with different texts (another
    // program wrote its own); none of them can be trusted to be the one.
    kConflicting,
  };
  Kind kind;
  std::string system_message;  // the system's own description, if any

  // The detail text callers append to their own error ("...: <detail>").
  std::string text() const;
};

// The store keeps what the Windows credential blob can hold: the text as
// UTF-16 little-endian, at most 2560 bytes. Every implementation applies the
// same limit so that a registry that fits here also fits there.
inline constexpr std::size_t kMaxStoredUtf16Bytes = 2560;

// The size of `text` (UTF-8) once encoded as UTF-16; nullopt if it is not
// valid UTF-8.
std::optional<std::size_t> utf16_byte_length(std::string_view text);

// What every store checks before writing: valid text within the limit.
std::expected<void, CredentialError> check_storable(std::string_view text);

// What every store checks after reading: the stored bytes must be text.
std::expected<std::string, CredentialError> checked_stored_text(std::string bytes);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text, or nullopt when nothing is stored under `account`.
  // Never picks one of several differing entries: that is kConflicting.
  virtual std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) = 0;

  // Stores `text` under `account`, replacing every entry that was there.
  virtual std::expected<void, CredentialError> write(std::string_view account,
                                                     std::string_view text) = 0;
};

}  // namespace corvane
