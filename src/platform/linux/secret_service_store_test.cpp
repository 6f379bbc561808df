// The Secret Service store against a real keyring daemon (run under
// tests/with-keyring). Each test uses its own account names.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

using Kind = CredentialError::Kind;

// How another program (secret-tool, a user's script) sees our items: by the
// two attributes alone, under its own schema name.
const SecretSchema kOtherTool = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

std::string unique_account(std::string_view what) {
  return "test-" + std::to_string(getpid()) + "-" + std::string(what);
}

struct Item {
  std::string label;
  std::string secret;
};

// Every item with our attributes for `account`, as the other tool finds them.
std::vector<Item> items_of(const std::string& account) {
  GError* error = nullptr;
  GList* found = secret_password_search_sync(
      &kOtherTool,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error, "service", "com.corvane.remote", "account", account.c_str(), nullptr);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<Item> items;
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    gchar* label = secret_retrievable_get_label(item);
    GError* retrieve_error = nullptr;
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &retrieve_error);
    gsize length = 0;
    const gchar* bytes = value ? secret_value_get(value, &length) : "";
    items.push_back({label ? label : "", std::string(bytes, length)});
    g_free(label);
    if (value) secret_value_unref(value);
    if (retrieve_error) g_error_free(retrieve_error);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

void plant_bytes(const std::string& account, std::string_view bytes) {
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  secret_password_store_binary_sync(&kOtherTool, SECRET_COLLECTION_DEFAULT, "planted", value,
                                    nullptr, &error, "service", "com.corvane.remote", "account",
                                    account.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

TEST(SecretServiceStoreTest, StoresOneFindableItemPerAccount) {
  auto store = CreateSecretServiceStore();
  const std::string account = unique_account("round-trip");
  const std::string text = "B\xc3\xbcro \xf0\x9f\x98\x80 [\"x\"]";

  auto missing = store->read(account);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(store->write(account, text).has_value());
  EXPECT_EQ(store->read(account).value(), text);
  ASSERT_TRUE(store->write(account, "second").has_value());
  EXPECT_EQ(store->read(account).value(), "second");

  const auto items = items_of(account);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, account + ".com.corvane.remote");
  EXPECT_EQ(items[0].secret, "second");
  // Other accounts are other items.
  EXPECT_EQ(store->read(unique_account("other")).value(), std::nullopt);
}

TEST(SecretServiceStoreTest, ReadsItemsWrittenByOtherTools) {
  auto store = CreateSecretServiceStore();
  const std::string account = unique_account("planted");
  plant_bytes(account, "ABCDEF");
  EXPECT_EQ(store->read(account).value(), "ABCDEF");

  plant_bytes(account, std::string("\xff\xfe\x00", 3));
  auto read = store->read(account);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "Data is not UTF-8 encoded");
}

// A third program's item for the same service and account, with an
// attribute and a schema of its own.
void plant_foreign(const std::string& account, const char* text) {
  static const SecretSchema kForeign = {
      "org.example.Sync",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  secret_password_store_sync(&kForeign, SECRET_COLLECTION_DEFAULT, "foreign", text, nullptr, &error,
                             "service", "com.corvane.remote", "account", account.c_str(), "origin",
                             "backup", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

TEST(SecretServiceStoreTest, AnAccountAnsweredByDifferingItemsIsNeverReadAsEither) {
  auto store = CreateSecretServiceStore();
  const std::string account = unique_account("conflict");
  ASSERT_TRUE(store->write(account, "[\"current\"]").has_value());
  plant_foreign(account, "[\"revoked\"]");
  ASSERT_EQ(items_of(account).size(), 2u);
  // Every read refuses, however the keyring happens to order the two.
  for (int i = 0; i < 3; ++i) {
    auto read = store->read(account);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, Kind::kConflicting);
  }

  // A write leaves exactly one item: the new text, under our own label.
  ASSERT_TRUE(store->write(account, "[\"next\"]").has_value());
  auto items = items_of(account);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "[\"next\"]");
  EXPECT_EQ(store->read(account).value(), "[\"next\"]");

  // Copies that agree are no conflict.
  plant_foreign(account, "[\"next\"]");
  ASSERT_EQ(items_of(account).size(), 2u);
  EXPECT_EQ(store->read(account).value(), "[\"next\"]");
  ASSERT_TRUE(store->write(account, "[]").has_value());
  EXPECT_EQ(items_of(account).size(), 1u);
}

TEST(SecretServiceStoreTest, RefusedWritesLeaveTheStoredText) {
  auto store = CreateSecretServiceStore();
  const std::string account = unique_account("limit");
  ASSERT_TRUE(store->write(account, "kept").has_value());

  const std::string longest(1280, 'x');
  ASSERT_TRUE(store->write(account, longest).has_value());
  EXPECT_EQ(store->read(account).value(), longest);

  auto too_long = store->write(account, longest + "x");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(store->write(account, "\xc3").error().kind, Kind::kNotText);
  EXPECT_EQ(store->read(account).value(), longest);
}

}  // namespace
}  // namespace corvane
