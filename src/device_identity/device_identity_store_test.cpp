#include "device_identity/device_identity_store.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "platform/fakes.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using Kind = CredentialError::Kind;

// The seed FakeRandom hands out on its n-th draw of 32 bytes.
std::array<unsigned char, 32> fake_seed(int draw) {
  std::array<unsigned char, 32> seed;
  std::iota(seed.begin(), seed.end(), static_cast<unsigned char>(1 + 32 * draw));
  return seed;
}

class DeviceIdentityStoreTest : public ::testing::Test {
 protected:
  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName names;
  DeviceIdentityStore store{credentials, random, names};
};

TEST_F(DeviceIdentityStoreTest, FirstUseCreatesTheKeyAndLaterUsesNeverTouchTheStore) {
  auto first = store.own_device();
  ASSERT_TRUE(first.has_value()) << first.error().text();

  const KeyPair expected(fake_seed(0));
  EXPECT_EQ(credentials.stored(kIdentityAccount), hex_encode(fake_seed(0)));
  EXPECT_EQ(first->display_name, "TEST-PC");
  EXPECT_EQ(first->public_key, hex_encode(expected.public_key()));
  EXPECT_EQ(first->fingerprint, fingerprint_of(expected.public_key()));

  const std::vector<unsigned char> message{1, 2, 3};
  auto signature = store.sign(message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(*signature, expected.sign(message));
  auto again = store.own_device();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(credentials.reads(), 1);
  EXPECT_EQ(credentials.writes(), 1);

  // Loaded once: a later change of the stored value does not reach it.
  credentials.plant(kIdentityAccount, hex_encode(fake_seed(5)));
  EXPECT_EQ(store.own_device()->fingerprint, first->fingerprint);

  // The next process finds the stored key and writes nothing.
  FakeCredentialStore copy;
  copy.plant(kIdentityAccount, hex_encode(fake_seed(0)));
  DeviceIdentityStore next_process(copy, random, names);
  EXPECT_EQ(next_process.own_device()->fingerprint, first->fingerprint);
  EXPECT_EQ(copy.writes(), 0);
}

TEST_F(DeviceIdentityStoreTest, UpperCaseStoredKeyIsAccepted) {
  credentials.plant(kIdentityAccount, upper(hex_encode(fake_seed(3))));
  auto own = store.own_device();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->fingerprint, fingerprint_of(KeyPair(fake_seed(3)).public_key()));
  EXPECT_EQ(credentials.writes(), 0);
}

TEST_F(DeviceIdentityStoreTest, InvalidStoredKeyIsRefusedAndNeverReplaced) {
  const std::string valid = hex_encode(fake_seed(0));
  const std::string cases[] = {
      "",
      valid.substr(2),  // 62 digits
      valid + "00",     // 66 digits
      valid.substr(1),  // odd length
      valid.substr(0, 63) + "g",
      " " + valid,
      valid + "\n",
      "0x" + valid.substr(2),
  };
  for (const auto& stored : cases) {
    FakeCredentialStore planted;
    planted.plant(kIdentityAccount, stored);
    DeviceIdentityStore identity(planted, random, names);
    const std::vector<unsigned char> message{1};

    auto own = identity.own_device();
    ASSERT_FALSE(own.has_value()) << stored;
    EXPECT_EQ(own.error().text(), "stored device identity is invalid");
    EXPECT_EQ(identity.sign(message).error().kind, IdentityErrorKind::kStoredIdentityInvalid);
    bool used = false;
    EXPECT_EQ(identity.with_identity([&](const LoadedIdentity&) { used = true; }).error().kind,
              IdentityErrorKind::kStoredIdentityInvalid);
    EXPECT_FALSE(used);
    EXPECT_EQ(planted.stored(kIdentityAccount), stored);
    EXPECT_EQ(planted.writes(), 0);
  }
}

