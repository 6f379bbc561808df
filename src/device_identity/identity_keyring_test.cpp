// The identity and the registry on the real Secret Service (run under
// tests/with-keyring), each step in a separate process as the app would be
// started again and again.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/linux/linux_platform.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

const SecretSchema kByAttributes = {
    "com.corvane.remote",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// One run of identity_probe: its single output line.
std::string probe(const char* mode) {
  const std::string command = std::string(IDENTITY_PROBE) + " " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void clear(std::string_view account) {
  const std::string name(account);
  secret_password_clear_sync(&kByAttributes, nullptr, nullptr, "service", "com.corvane.remote",
                             "account", name.c_str(), nullptr);
}

std::array<unsigned char, 32> seed_from(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  std::array<unsigned char, 32> seed{};
  EXPECT_EQ(bytes.size(), seed.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), seed.size()), seed.begin());
  return seed;
}

class IdentityKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear(kIdentityAccount);
    clear(kTrustedDevicesAccount);
  }
  void TearDown() override { SetUp(); }

  std::unique_ptr<CredentialStore> store = CreateSecretServiceStore();
};

TEST_F(IdentityKeyringTest, FirstRunCreatesTheKeyAndTheNextProcessReadsIt) {
  const std::string first = probe("identity");
  ASSERT_EQ(first.substr(0, 3), "ok ") << first;

  auto stored = store->read(kIdentityAccount);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const std::string& seed_hex = **stored;
  EXPECT_EQ(seed_hex.size(), 64u);
  EXPECT_EQ(seed_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const KeyPair pair(seed_from(seed_hex));
  EXPECT_EQ(first, "ok " + fingerprint_of(pair.public_key()) + " " + hex_encode(pair.public_key()));

  EXPECT_EQ(probe("identity"), first);
  EXPECT_EQ(store->read(kIdentityAccount).value(), seed_hex);
}

TEST_F(IdentityKeyringTest, PlantedKeys) {
  const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // RFC 8032 test 1's public key.
  const std::string fingerprint = fingerprint_of(KeyPair(seed_from(seed_hex)).public_key());

  ASSERT_TRUE(store->write(kIdentityAccount, upper(seed_hex)).has_value());
  EXPECT_EQ(
      probe("identity"),
      "ok " + fingerprint + " d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(store->read(kIdentityAccount).value(), upper(seed_hex));

  const std::string invalid = seed_hex.substr(0, 63) + "g";
  ASSERT_TRUE(store->write(kIdentityAccount, invalid).has_value());
  EXPECT_EQ(probe("identity"), "error stored device identity is invalid");
  EXPECT_EQ(store->read(kIdentityAccount).value(), invalid);
}

TEST_F(IdentityKeyringTest, RegistryIsReadFromTheSecretService) {
  EXPECT_EQ(probe("trusted"), "ok []");

  const KeyPair peer(seed_from(std::string(64, '7')));
  const std::string entry = R"([{"displayName":"B)"
                            "\xc3\xbc"
                            R"(ro","publicKey":")" +
                            hex_encode(peer.public_key()) + R"(","fingerprint":")";
  const std::string valid = entry + fingerprint_of(peer.public_key()) + R"("}])";
  ASSERT_TRUE(store->write(kTrustedDevicesAccount, valid).has_value());
  EXPECT_EQ(probe("trusted"), "ok " + valid);

  const std::string upper_fingerprint = entry + upper(fingerprint_of(peer.public_key())) + R"("}])";
  ASSERT_TRUE(store->write(kTrustedDevicesAccount, upper_fingerprint).has_value());
  EXPECT_EQ(probe("trusted"), "error trusted device data is invalid");
  EXPECT_EQ(store->read(kTrustedDevicesAccount).value(), upper_fingerprint);
}

}  // namespace
}  // namespace corvane
