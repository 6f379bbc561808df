#include "host_requests/view_screen_statement.h"

#include <gtest/gtest.h>

#include <functional>

#include "host_requests/view_screen_test_vector.h"
#include "platform/fakes.h"

namespace corvane {
namespace {

using namespace test_vector;

template <typename Array>
Array array_of(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  Array out{};
  EXPECT_EQ(bytes.size(), out.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

ChallengeNonce test_nonce() {
  ChallengeNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<unsigned char>(kFirstNonceByte + i);
  }
  return nonce;
}

TEST(ViewScreenStatementTest, LayoutMatchesTheIndependentVector) {
  const auto host = array_of<PublicKey>(kHostPublic);
  const auto viewer = array_of<PublicKey>(kViewerPublic);
  EXPECT_EQ(hex_encode(key_hash_of(host)), fingerprint_of(host));

  const ViewScreenStatement statement = build_view_screen_statement(
      key_hash_of(host), key_hash_of(viewer), array_of<RequestIdBytes>(kRequestId), test_nonce());
  EXPECT_EQ(hex_encode(statement), kStatement);
  EXPECT_EQ(hex_encode(statement).size(), 318u);
}

// A viewer with the RFC test-2 key that trusts the RFC test-1 host.
struct Viewer {
  Viewer() {
    credentials.plant(kIdentityAccount, kViewerSeed);
    trust(kHostPublic, "Host");
  }
  void trust(std::string_view public_key_hex, std::string name) {
    const auto key = array_of<PublicKey>(public_key_hex);
    devices.push_back({std::move(name), hex_encode(key), fingerprint_of(key)});
    credentials.plant(kTrustedDevicesAccount, trusted_devices_json(devices));
  }
  std::expected<std::string, IdentityError> sign(std::string_view challenge,
                                                 std::string_view request_id = kRequestId,
                                                 std::string_view host = {}) {
    const std::string host_fingerprint =
        host.empty() ? fingerprint_of(array_of<PublicKey>(kHostPublic)) : std::string(host);
    return sign_view_screen_challenge(identity, registry, challenge, request_id, host_fingerprint);
  }

  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName names;
  DeviceIdentityStore identity{credentials, random, names};
  TrustedDeviceRegistry registry{credentials};
  TrustedDevices devices;
};

TEST(SignViewScreenChallengeTest, SignsTheStatementAddressedToIt) {
  Viewer viewer;
  EXPECT_EQ(viewer.sign(kStatement), kViewerSignature);
  // Hexadecimal input of either case: the host's fingerprint and the
  // challenge may come back upper-cased by whoever relayed them.
  std::string upper_host = fingerprint_of(array_of<PublicKey>(kHostPublic));
  std::transform(upper_host.begin(), upper_host.end(), upper_host.begin(), ::toupper);
  std::string upper_statement = kStatement;
  std::transform(upper_statement.begin(), upper_statement.end(), upper_statement.begin(),
                 ::toupper);
  EXPECT_EQ(viewer.sign(upper_statement, kRequestId, upper_host), kViewerSignature);
}

TEST(SignViewScreenChallengeTest, RefusesStatementsNotAddressedToIt) {
  const std::string good = kStatement;
  // Byte `index` of the statement replaced by `value`.
  auto with_byte = [&](std::size_t index, unsigned char value) {
    auto bytes = hex_decode(good).value();
    bytes[index] = value;
    return hex_encode(bytes);
  };
  const std::string other_fingerprint(64, 'a');
  const struct {
    std::string name;
    std::string challenge;
    std::string request_id;
    std::string host;
  } cases[] = {
      {"158 bytes", good.substr(0, good.size() - 2), kRequestId, ""},
      {"160 bytes", good + "00", kRequestId, ""},
      {"odd length", good + "0", kRequestId, ""},
      {"not hexadecimal", "zz" + good.substr(2), kRequestId, ""},
      {"empty", "", kRequestId, ""},
      {"prefix text", with_byte(0, 'c'), kRequestId, ""},
      {"prefix version", with_byte(44, '3'), kRequestId, ""},
      {"separator", with_byte(45, 0x01), kRequestId, ""},
      {"permission 2", with_byte(110, 0x02), kRequestId, ""},
      {"viewer hash", with_byte(100, 0x00), kRequestId, ""},
      {"host hash", with_byte(50, 0x00), kRequestId, ""},
      {"request id byte", with_byte(126, 0x00), kRequestId, ""},
      {"other request id", good, "00112233445566778899aabbccddeefe", ""},
      {"request id with spaces", good, std::string(" ") + kRequestId, ""},
      {"short request id", good, "00112233445566778899aabbccddee", ""},
      {"other host named", good, kRequestId, other_fingerprint},
      {"host with spaces", good, kRequestId,
       " " + fingerprint_of(array_of<PublicKey>(kHostPublic))},
  };
  for (const auto& c : cases) {
    Viewer viewer;
    auto signed_ = viewer.sign(c.challenge, c.request_id, c.host);
    ASSERT_FALSE(signed_) << c.name;
    EXPECT_EQ(signed_.error().text(),
              "authentication challenge is invalid or not intended for this device")
        << c.name;
  }
}

TEST(SignViewScreenChallengeTest, RefusesHostsItDoesNotTrust) {
  Viewer viewer;
  viewer.devices.clear();
  // Another device is trusted, the host named by the statement is not.
  viewer.trust(kOtherPublic, "Other");
  auto signed_ = viewer.sign(kStatement);
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().text(), "device is not trusted");
}

TEST(SignViewScreenChallengeTest, PassesOnRegistryAndIdentityFailures) {
  {
    Viewer viewer;
    viewer.credentials.plant(kTrustedDevicesAccount, "[1]");
    EXPECT_EQ(viewer.sign(kStatement).error().text(), "trusted device data is invalid");
  }
  {
    Viewer viewer;
    viewer.credentials.plant(kIdentityAccount, "not a seed");
    EXPECT_EQ(viewer.sign(kStatement).error().text(), "stored device identity is invalid");
  }
}

}  // namespace
}  // namespace corvane
