// The system's secret store, seen as texts stored by account name under one
// service ("com.corvane.remote").
#pragma once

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
  };
  Kind kind;
  std::string system_message;  // the system's own description, if any

  // The detail text callers append to their own error ("...: <detail>").
  std::string text() const;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text, or nullopt when nothing is stored under `account`.
  virtual std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) = 0;

  // Stores `text` under `account`, replacing what was there.
  virtual std::expected<void, CredentialError> write(std::string_view account,
                                                      std::string_view text) = 0;
};

}  // namespace corvane
