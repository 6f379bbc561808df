// The credential store against the Credential Manager of the Wine prefix the
// test runs in (tests/with-wine), and the identity and registry on top of it.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstring>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

using Kind = CredentialError::Kind;

constexpr std::string_view kAccount = "windows-store-test";

std::wstring target_of(std::string_view account) {
  return utf8_to_wide(std::string(account) + ".com.corvane.remote").value();
}

void remove(std::string_view account) {
  CredDeleteW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0);
}

// Writes raw blob bytes under the account's target, as another program
// (or a damaged profile) could.
void plant_blob(std::string_view account, const std::string& blob) {
  std::wstring target = target_of(account);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class CredentialManagerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto account : {kAccount, kIdentityAccount, kTrustedDevicesAccount}) remove(account);
  }
  void TearDown() override { SetUp(); }

  std::unique_ptr<CredentialStore> store = CreateCredentialManagerStore();
};

TEST_F(CredentialManagerStoreTest, RoundTripsTextAndReplacesIt) {
  EXPECT_EQ(store->read(kAccount).value(), std::nullopt);
  const std::string cases[] = {
      "first",
      "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x98\x80",  // two-byte, three-byte, outside the BMP
      "",
      repeat("a", 1280),
      repeat("\xf0\x9f\x98\x80", 640),
  };
  for (const auto& text : cases) {
    ASSERT_TRUE(store->write(kAccount, text).has_value()) << text.size();
    // A second store object: nothing is kept in memory between calls.
    EXPECT_EQ(CreateCredentialManagerStore()->read(kAccount).value(), text) << text.size();
  }
}

TEST_F(CredentialManagerStoreTest, TheRecordIsAGenericCredentialWithTheUtf16Text) {
  ASSERT_TRUE(store->write(kAccount, "h\xc3\xa9").has_value());
  CREDENTIALW* credential = nullptr;
  ASSERT_TRUE(CredReadW(target_of(kAccount).c_str(), CRED_TYPE_GENERIC, 0, &credential))
      << GetLastError();
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(credential->TargetName), L"windows-store-test.com.corvane.remote");
  ASSERT_NE(credential->UserName, nullptr);
  EXPECT_EQ(std::wstring(credential->UserName), L"windows-store-test");
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(credential->AttributeCount, 0u);
  // UTF-16 little-endian, no terminating zero.
  const std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                         credential->CredentialBlobSize);
  EXPECT_EQ(blob, std::string("h\0\xe9\0", 4));
  CredFree(credential);
}

TEST_F(CredentialManagerStoreTest, OverTheLimitIsRefusedAndTheOldTextStays) {
  // The system itself does not necessarily enforce the blob limit; the
  // store must, before anything is written.
  ASSERT_TRUE(store->write(kAccount, "kept").has_value());
  for (const auto& text : {repeat("a", 1281), repeat("\xf0\x9f\x98\x80", 641)}) {
    auto written = store->write(kAccount, text);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, Kind::kTooLong);
  }
  EXPECT_EQ(store->write(kAccount, "bad \xff").error().kind, Kind::kNotText);
  EXPECT_EQ(store->read(kAccount).value(), "kept");
}

TEST_F(CredentialManagerStoreTest, BlobsThatAreNotUtf16TextAreRefused) {
  const struct {
    const char* what;
    std::string blob;
  } cases[] = {
      {"odd length", std::string("a\0b", 3)},
      {"unpaired high surrogate", std::string("a\0\x3d\xd8", 4)},
      {"unpaired low surrogate", std::string("\x00\xde", 2)},
  };
  for (const auto& c : cases) {
    plant_blob(kAccount, c.blob);
    auto read = store->read(kAccount);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().text(), "Data is not UTF-8 encoded") << c.what;
  }
}

TEST(WindowsErrorTextTest, NamesTheCredentialErrorsAndNumbersTheRest) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {1312, "Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {1168, "Windows ERROR_NOT_FOUND"},
      {2202, "Windows ERROR_BAD_USERNAME"},
      {1004, "Windows ERROR_INVALID_FLAGS"},
      {87, "Windows ERROR_INVALID_PARAMETER"},
      {5, "Windows error code 5"},
      {1400, "Windows error code 1400"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_error_text(c.code), c.text);
}

// The identity and the registry of the core, unchanged, on this store.
TEST_F(CredentialManagerStoreTest, IdentityIsCreatedOnceAndReadBackByANewStore) {
  auto random = CreateSecureRandom();
  auto name = CreateDeviceNameSource();
  auto first = DeviceIdentityStore(*store, *random, *name).own_device();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto seed = store->read(kIdentityAccount).value();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->size(), 64u);
  EXPECT_EQ(seed->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto again_store = CreateCredentialManagerStore();
  auto again = DeviceIdentityStore(*again_store, *random, *name).own_device();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->public_key, first->public_key);
  EXPECT_EQ(store->read(kIdentityAccount).value(), seed);
}

TEST_F(CredentialManagerStoreTest, PlantedIdentitiesAndRegistries) {
  auto random = CreateSecureRandom();
  auto name = CreateDeviceNameSource();
  // RFC 8032 test 1, stored in capitals.
  ASSERT_TRUE(store
                  ->write(kIdentityAccount,
                          "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60")
                  .has_value());
  auto own = DeviceIdentityStore(*store, *random, *name).own_device();
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_EQ(own->public_key, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  const std::string invalid = std::string(63, 'a') + "g";
  ASSERT_TRUE(store->write(kIdentityAccount, invalid).has_value());
  EXPECT_EQ(DeviceIdentityStore(*store, *random, *name).own_device().error().text(),
            "stored device identity is invalid");
  EXPECT_EQ(store->read(kIdentityAccount).value(), invalid);

  EXPECT_EQ(trusted_devices_json(TrustedDeviceRegistry(*store).load().value()), "[]");
  const std::string registry =
      R"([{"displayName":"B)"
      "\xc3\xbc"
      R"(ro","publicKey":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","fingerprint":")" +
      own->fingerprint + R"("}])";
  ASSERT_TRUE(store->write(kTrustedDevicesAccount, registry).has_value());
  EXPECT_EQ(trusted_devices_json(TrustedDeviceRegistry(*store).load().value()), registry);

  plant_blob(kTrustedDevicesAccount, std::string("[\0", 2) + "\x3d\xd8");
  EXPECT_EQ(TrustedDeviceRegistry(*store).load().error().text(),
            "secure device key storage failed: Data is not UTF-8 encoded");
}

}  // namespace
}  // namespace corvane
