// The verified pairing exchange between two real pairing states, carried by
// a scripted service that may substitute a key of its own on either side,
// change a nonce, a commitment, a reveal or the identity of a result. What
// must hold: an honest exchange shows the same six digits on both sides;
// every substitution shows different digits (so the owner's user rejects and
// nothing is stored); every change the cores can prove ends the request at
// that step with nothing stored.
#include <gtest/gtest.h>

#include <random>

#include "signaling_client/pairing_state.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

const std::string kId = "00112233445566778899aabbccddeeff";

// Reproducible bytes that differ from seed to seed.
class SeededRandom final : public SecureRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void fill(std::span<unsigned char> out) override {
    for (unsigned char& b : out) b = static_cast<unsigned char>(engine_());
  }

 private:
  std::mt19937_64 engine_;
};

struct Device {
  Device(int n, std::uint64_t seed) : info(testing::test_peer(n)), random(seed) {
    state.set_own_public_key(info.public_key);
  }
  PairingPeer peer() const { return {info.fingerprint, info.public_key, info.display_name}; }
  PairingNonce draw() {
    PairingNonce nonce{};
    random.fill(nonce);
    return nonce;
  }
  PairingAdmission admit(const PairingFrame& frame) { return state.admit(frame, 0, random); }

  TrustedDeviceInfo info;
  SeededRandom random;
  PairingState state;
};

PairingFrame request(const PairingPeer& joiner, std::string commitment) {
  PairingFrame frame{PairingFrameKind::kRequest, kId, {}, 90, {}, joiner};
  frame.commitment = std::move(commitment);
  return frame;
}
PairingFrame nonce_frame(const PairingPeer& owner, std::string nonce) {
  PairingFrame frame{PairingFrameKind::kNonce, kId, {}, 0, {}, owner};
  frame.nonce = std::move(nonce);
  return frame;
}
PairingFrame reveal(std::string nonce) {
  PairingFrame frame{PairingFrameKind::kReveal, kId, {}, 0, {}, std::nullopt};
  frame.nonce = std::move(nonce);
  return frame;
}
PairingFrame result(const std::string& status, std::optional<PairingPeer> peer) {
  return {PairingFrameKind::kResult, kId, {}, 0, status, std::move(peer)};
}

// The one message of `messages` and its member `name`.
std::string only(const std::vector<std::string>& messages, const std::string& name) {
  EXPECT_EQ(messages.size(), 1u);
  if (messages.size() != 1) return {};
  const Json message = Json::parse(messages[0]);
  return message.contains(name) ? message[name].get<std::string>() : std::string();
}

// The failure the interface hears, or "" when it heard something else.
std::string failure_of(const PairingAdmission& admitted) {
  if (admitted.to_interface.size() != 1) return {};
  const Json message = Json::parse(admitted.to_interface[0]);
  if (message["type"] != "pairing-verification-failed" || message["requestId"] != kId) return {};
  return message["message"];
}

class PairingExchangeTest : public ::testing::Test {
 protected:
  // The joiner's "pairing-join": answers its commitment.
  std::string join() {
    joiner_nonce = joiner.draw();
    auto commitment = joiner.state.add_join_request(kId, joiner_nonce);
    EXPECT_TRUE(commitment.has_value());
    return commitment.value_or("");
  }

  // The honest exchange up to both numbers.
  void exchange() {
    const std::string commitment = join();
    auto announced = owner.admit(request(joiner.peer(), commitment));
    ASSERT_EQ(announced.refusal, std::nullopt);
    owner_nonce = only(announced.to_service, "nonce");
    auto told = joiner.admit(nonce_frame(owner.peer(), owner_nonce));
    ASSERT_EQ(told.refusal, std::nullopt);
    joiner_code = only(told.to_interface, "verificationCode");
    revealed = only(told.to_service, "nonce");
    EXPECT_EQ(revealed, pairing_nonce_text(joiner_nonce));
    auto checked = owner.admit(reveal(revealed));
    ASSERT_EQ(checked.refusal, std::nullopt);
    owner_code = only(checked.to_interface, "verificationCode");
  }

  void expect_nothing_stored() {
    EXPECT_EQ(owner.state.take_completed(kId), std::nullopt);
    EXPECT_EQ(joiner.state.take_completed(kId), std::nullopt);
  }

  Device owner{1, 11};
  Device joiner{2, 22};
  Device mallory{3, 33};  // the service's own key
  PairingNonce joiner_nonce{};
  std::string owner_nonce, revealed, owner_code, joiner_code;
};

TEST_F(PairingExchangeTest, BothSidesShowTheSameNumberAndTrustOnlyEachOther) {
  const std::string commitment = join();
  auto announced = owner.admit(request(joiner.peer(), commitment));
  ASSERT_EQ(announced.refusal, std::nullopt);
  // The owner sends its nonce at once, and cannot approve before it knows the number.
  EXPECT_EQ(Json::parse(announced.to_service.at(0))["type"], "pairing-nonce");
  EXPECT_TRUE(announced.to_interface.empty());
  EXPECT_EQ(owner.state.answer(kId, true, 0).error().kind, SignalingErrorKind::kPairingNotApproved);
  ASSERT_TRUE(owner.state.pending(0));
  EXPECT_EQ(owner.state.pending(0)->verification_code, "");

  owner_nonce = only(announced.to_service, "nonce");
  auto told = joiner.admit(nonce_frame(owner.peer(), owner_nonce));
  joiner_code = only(told.to_interface, "verificationCode");
  EXPECT_EQ(Json::parse(told.to_service.at(0))["type"], "pairing-reveal");
  auto checked = owner.admit(reveal(only(told.to_service, "nonce")));
  owner_code = only(checked.to_interface, "verificationCode");
  EXPECT_TRUE(checked.to_service.empty());

  ASSERT_EQ(owner_code.size(), 6u);
  EXPECT_EQ(owner_code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(owner_code, joiner_code);
  EXPECT_EQ(owner.state.pending(0)->verification_code, owner_code);
  ASSERT_TRUE(owner.state.answer(kId, true, 0).has_value());

  EXPECT_EQ(owner.admit(result("approved", joiner.peer())).refusal, std::nullopt);
  EXPECT_EQ(joiner.admit(result("approved", owner.peer())).refusal, std::nullopt);
  EXPECT_EQ(owner.state.take_completed(kId), joiner.peer());
  EXPECT_EQ(joiner.state.take_completed(kId), owner.peer());
}

TEST_F(PairingExchangeTest, AServiceThatSubstitutesItsOwnKeyNeverGetsMatchingNumbers) {
  struct Attack {
    std::string name;
    bool toward_owner;   // the owner is told that Mallory entered the code
    bool toward_joiner;  // the joiner is told that Mallory owns it
    bool joiner_first;   // Mallory deals with the joiner before the owner
  };
  const Attack attacks[] = {
      {"the owner's side", true, false, false},
      {"the joiner's side", false, true, false},
      {"the joiner's side, joiner first", false, true, true},
      {"both sides, owner first", true, true, false},
      {"both sides, joiner first", true, true, true},
  };
  constexpr int kRuns = 64;
  for (const Attack& attack : attacks) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(attack.name + ", run " + std::to_string(run));
      Device o(1, 1000 + run), j(2, 2000 + run), m(3, 3000 + run);
      PairingNonce joiner_secret = j.draw();
      const std::string joiner_commitment = *j.state.add_join_request(kId, joiner_secret);
      // What Mallory commits to when it poses as the joiner; it copies
      // whatever it has seen, the best it can do.
      PairingNonce mallory_nonce = m.draw();
      std::string owner_code, joiner_code, seen_owner_nonce, seen_reveal;

      auto owner_leg = [&] {
        const std::string commitment = attack.toward_owner
                                           ? *pairing_commitment(m.info.public_key, mallory_nonce)
                                           : joiner_commitment;
        auto announced = o.admit(request(attack.toward_owner ? m.peer() : j.peer(), commitment));
        seen_owner_nonce = only(announced.to_service, "nonce");
      };
      auto joiner_leg = [&](const std::string& nonce) {
        auto told = j.admit(nonce_frame(attack.toward_joiner ? m.peer() : o.peer(), nonce));
        joiner_code = only(told.to_interface, "verificationCode");
        seen_reveal = only(told.to_service, "nonce");
      };
      auto owner_reveal = [&] {
        const std::string nonce =
            attack.toward_owner ? pairing_nonce_text(mallory_nonce) : seen_reveal;
        owner_code = only(o.admit(reveal(nonce)).to_interface, "verificationCode");
      };

      if (attack.joiner_first) {
        joiner_leg(pairing_nonce_text(m.draw()));
        // Having seen the joiner's nonce, Mallory commits to that very nonce.
        if (auto copied = read_pairing_nonce(seen_reveal)) mallory_nonce = *copied;
        owner_leg();
      } else {
        owner_leg();
        joiner_leg(seen_owner_nonce);  // the owner's own nonce, passed on
      }
      owner_reveal();

      ASSERT_EQ(owner_code.size(), 6u);
      ASSERT_EQ(joiner_code.size(), 6u);
      EXPECT_NE(owner_code, joiner_code);
      // The owner's user sees the difference and rejects; nobody is trusted.
      ASSERT_TRUE(o.state.answer(kId, false, 0).has_value());
      EXPECT_EQ(o.admit(result("rejected", std::nullopt)).refusal, std::nullopt);
      EXPECT_EQ(j.admit(result("rejected", std::nullopt)).refusal, std::nullopt);
      EXPECT_EQ(o.state.take_completed(kId), std::nullopt);
      EXPECT_EQ(j.state.take_completed(kId), std::nullopt);
    }
  }
}

TEST_F(PairingExchangeTest, AChangedNonceGivesDifferentNumbers) {
  const std::string commitment = join();
  owner_nonce = only(owner.admit(request(joiner.peer(), commitment)).to_service, "nonce");
  std::string changed = owner_nonce;
  changed[0] = changed[0] == '0' ? '1' : '0';
  auto told = joiner.admit(nonce_frame(owner.peer(), changed));
  joiner_code = only(told.to_interface, "verificationCode");
  owner_code =
      only(owner.admit(reveal(only(told.to_service, "nonce"))).to_interface, "verificationCode");
  ASSERT_EQ(owner_code.size(), 6u);
  EXPECT_NE(owner_code, joiner_code);
}

TEST_F(PairingExchangeTest, ChangesTheCoresCanProveEndTheRequestThereWithNothingStored) {
  // A changed or missing commitment, or a changed reveal: the owner's core
  // answers with a rejection itself and tells its interface why.
  struct Row {
    std::string name;
    std::function<std::string(std::string)> commitment;  // as the owner gets it
    std::function<std::string(std::string)> reveal;      // as the owner gets it
    bool ends_at_request;
  };
  auto keep = [](std::string text) { return text; };
  auto flip = [](std::string text) {
    text.back() = text.back() == '0' ? '1' : '0';
    return text;
  };
  const Row rows[] = {
      {"a changed reveal", keep, flip, false},
      {"a changed commitment", flip, keep, false},
      {"a commitment dropped", [](std::string) { return std::string(); }, keep, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Device o(1, 5), j(2, 6);
    PairingNonce secret = j.draw();
    const std::string commitment = *j.state.add_join_request(kId, secret);
    auto announced = o.admit(request(j.peer(), row.commitment(commitment)));
    ASSERT_EQ(announced.refusal, std::nullopt);
    PairingAdmission ended = announced;
    if (!row.ends_at_request) {
      auto told = j.admit(nonce_frame(o.peer(), only(announced.to_service, "nonce")));
      ended = o.admit(reveal(row.reveal(only(told.to_service, "nonce"))));
      EXPECT_EQ(ended.refusal, std::nullopt);
      EXPECT_TRUE(ended.deliver);
    }
    EXPECT_EQ(failure_of(ended), kUnverifiedPairingRequest);
    ASSERT_EQ(ended.to_service.size(), 1u);
    EXPECT_EQ(Json::parse(ended.to_service[0]),
              (Json{{"type", "pairing-decision"}, {"requestId", kId}, {"approved", false}}));
    // Never offered again, never approved, and its rejection is expected.
    EXPECT_EQ(o.state.pending(0), std::nullopt);
    EXPECT_EQ(o.state.answer(kId, true, 0).error().kind, SignalingErrorKind::kPairingNotApproved);
    EXPECT_EQ(o.admit(result("rejected", std::nullopt)).refusal, std::nullopt);
    EXPECT_EQ(o.state.take_completed(kId), std::nullopt);
  }
}

TEST_F(PairingExchangeTest, AResultNamingAnotherIdentityThanTheVerifiedOneStoresNothing) {
  exchange();
  ASSERT_EQ(owner_code, joiner_code);
  ASSERT_TRUE(owner.state.answer(kId, true, 0).has_value());
  for (Device* side : {&owner, &joiner}) {
    auto told = side->admit(result("approved", mallory.peer()));
    EXPECT_EQ(told.refusal, std::nullopt);
    EXPECT_FALSE(told.deliver);  // the interface must not complete it
    EXPECT_EQ(failure_of(told), kUnverifiedPairingIdentity);
  }
  expect_nothing_stored();

  // A joiner that never received a nonce verified nobody at all.
  Device late(4, 7);
  PairingNonce secret = late.draw();
  ASSERT_TRUE(late.state.add_join_request(kId, secret));
  EXPECT_EQ(failure_of(late.admit(result("approved", owner.peer()))), kUnverifiedPairingIdentity);
  EXPECT_EQ(late.state.take_completed(kId), std::nullopt);
}

TEST_F(PairingExchangeTest, StepsOutOfOrderOrRepeatedEndTheSession) {
  const std::string commitment = join();
  // A reveal before the owner sent its nonce (the request is not even known).
  EXPECT_EQ(owner.admit(reveal(pairing_nonce_text(joiner_nonce))).refusal,
            kUnsolicitedPairingReveal);
  owner_nonce = only(owner.admit(request(joiner.peer(), commitment)).to_service, "nonce");
  // A nonce for a request this device did not join.
  EXPECT_EQ(owner.admit(nonce_frame(joiner.peer(), owner_nonce)).refusal, kUnsolicitedPairingNonce);
  auto told = joiner.admit(nonce_frame(owner.peer(), owner_nonce));
  ASSERT_EQ(told.refusal, std::nullopt);
  // A second nonce could move the number after the user saw it.
  EXPECT_EQ(joiner.admit(nonce_frame(owner.peer(), owner_nonce)).refusal, kUnsolicitedPairingNonce);
  ASSERT_EQ(owner.admit(reveal(only(told.to_service, "nonce"))).refusal, std::nullopt);
  EXPECT_EQ(owner.admit(reveal(only(told.to_service, "nonce"))).refusal, kUnsolicitedPairingReveal);
}

TEST_F(PairingExchangeTest, TheOwnerDrawsAFreshNonceForEveryRequest) {
  PairingNonce secret = joiner.draw();
  const std::string commitment = *pairing_commitment(joiner.info.public_key, secret);
  auto first = owner.admit(request(joiner.peer(), commitment));
  PairingFrame again = request(joiner.peer(), commitment);
  again.request_id = "ffeeddccbbaa99887766554433221100";
  auto second = owner.admit(again);
  EXPECT_NE(only(first.to_service, "nonce"), only(second.to_service, "nonce"));
}

}  // namespace
}  // namespace corvane
