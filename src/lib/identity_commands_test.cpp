#include <gtest/gtest.h>

#include <numeric>

#include "device_identity/trusted_devices.h"
#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using testing::TestApp;

TEST(IdentityCommandsTest, GetDeviceIdentityAnswersTheRecordInKeyOrder) {
  TestApp t;
  t.fakes.device_name.computer_name = "  Office PC ";
  // FakeRandom's first draw is the bytes 1, 2, …, 32.
  std::array<unsigned char, 32> seed;
  std::iota(seed.begin(), seed.end(), static_cast<unsigned char>(1));
  const KeyPair expected(seed);

  const std::string answer = R"({"displayName":"Office PC","publicKey":")" +
                             hex_encode(expected.public_key()) + R"(","fingerprint":")" +
                             fingerprint_of(expected.public_key()) + R"("})";
  auto outcome = t.call("get_device_identity");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, answer);
  EXPECT_EQ(t.call("get_device_identity", R"({"unused": 1})").json, answer);
  EXPECT_EQ(t.fakes.credentials.reads(), 1);
}

TEST(IdentityCommandsTest, ErrorsTravelAsTheirText) {
  const struct {
    std::string command;
    std::string account;
    std::string stored;
    std::string error;
  } cases[] = {
      {"get_device_identity", std::string(kIdentityAccount), "abc",
       "stored device identity is invalid"},
      {"get_trusted_devices", std::string(kTrustedDevicesAccount), "[{}]",
       "trusted device data is invalid"},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.fakes.credentials.plant(c.account, c.stored);
    auto outcome = t.call(c.command);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.json, "\"" + c.error + "\"");
    EXPECT_EQ(t.fakes.credentials.stored(c.account), c.stored);
  }
}

TEST(IdentityCommandsTest, GetTrustedDevicesAnswersTheStoredRegistry) {
  TestApp t;
  EXPECT_EQ(t.call("get_trusted_devices").json, "[]");
  EXPECT_EQ(t.fakes.credentials.writes(), 0);

  std::array<unsigned char, 32> seed{};
  seed[0] = 9;
  const KeyPair peer(seed);
  // Stored in the lenient array form, with a non-ASCII name.
  const std::string key = hex_encode(peer.public_key());
  const std::string fingerprint = fingerprint_of(peer.public_key());
  t.fakes.credentials.plant(kTrustedDevicesAccount,
                            "[[\"B\xc3\xbcro\", \"" + key + "\", \"" + fingerprint + "\"]]");
  EXPECT_EQ(t.call("get_trusted_devices").json,
            "[{\"displayName\":\"B\xc3\xbcro\",\"publicKey\":\"" + key + "\",\"fingerprint\":\"" +
                fingerprint + "\"}]");
  EXPECT_EQ(t.fakes.credentials.writes(), 0);
}

}  // namespace
}  // namespace corvane
