// The credential store on Windows: generic credentials of the current user
// in the Credential Manager.
//
// Each account is one credential whose target name is
// "<account>.com.corvane.remote" and whose user name is the account; the
// text is kept as UTF-16 little-endian without a terminating zero, the way
// other Windows tools show and edit a generic credential's password.
#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <memory>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const {
    if (credential->CredentialBlob != nullptr) {
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
  }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

// Written for whoever looks at the credential in the system's tools; never
// read back.
constexpr wchar_t kComment[] = L"Corvane device identity and trusted devices";

// Wipes a buffer that held the secret before it is released.
template <typename Text>
void wipe(Text& text) {
  SecureZeroMemory(text.data(), text.size() * sizeof(typename Text::value_type));
}

CredentialError error_for(DWORD code) {
  // Without a logon session there is no credential store to reach at all.
  const auto kind = code == ERROR_NO_SUCH_LOGON_SESSION ? CredentialError::Kind::kNoAccess
                                                        : CredentialError::Kind::kFailure;
  return CredentialError{kind, windows_error_text(code)};
}

std::optional<std::wstring> target_for(std::string_view account) {
  return utf8_to_wide(std::string(account) + "." + std::string(kCredentialService));
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) override {
    auto target = target_for(account);
    if (!target) return std::unexpected(error_for(ERROR_INVALID_PARAMETER));
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();  // nothing stored yet
      return std::unexpected(error_for(code));
    }
    CredentialPtr credential(raw);
    const DWORD size = credential->CredentialBlobSize;
    if (size % 2 != 0) return std::unexpected(CredentialError{CredentialError::Kind::kNotText, {}});
    std::wstring wide(size / 2, L'\0');
    if (size != 0) std::memcpy(wide.data(), credential->CredentialBlob, size);
    auto text = wide_to_utf8(wide);
    wipe(wide);
    if (!text) return std::unexpected(CredentialError{CredentialError::Kind::kNotText, {}});
    auto checked = checked_stored_text(std::move(*text));
    if (!checked) return std::unexpected(checked.error());
    return std::optional<std::string>(std::move(*checked));
  }

  std::expected<void, CredentialError> write(std::string_view account,
                                             std::string_view text) override {
    // The system does not always enforce the blob limit itself; refusing
    // here keeps every store to the same limit.
    if (auto storable = check_storable(text); !storable) return storable;
    auto target = target_for(account);
    auto user = utf8_to_wide(account);
    if (!target || !user) return std::unexpected(error_for(ERROR_INVALID_PARAMETER));
    auto wide = utf8_to_wide(text).value_or(std::wstring());

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.Comment = const_cast<wchar_t*>(kComment);
    credential.CredentialBlobSize = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(wide.data());
    // Follows the user's roaming profile, like the rest of their settings.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.UserName = user->data();
    const bool written = CredWriteW(&credential, 0);
    const DWORD code = written ? ERROR_SUCCESS : GetLastError();
    wipe(wide);
    if (!written) return std::unexpected(error_for(code));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> CreateCredentialManagerStore() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace corvane
