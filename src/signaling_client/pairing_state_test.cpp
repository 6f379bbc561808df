// The pairing operations of a client whose sends fail: whatever an
// operation stored before sending is taken back. (The exchange itself is
// tested through the commands against the scriptable service.)
#include <gtest/gtest.h>

#include "platform/fakes.h"
#include "signaling_client/pairing_state.h"
#include "signaling_client/signaling_client.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

const std::string kNotConnected = "signaling connection failed: not connected";

class PairingWithoutConnectionTest : public ::testing::Test {
 protected:
  // Runs the state checks of `frame` as the session would.
  std::optional<std::string> admit(const PairingFrame& frame) { return admitted(frame).refusal; }
  PairingAdmission admitted(const PairingFrame& frame) {
    PairingAdmission out;
    EXPECT_TRUE(client.with_pairing_state(
        [&](PairingState& state) { out = state.admit(frame, clock.unix_seconds(), random); }));
    return out;
  }

  FakeClock clock;
  FakeRandom random;
  // Draws what `random` draws, to know the identifiers the client makes.
  FakeRandom twin;
  SignalingClient client{clock, random};
};

TEST_F(PairingWithoutConnectionTest, AFailedCreateOrJoinLeavesNoRequestBehind) {
  // More than the limit of awaited codes: each failure gave its place back.
  for (std::size_t i = 0; i <= kMaxAwaitedPairingCodes; ++i) {
    const std::string id = new_request_id(twin);
    auto created = client.create_pairing_code();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), kNotConnected);
    EXPECT_EQ(admit({PairingFrameKind::kCode, id, "01234567", 0, {}, std::nullopt}),
              kUnsolicitedPairingCode);
  }

  const std::string join_id = new_request_id(twin);
  auto joined = client.join_pairing("01234567");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), kNotConnected);
  EXPECT_EQ(admit({PairingFrameKind::kResult, join_id, {}, 0, "rejected", std::nullopt}),
            kUnsolicitedPairingResult);
}

TEST_F(PairingWithoutConnectionTest, AFailedAnswerCanBeGivenAgainAndApprovesNothing) {
  const std::string id = "00112233445566778899aabbccddeeff";
  const TrustedDeviceInfo joiner = testing::test_peer(1);
  const PairingPeer peer{joiner.fingerprint, joiner.public_key, joiner.display_name};
  const auto expires = static_cast<std::uint64_t>(clock.unix_seconds() + 90);
  // A request verified as far as this side can: the requester committed to
  // a nonce and revealed it. (The owner's own nonce could not be sent.)
  const TrustedDeviceInfo owner = testing::test_peer(2);
  ASSERT_TRUE(client.with_pairing_state(
      [&](PairingState& state) { state.set_own_public_key(owner.public_key); }));
  PairingNonce nonce{};
  nonce.fill(7);
  PairingFrame request{PairingFrameKind::kRequest, id, {}, expires, {}, peer};
  request.commitment = *pairing_commitment(joiner.public_key, nonce);
  ASSERT_EQ(admit(request), std::nullopt);
  PairingFrame reveal{PairingFrameKind::kReveal, id, {}, 0, {}, std::nullopt};
  reveal.nonce = pairing_nonce_text(nonce);
  ASSERT_EQ(admitted(reveal).to_interface.size(), 1u);

  // Were the first answer kept, the second would be refused as a repeat.
  for (bool approved : {true, false, true}) {
    auto answered = client.answer_pairing_request(id, approved);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().text(), kNotConnected);
  }
  // The approval never left, so the service cannot act on it.
  EXPECT_EQ(admit({PairingFrameKind::kResult, id, {}, 0, "approved", peer}), kApprovalNotOurs);
  EXPECT_FALSE(client.take_completed_pairing(id));
}

}  // namespace
}  // namespace corvane
