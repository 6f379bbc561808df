// The commitment and the verification number against values computed
// independently (Python's hashlib over the same byte layout), and the
// properties the users rely on: every input moves the number, and the two
// keys are not interchangeable.
#include <gtest/gtest.h>

#include <numeric>

#include "protocol/pairing_verification.h"

namespace corvane {
namespace {

const std::string kOwnerKey(64, '1');   // 32 bytes 0x11
const std::string kJoinerKey(64, '2');  // 32 bytes 0x22

PairingNonce counting_from(unsigned char first) {
  PairingNonce nonce{};
  std::iota(nonce.begin(), nonce.end(), first);
  return nonce;
}

TEST(PairingVerificationTest, MatchesTheByteLayoutComputedIndependently) {
  const PairingNonce owner_nonce = counting_from(0);
  const PairingNonce joiner_nonce = counting_from(32);
  EXPECT_EQ(pairing_commitment(kJoinerKey, joiner_nonce),
            "fe8fd2baf80dc3bf4f417b66c9d26040512f785684a59bd20bb4edc6a9c40913");
  EXPECT_EQ(pairing_verification_code(kOwnerKey, kJoinerKey, owner_nonce, joiner_nonce), "174216");
  // The roles are part of the number: a service cannot swap them.
  EXPECT_EQ(pairing_verification_code(kJoinerKey, kOwnerKey, owner_nonce, joiner_nonce), "454889");
  // Six digits always, leading zeros kept.
  PairingNonce low = counting_from(32);
  low.back() = 5;
  EXPECT_EQ(pairing_verification_code(kOwnerKey, kJoinerKey, owner_nonce, low), "091771");
}

TEST(PairingVerificationTest, EveryInputChangesTheResultAndBadKeysGiveNothing) {
  const PairingNonce owner_nonce = counting_from(0);
  const PairingNonce joiner_nonce = counting_from(32);
  const auto base = pairing_verification_code(kOwnerKey, kJoinerKey, owner_nonce, joiner_nonce);
  const std::string other_key(64, '3');
  PairingNonce flipped = joiner_nonce;
  flipped[31] ^= 1;
  EXPECT_NE(pairing_verification_code(other_key, kJoinerKey, owner_nonce, joiner_nonce), base);
  EXPECT_NE(pairing_verification_code(kOwnerKey, other_key, owner_nonce, joiner_nonce), base);
  EXPECT_NE(pairing_verification_code(kOwnerKey, kJoinerKey, flipped, joiner_nonce), base);
  EXPECT_NE(pairing_verification_code(kOwnerKey, kJoinerKey, owner_nonce, flipped), base);
  EXPECT_NE(pairing_commitment(kJoinerKey, flipped), pairing_commitment(kJoinerKey, joiner_nonce));
  EXPECT_NE(pairing_commitment(other_key, joiner_nonce),
            pairing_commitment(kJoinerKey, joiner_nonce));

  for (const std::string& bad :
       {std::string(62, '1'), std::string(66, '1'), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(pairing_commitment(bad, joiner_nonce), std::nullopt) << bad;
    EXPECT_EQ(pairing_verification_code(bad, kJoinerKey, owner_nonce, joiner_nonce), std::nullopt);
    EXPECT_EQ(pairing_verification_code(kOwnerKey, bad, owner_nonce, joiner_nonce), std::nullopt);
  }
}

TEST(PairingVerificationTest, NonceTextsAreSixtyFourLowerCaseDigits) {
  const PairingNonce nonce = counting_from(0xf0);
  const std::string text = pairing_nonce_text(nonce);
  EXPECT_EQ(text.substr(0, 6), "f0f1f2");
  EXPECT_EQ(read_pairing_nonce(text), nonce);
  std::string upper = text;
  upper[0] = 'F';
  for (const std::string& bad :
       {upper, text.substr(1), text + "0", std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(is_pairing_digest_text(bad)) << bad;
    EXPECT_EQ(read_pairing_nonce(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane
