// The credential store on Linux: the freedesktop Secret Service (the user's
// keyring, e.g. gnome-keyring or KWallet) through libsecret.
//
// One item per account in the default collection, found by the attributes
// service = "com.corvane.remote" and account = <account>, so that
//   secret-tool lookup service com.corvane.remote account device-ed25519-v1
// finds the same item. The label is "<account>.<service>", the name the
// credential has on Windows.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

// Items are matched by their two attributes only, not by the schema name
// libsecret records, so items written by other tools (secret-tool) are
// found too.
const SecretSchema kSchema = {
    "com.corvane.remote",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message
                                                        : "unknown error";
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string name(account);
    AttributesPtr attributes(attributes_for(name));

    GError* raw_error = nullptr;
    ValuePtr value(secret_service_lookup_sync(service->get(), &kSchema, attributes.get(),
                                              nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(failure(error.get()));
    if (!value) return std::optional<std::string>();  // nothing stored yet

    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    auto text = checked_stored_text(std::string(bytes, length));
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  std::expected<void, CredentialError> write(std::string_view account,
                                              std::string_view text) override {
    // Refused before the service is contacted, exactly as the other stores.
    if (auto storable = check_storable(text); !storable) return storable;
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string name(account);
    const std::string label = name + "." + std::string(kCredentialService);
    AttributesPtr attributes(attributes_for(name));
    // libsecret copies the text into its own non-swappable memory and wipes
    // it when the value is released.
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()),
                                    "text/plain"));

    // An item with the same attributes is replaced, so the account keeps a
    // single item.
    GError* raw_error = nullptr;
    const gboolean stored =
        secret_service_store_sync(service->get(), &kSchema, attributes.get(),
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                  nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored || error) return std::unexpected(failure(error.get()));
    return {};
  }

 private:
  // Reaching the service (session bus, service name, session for secret
  // transfer) is the step whose failure means "no secret store here".
  static std::expected<ServicePtr, CredentialError> connect() {
    GError* raw_error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!service || error) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::kNoAccess, message_of(error.get())});
    }
    return service;
  }

  static CredentialError failure(const GError* error) {
    return CredentialError{CredentialError::Kind::kFailure, message_of(error)};
  }

  static GHashTable* attributes_for(const std::string& account) {
    const std::string service(kCredentialService);
    return secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
  }
};

}  // namespace

std::unique_ptr<CredentialStore> CreateSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane
