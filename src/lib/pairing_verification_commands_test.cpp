// The pairing commands against the scriptable service: what the core does
// itself when a request cannot be verified, or when the service names an
// identity other than the one whose key went into the number.
#include "lib/testing/pairing_commands_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

TEST_F(PairingCommandsTest, TheOwnerRejectsARequestItCannotVerifyAndKeepsTheConnection) {
  const std::string unverified =
      "The pairing request could not be verified. No device was trusted.";
  struct Row {
    std::string name;
    std::optional<std::string> commitment;  // as the request carries it ("" for none)
    std::optional<std::string> reveal;      // sent after the owner's nonce, if any
  };
  std::string wrong = pairing_nonce_text(kJoinerNonce);
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const Row rows[] = {
      {"no commitment", std::string(), std::nullopt},
      {"a commitment to another nonce", pairing_commitment(desk.public_key, kOwnerNonce),
       pairing_nonce_text(kJoinerNonce)},
      {"a changed reveal", std::nullopt, wrong},
  };
  auto peer = connect();
  ASSERT_TRUE(peer);
  unsigned n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string request_id = id(++n);
    const std::size_t before = events.count("signaling-message");
    deliver(*peer, request_frame(request_id, desk, 90, row.commitment));
    if (row.reveal) {
      EXPECT_EQ(sent(*peer).value("type", ""), "pairing-nonce");
      peer->send_text(reveal_frame(request_id, *row.reveal).dump());
      EXPECT_EQ(events.wait_for("signaling-message", before + 1),
                reveal_frame(request_id, *row.reveal).dump());
    }
    // The core rejects it on the user's behalf and says why.
    EXPECT_EQ(sent(*peer),
              (Json{{"type", "pairing-decision"}, {"requestId", request_id}, {"approved", false}}));
    EXPECT_EQ(events.wait_for("signaling-message", before + (row.reveal ? 2 : 1)),
              (Json{{"type", "pairing-verification-failed"},
                    {"requestId", request_id},
                    {"message", unverified}})
                  .dump());
    EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}),
              kNotApprovedError);
    deliver(*peer, result_frame(request_id, "rejected", std::nullopt));
  }
  EXPECT_NE(call("get_signaling_connection"), nullptr);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
}

TEST_F(PairingCommandsTest, AResultNamingAnotherIdentityThanTheVerifiedOneEndsOnlyThatRequest) {
  const std::string other_identity =
      "The signaling service returned an identity other than the one verified. No device was "
      "trusted.";
  auto peer = connect();
  ASSERT_TRUE(peer);
  // As joiner: the number was made with the laptop's key.
  const std::string joined = join_verified(*peer, laptop);
  // As code owner: the user approved the desk after comparing numbers.
  announce_committed(*peer, id(5), desk);
  reveal_to(*peer, id(5), desk);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(5)}, {"approved", true}}), nullptr);
  (void)sent(*peer);

  for (const auto& [request_id, substitute] : {std::pair{joined, desk}, std::pair{id(5), laptop}}) {
    const std::size_t before = events.count("signaling-message");
    peer->send_text(result_frame(request_id, "approved", peer_json(substitute)).dump());
    EXPECT_EQ(events.wait_for("signaling-message", before),
              (Json{{"type", "pairing-verification-failed"},
                    {"requestId", request_id},
                    {"message", other_identity}})
                  .dump());
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApprovedError);
  }
  EXPECT_NE(call("get_signaling_connection"), nullptr);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  EXPECT_EQ(events.count("trusted-devices-updated"), 0u);
}

TEST_F(PairingCommandsTest, EveryJoinCommitsToAFreshNonce) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  std::set<std::string> commitments;
  for (int i = 0; i < 4; ++i) {
    join(*peer);
    EXPECT_TRUE(is_pairing_digest_text(last_commitment)) << last_commitment;
    commitments.insert(last_commitment);
  }
  EXPECT_EQ(commitments.size(), 4u);
}

}  // namespace
}  // namespace corvane
