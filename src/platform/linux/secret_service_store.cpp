// The credential store on Linux: the freedesktop Secret Service (the user's
// keyring, e.g. gnome-keyring or KWallet) through libsecret.
//
// One item per account in the default collection, found by the attributes
// service = "com.corvane.remote" and account = <account>, so that
//   secret-tool lookup service com.corvane.remote account device-ed25519-v1
// finds the same item. The label is "<account>.<service>", the name the
// credential has on Windows.
// The D-Bus path calls (search, unlock and fetch by path) are marked as
// subject to change; they have kept their form since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The bytes of an item's loaded secret; empty when it could not be loaded.
std::optional<std::string_view> secret_of(SecretItem* item, ValuePtr& holder) {
  holder.reset(secret_item_get_secret(item));
  if (!holder) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(holder.get(), &length);
  return std::string_view(bytes, length);
}

// Another program may have stored an item under the same service and
// account with attributes or a schema of its own; the keyring then holds
// several items that all answer to the account. Reads look at every one
// of them and writes leave exactly one, so that an old copy can never come
// back in place of the current one.
class SecretServiceStore final : public CredentialStore {
 public:
  // Every relayed signal reads the registry afresh, so a read makes as few
  // round trips as the protocol allows: the paths of the matching items,
  // then all their secrets in one call (an unlock in between only when the
  // keyring is locked). Going through item objects instead costs a
  // property fetch and bus match rules per item, which on a busy desktop
  // turned one read into tens of milliseconds.
  std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    AttributesPtr attributes(attributes_for(std::string(account)));
    gchar** raw_unlocked = nullptr;
    gchar** raw_locked = nullptr;
    GError* raw_error = nullptr;
    secret_service_search_for_dbus_paths_sync(service->get(), &kSchema, attributes.get(), nullptr,
                                              &raw_unlocked, &raw_locked, &raw_error);
    StrvPtr unlocked(raw_unlocked);
    StrvPtr locked(raw_locked);
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(failure(error.get()));

    std::vector<const gchar*> paths;
    for (gchar** p = unlocked.get(); p != nullptr && *p != nullptr; ++p) paths.push_back(*p);
    StrvPtr now_unlocked;
    if (locked && locked.get()[0] != nullptr) {
      gchar** raw_now_unlocked = nullptr;
      const gint count = secret_service_unlock_dbus_paths_sync(
          service->get(), const_cast<const gchar**>(locked.get()), nullptr, &raw_now_unlocked,
          &raw_error);
      now_unlocked.reset(raw_now_unlocked);
      error.reset(raw_error);
      if (error) return std::unexpected(failure(error.get()));
      if (count < static_cast<gint>(g_strv_length(locked.get()))) {
        return std::unexpected(failure_text("the stored secret could not be loaded"));
      }
      for (gchar** p = now_unlocked.get(); p != nullptr && *p != nullptr; ++p) paths.push_back(*p);
    }
    if (paths.empty()) return std::optional<std::string>();  // nothing stored yet
    paths.push_back(nullptr);

    std::unique_ptr<GHashTable, HashTableUnref> secrets(
        secret_service_get_secrets_for_dbus_paths_sync(service->get(), paths.data(), nullptr,
                                                       &raw_error));
    error.reset(raw_error);
    if (error || !secrets) return std::unexpected(failure(error.get()));
    std::optional<std::string_view> text;
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
      auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), paths[i]));
      if (value == nullptr) {
        return std::unexpected(failure_text("the stored secret could not be loaded"));
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      const std::string_view whole(bytes, length);
      if (text && *text != whole) {
        return std::unexpected(CredentialError{CredentialError::Kind::kConflicting, {}});
      }
      text = whole;
    }
    auto checked = checked_stored_text(std::string(*text));
    if (!checked) return std::unexpected(checked.error());
    return std::optional<std::string>(std::move(*checked));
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
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));

    // Our own item (same attributes and schema) is replaced in place; the
    // new text is stored before any other item is removed, so a failure
    // midway never leaves the account empty.
    GError* raw_error = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &kSchema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                      value.get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored || error) return std::unexpected(failure(error.get()));

    // Then every other item that answers to the account goes: one copy of
    // the new text stays.
    ItemList found;
    if (auto searched = search(service->get(), name, found); !searched) {
      return std::unexpected(searched.error());
    }
    bool kept = false;
    for (GList* l = found.items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      ValuePtr holder;
      if (!kept && secret_of(item, holder) == text) {
        kept = true;
        continue;
      }
      GError* raw_delete_error = nullptr;
      const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw_delete_error);
      ErrorPtr delete_error(raw_delete_error);
      if (!deleted || delete_error) return std::unexpected(failure(delete_error.get()));
    }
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

  // Every item with our service and account, whatever else it carries,
  // with its secret loaded.
  static std::expected<void, CredentialError> search(SecretService* service,
                                                     const std::string& account, ItemList& found) {
    AttributesPtr attributes(attributes_for(account));
    GError* raw_error = nullptr;
    found.items = secret_service_search_sync(
        service, &kSchema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(failure(error.get()));
    return {};
  }

  static CredentialError failure(const GError* error) {
    return CredentialError{CredentialError::Kind::kFailure, message_of(error)};
  }
  static CredentialError failure_text(std::string text) {
    return CredentialError{CredentialError::Kind::kFailure, std::move(text)};
  }

  static GHashTable* attributes_for(const std::string& account) {
    const std::string service(kCredentialService);
    return secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
  }
};

}  // namespace

std::unique_ptr<CredentialStore> CreateSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane
