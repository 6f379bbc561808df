#include "device_identity/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

// RFC 8032, section 7.1, tests 1 and 2.
constexpr char kSeed1[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublic1[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kSignature1[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";
constexpr char kSeed2[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr char kPublic2[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr char kSignature2[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
    "1d8c387b2eaeb4302aeeb00d291612bb0c00";

std::vector<unsigned char> bytes(std::string_view hex) { return hex_decode(hex).value(); }

template <std::size_t N>
std::array<unsigned char, N> array_of(std::string_view hex) {
  auto v = bytes(hex);
  std::array<unsigned char, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HexTest, DecodesEitherCaseAndRefusesEverythingElse) {
  const struct {
    std::string_view text;
    std::optional<std::vector<unsigned char>> decoded;
  } cases[] = {
      {"", std::vector<unsigned char>{}},
      {"00ff7a", std::vector<unsigned char>{0x00, 0xff, 0x7a}},
      {"ABcDeF", std::vector<unsigned char>{0xab, 0xcd, 0xef}},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 00", std::nullopt},
      {"00 ", std::nullopt},
      {"0x00", std::nullopt},
      {"+1", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode(c.text), c.decoded) << c.text;
  }
  const std::vector<unsigned char> all = [] {
    std::vector<unsigned char> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
  }();
  const std::string encoded = hex_encode(all);
  EXPECT_EQ(encoded.substr(0, 8), "00010203");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(encoded), all);
}

TEST(FingerprintTest, IsSha256OfTheRawKeyBytes) {
  // Independently computed: sha256(bytes.fromhex(kPublic1)).
  EXPECT_EQ(fingerprint_of(array_of<32>(kPublic1)),
            "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  // Not the hash of the hexadecimal text.
  EXPECT_NE(fingerprint_of(array_of<32>(kPublic1)),
            "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f");
}

TEST(FingerprintTest, NormalizeTrimsTheEndsAndFoldsAsciiCase) {
  EXPECT_EQ(normalize_fingerprint(" \t\nABcd09\r\n"), "abcd09");
  EXPECT_EQ(normalize_fingerprint("\xe3\x80\x80"
                                  "AB"
                                  "\xc2\xa0"),
            "ab");  // U+3000, U+00A0
  EXPECT_EQ(normalize_fingerprint("AB CD"), "ab cd");
  EXPECT_EQ(normalize_fingerprint("\xc3\x89"), "\xc3\x89");  // É is not ASCII
}

TEST(VerifyDeviceTest, NameRule) {
  const auto key = bytes(kPublic1);
  const struct {
    std::string name;
    std::optional<std::string> accepted_as;  // nullopt: DeviceNameInvalid
  } cases[] = {
      {"Office PC", "Office PC"},
      {"  Office PC \r\n", "Office PC"},
      {"\xe3\x80\x80"
       "B\xc3\xbcro\xc2\xa0",
       "B\xc3\xbcro"},     // U+3000 … U+00A0 trimmed
      {"a\xc2\x85", "a"},  // U+0085 at the end is white space
      {repeat("x", 64), repeat("x", 64)},
      {repeat("\xc3\xa9", 64), repeat("\xc3\xa9", 64)},                  // characters, not bytes
      {repeat("\xf0\x9f\x98\x80", 64), repeat("\xf0\x9f\x98\x80", 64)},  // 64 emoji
      {" " + repeat("x", 64) + " ", repeat("x", 64)},
      {repeat("x", 65), std::nullopt},
      {repeat("\xc3\xa9", 65), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},
      {"Office\tPC", std::nullopt},
      {"Office\x7fPC", std::nullopt},
      {"a\xc2\x85"
       "b",
       std::nullopt},  // U+0085 inside is a control character
      {"a\xc2\x9f", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"Office\xff", std::nullopt},    // not UTF-8
      {"\xed\xa0\x80", std::nullopt},  // encoded surrogate
      {"\xc0\xaf", std::nullopt},      // overlong
  };
  for (const auto& c : cases) {
    auto device = verify_device(c.name, key);
    if (c.accepted_as) {
      ASSERT_TRUE(device.has_value()) << c.name;
      EXPECT_EQ(device->display_name, *c.accepted_as);
      EXPECT_EQ(hex_encode(device->public_key), kPublic1);
    } else {
      ASSERT_FALSE(device.has_value()) << c.name;
      EXPECT_EQ(device.error().text(), "device name is invalid");
    }
  }
}

TEST(VerifyDeviceTest, KeyRule) {
  const struct {
    std::string_view what;
    std::string key_hex;
    bool valid;
  } cases[] = {
      {"test key 1", kPublic1, true},
      {"test key 2", kPublic2, true},
      {"31 bytes", std::string(kPublic1).substr(2), false},
      {"33 bytes", std::string(kPublic1) + "00", false},
      {"no bytes", "", false},
      {"not on the curve", "02" + repeat("00", 31), false},
      {"neutral element (small order)", "01" + repeat("00", 31), false},
      {"point of order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       false},
      {"key 1 plus a point of order 8",
       "b2a4b8a3b47d22ea8d86603ab90b393fc1b87399ab55b3806ba4cb815cd509f2", false},
  };
  for (const auto& c : cases) {
    auto device = verify_device("Office", bytes(c.key_hex));
    EXPECT_EQ(device.has_value(), c.valid) << c.what;
    if (!c.valid && !device) {
      EXPECT_EQ(device.error().text(), "public device key is invalid");
    }
  }
  // The name is judged before the key.
  EXPECT_EQ(verify_device(" ", bytes("01")).error().kind, IdentityErrorKind::kDeviceNameInvalid);
}

TEST(KeyPairTest, MatchesTheReferenceVectors) {
  const struct {
    const char* seed;
    const char* public_key;
    std::vector<unsigned char> message;
    const char* signature;
  } cases[] = {
      {kSeed1, kPublic1, {}, kSignature1},
      {kSeed2, kPublic2, {0x72}, kSignature2},
  };
  for (const auto& c : cases) {
    KeyPair pair(array_of<32>(c.seed));
    EXPECT_EQ(hex_encode(pair.public_key()), c.public_key);
    const Signature signature = pair.sign(c.message);
    EXPECT_EQ(hex_encode(signature), c.signature);
    EXPECT_TRUE(verify_signature(pair.public_key(), c.message, signature));

    KeyPair moved(std::move(pair));
    EXPECT_EQ(moved.sign(c.message), signature);
  }
}

TEST(VerifySignatureTest, IsStrict) {
  const PublicKey key = array_of<32>(kPublic1);
  const Signature good = array_of<64>(kSignature1);
  const std::vector<unsigned char> empty;
  ASSERT_TRUE(verify_signature(key, empty, good));

  const std::vector<unsigned char> other_message{0x00};
  EXPECT_FALSE(verify_signature(key, other_message, good));
  EXPECT_FALSE(verify_signature(array_of<32>(kPublic2), empty, good));
  // The same signature with S + L (non-canonical S) must not verify.
  EXPECT_FALSE(verify_signature(
      key, empty,
      array_of<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa06"
                   "4e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b")));
  // A small-order key with the neutral R and S = 0 "verifies" in lenient
  // implementations.
  PublicKey neutral{};
  neutral[0] = 1;
  Signature trivial{};
  trivial[0] = 1;
  EXPECT_FALSE(verify_signature(neutral, empty, trivial));
}

TEST(IdentityErrorTest, KeyStorageFailedCarriesItsDetail) {
  EXPECT_EQ(
      (IdentityError{IdentityErrorKind::kKeyStorageFailed, "Data is not UTF-8 encoded"}.text()),
      "secure device key storage failed: Data is not UTF-8 encoded");
}

}  // namespace
}  // namespace corvane
