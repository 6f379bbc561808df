#include "signaling_client/session_description.h"

#include <gtest/gtest.h>

#include "platform/fakes.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using testing::independently_verified_description;
using testing::test_peer;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kSdp = "v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB:CD\r\n";

PublicKey key_of(const TrustedDeviceInfo& device) {
  PublicKey key{};
  auto bytes = hex_decode(device.public_key).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// This core is test peer 1; it talks to test peer 2.
struct Signer {
  Signer() { credentials.plant(kIdentityAccount, testing::test_peer_seed_hex(1)); }
  std::string sign(PeerSignalType type, const std::string& request_id, const std::string& sdp) {
    return sign_session_description(identity, key_of(test_peer(2)), {type, request_id, sdp})
        .value();
  }
  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName name;
  DeviceIdentityStore identity{credentials, random, name};
};

TEST(SessionDescriptionTest, StatementFollowsTheLayout) {
  const KeyHash sender = key_hash_of(key_of(test_peer(1)));
  const KeyHash receiver = key_hash_of(key_of(test_peer(2)));
  auto statement = build_session_description_statement(sender, receiver, PeerSignalType::kAnswer,
                                                       "0123456789ABCDEF0123456789abcdef", "v=0");
  ASSERT_TRUE(statement);
  const std::string hex = hex_encode(*statement);
  const std::string_view prefix = "Corvane session description v1";
  EXPECT_EQ(
      hex.substr(0, 62),
      hex_encode(std::span(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size())) +
          "00");
  EXPECT_EQ(hex.substr(62, 64), test_peer(1).fingerprint);
  EXPECT_EQ(hex.substr(126, 64), test_peer(2).fingerprint);
  EXPECT_EQ(hex.substr(190, 2), "02");
  EXPECT_EQ(hex.substr(192, 32), kId);
  // SHA-256 of "v=0", as Python's hashlib computes it.
  EXPECT_EQ(hex.substr(224), "6b8a9dc1308eebbe905f696791fd14bca92a2ad667dd43ed464390c69a2b1e9c");
  EXPECT_EQ(hex.size(), 2 * kSessionDescriptionStatementBytes);

  // Only offers and answers, only 32-digit identifiers.
  EXPECT_FALSE(build_session_description_statement(sender, receiver, PeerSignalType::kIceCandidate,
                                                   kId, "v=0"));
  EXPECT_FALSE(build_session_description_statement(sender, receiver, PeerSignalType::kOffer,
                                                   kId.substr(1), "v=0"));
}

// What a relay could change about a signed description, each refused by
// this code and by an independent verifier alike.
TEST(SessionDescriptionTest, OnlyTheSignedDescriptionVerifies) {
  Signer signer;
  const std::string signature = signer.sign(PeerSignalType::kOffer, kId, kSdp);
  const std::string sender = test_peer(1).public_key;
  const std::string receiver = test_peer(2).public_key;
  ASSERT_TRUE(independently_verified_description(sender, receiver, "offer", kId, kSdp, signature));
  EXPECT_TRUE(verify_session_description(key_of(test_peer(1)), key_of(test_peer(2)),
                                         PeerSignalType::kOffer, kId, kSdp, signature));

  std::string changed_sdp = kSdp;
  changed_sdp[changed_sdp.find("AB")] = 'E';
  std::string flipped_signature = signature;
  flipped_signature[10] = flipped_signature[10] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string sender, receiver;
    PeerSignalType type;
    std::string request_id, sdp, signature;
  } cases[] = {
      {"one character of the description", sender, receiver, PeerSignalType::kOffer, kId,
       changed_sdp, signature},
      {"another request", sender, receiver, PeerSignalType::kOffer,
       "ffffffffffffffffffffffffffffffff", kSdp, signature},
      {"an answer instead of an offer", sender, receiver, PeerSignalType::kAnswer, kId, kSdp,
       signature},
      {"another sender", test_peer(3).public_key, receiver, PeerSignalType::kOffer, kId, kSdp,
       signature},
      {"another receiver", sender, test_peer(3).public_key, PeerSignalType::kOffer, kId, kSdp,
       signature},
      {"a changed signature", sender, receiver, PeerSignalType::kOffer, kId, kSdp,
       flipped_signature},
      {"no signature", sender, receiver, PeerSignalType::kOffer, kId, kSdp, ""},
      {"half a signature", sender, receiver, PeerSignalType::kOffer, kId, kSdp,
       signature.substr(0, 64)},
  };
  for (const auto& c : cases) {
    auto key = [](const std::string& hex) {
      PublicKey out{};
      auto bytes = hex_decode(hex).value();
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    };
    EXPECT_FALSE(verify_session_description(key(c.sender), key(c.receiver), c.type, c.request_id,
                                            c.sdp, c.signature))
        << c.name;
    EXPECT_FALSE(independently_verified_description(
        c.sender, c.receiver, c.type == PeerSignalType::kOffer ? "offer" : "answer", c.request_id,
        c.sdp, c.signature))
        << c.name;
  }
}

}  // namespace
}  // namespace corvane
