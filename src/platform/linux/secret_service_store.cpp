// Placeholder until the Secret Service store lands: every access reports
// that the store cannot be reached.
#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

class UnavailableStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view) override {
    return std::unexpected(CredentialError{CredentialError::Kind::kNoAccess, "not available"});
  }
  std::expected<void, CredentialError> write(std::string_view, std::string_view) override {
    return std::unexpected(CredentialError{CredentialError::Kind::kNoAccess, "not available"});
  }
};

}  // namespace

std::unique_ptr<CredentialStore> CreateSecretServiceStore() {
  return std::make_unique<UnavailableStore>();
}

}  // namespace corvane