TEST_F(DeviceIdentityStoreTest, StorageFailuresCarryTheStoresDetail) {
  const struct {
    std::optional<CredentialError> read_failure;
    std::optional<CredentialError> write_failure;
    std::optional<std::string> planted;
    std::string error;
  } cases[] = {
      {CredentialError{Kind::kNoAccess, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
       std::nullopt, std::nullopt,
       "secure device key storage failed: Couldn't access platform secure storage: Cannot "
       "autolaunch D-Bus without X11 $DISPLAY"},
      {CredentialError{Kind::kFailure, "Timeout was reached"}, std::nullopt, std::nullopt,
       "secure device key storage failed: Platform secure storage failure: Timeout was reached"},
      {std::nullopt,
       CredentialError{Kind::kFailure, "Cannot create an item in a locked collection"},
       std::nullopt,
       "secure device key storage failed: Platform secure storage failure: Cannot create an item "
       "in a locked collection"},
      {std::nullopt, std::nullopt,
       std::string("\xff\xfe"
                   "a\0b",
                   5),
       "secure device key storage failed: Data is not UTF-8 encoded"},
      // Two differing stored keys: neither is used and no new one is made.
      {CredentialError{Kind::kConflicting, {}}, std::nullopt, std::nullopt,
       "stored device identity is invalid"},
  };
  for (const auto& c : cases) {
    FakeCredentialStore failing;
    failing.fail_reads(c.read_failure);
    failing.fail_writes(c.write_failure);
    if (c.planted) failing.plant(kIdentityAccount, *c.planted);
    DeviceIdentityStore identity(failing, random, names);
    auto own = identity.own_device();
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().text(), c.error);
    if (c.read_failure) {
      EXPECT_EQ(failing.writes(), 0) << c.error;
    }
  }
}

TEST_F(DeviceIdentityStoreTest, FailedCreationKeepsNothingAndStartsAfresh) {
  credentials.fail_writes(CredentialError{Kind::kFailure, "disk full"});
  ASSERT_FALSE(store.own_device().has_value());
  EXPECT_EQ(credentials.stored(kIdentityAccount), std::nullopt);

  credentials.fail_writes(std::nullopt);
  auto own = store.own_device();
  ASSERT_TRUE(own.has_value());
  // Fresh random bytes, not the seed of the failed attempt.
  EXPECT_EQ(credentials.stored(kIdentityAccount), hex_encode(fake_seed(1)));
  EXPECT_EQ(own->fingerprint, fingerprint_of(KeyPair(fake_seed(1)).public_key()));
}

TEST_F(DeviceIdentityStoreTest, DeviceName) {
  const std::string long_name(65, 'n');
  const struct {
    std::optional<std::string> computer_name;
    std::optional<std::string> host;
    std::optional<std::string> name;  // nullopt: "stored device identity is invalid"
  } cases[] = {
      {"OFFICE-PC", "host-1", "OFFICE-PC"},
      {"  OFFICE-PC\t", "host-1", "OFFICE-PC"},
      {std::nullopt, "host-1", "host-1"},
      {"   ", "host-1", "host-1"},
      {"", "host-1", "host-1"},
      {"\xff\xfe", "host-1", "host-1"},  // not text
      {std::nullopt, std::nullopt, "Windows device"},
      {" ", "\t", "Windows device"},
      {long_name, "host-1", std::nullopt},
      {"OFFICE\tPC", "host-1", std::nullopt},
      {std::nullopt, long_name, std::nullopt},
  };
  for (const auto& c : cases) {
    names.computer_name = c.computer_name;
    names.host = c.host;
    auto own = store.own_device();
    if (c.name) {
      ASSERT_TRUE(own.has_value()) << *c.name;
      EXPECT_EQ(own->display_name, *c.name);
    } else {
      ASSERT_FALSE(own.has_value());
      EXPECT_EQ(own.error().text(), "stored device identity is invalid");
    }
  }
  // Signing does not depend on the name.
  EXPECT_TRUE(store.sign(std::vector<unsigned char>{1}).has_value());
}

TEST_F(DeviceIdentityStoreTest, WithIdentityHandsOutTheLoadedKey) {
  auto own = store.own_device();
  ASSERT_TRUE(own.has_value());
  const std::vector<unsigned char> message{'h', 'i'};
  std::optional<Signature> signature;
  auto used = store.with_identity([&](const LoadedIdentity& identity) {
    EXPECT_EQ(hex_encode(identity.public_key), own->public_key);
    EXPECT_EQ(identity.fingerprint, own->fingerprint);
    signature = identity.sign(message);
  });
  ASSERT_TRUE(used.has_value());
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verify_signature(KeyPair(fake_seed(0)).public_key(), message, *signature));
}

TEST_F(DeviceIdentityStoreTest, LockLeftByAFailureIsNeverUsedAgain) {
  EXPECT_THROW(
      (void)store.with_identity([](const LoadedIdentity&) { throw std::runtime_error("boom"); }),
      std::runtime_error);
  const std::vector<unsigned char> message{1};
  EXPECT_EQ(store.own_device().error().text(), "device identity lock is unavailable");
  EXPECT_EQ(store.sign(message).error().text(), "device identity lock is unavailable");
  EXPECT_EQ(store.with_identity([](const LoadedIdentity&) {}).error().kind,
            IdentityErrorKind::kIdentityLockUnavailable);
}

}  // namespace
}  // namespace corvane
