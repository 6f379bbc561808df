#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include "platform/fakes.h"

namespace corvane {
namespace {

using Kind = CredentialError::Kind;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CredentialLimitTest, CountsUtf16BytesNotUtf8Bytes) {
  const struct {
    std::string what;
    std::string text;
    std::optional<Kind> refused;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"1280 ASCII characters", repeat("a", 1280), std::nullopt},
      {"1281 ASCII characters", repeat("a", 1281), Kind::kTooLong},
      {"1280 three-byte characters", repeat("\xe2\x82\xac", 1280), std::nullopt},
      {"640 characters outside the BMP", repeat("\xf0\x9f\x98\x80", 640), std::nullopt},
      {"641 characters outside the BMP", repeat("\xf0\x9f\x98\x80", 641), Kind::kTooLong},
      {"639 outside the BMP and 3 ASCII", repeat("\xf0\x9f\x98\x80", 639) + "abc", Kind::kTooLong},
      {"not UTF-8", "a\xff", Kind::kNotText},
      {"truncated sequence", "\xe2\x82", Kind::kNotText},
  };
  for (const auto& c : cases) {
    auto storable = check_storable(c.text);
    EXPECT_EQ(storable.has_value(), !c.refused) << c.what;
    if (!storable && c.refused) {
      EXPECT_EQ(storable.error().kind, *c.refused) << c.what;
    }
  }
}

TEST(CredentialErrorTest, DetailTexts) {
  EXPECT_EQ((CredentialError{Kind::kNoAccess, "Could not connect"}.text()),
            "Couldn't access platform secure storage: Could not connect");
  EXPECT_EQ((CredentialError{Kind::kFailure, "No such secret collection"}.text()),
            "Platform secure storage failure: No such secret collection");
  EXPECT_EQ((CredentialError{Kind::kTooLong, {}}.text()),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ((CredentialError{Kind::kNotText, {}}.text()), "Data is not UTF-8 encoded");
}

TEST(FakeCredentialStoreTest, BehavesLikeTheRealStores) {
  FakeCredentialStore store;
  EXPECT_EQ(store.read("a").value(), std::nullopt);
  ASSERT_TRUE(store.write("a", "first").has_value());
  EXPECT_EQ(store.read("a").value(), "first");

  // Refused writes leave the previous value.
  EXPECT_EQ(store.write("a", repeat("x", 1281)).error().kind, Kind::kTooLong);
  EXPECT_EQ(store.write("a", "\xc0\x80").error().kind, Kind::kNotText);
  store.fail_writes(CredentialError{Kind::kFailure, "locked"});
  EXPECT_EQ(store.write("a", "second").error().text(), "Platform secure storage failure: locked");
  EXPECT_EQ(store.stored("a"), "first");

  store.fail_reads(CredentialError{Kind::kNoAccess, "no bus"});
  EXPECT_EQ(store.read("a").error().kind, Kind::kNoAccess);
  store.fail_reads(std::nullopt);

  // Planted raw bytes are read back as any store would: not text.
  store.plant("b", std::string("\xff\x00", 2));
  EXPECT_EQ(store.read("b").error().kind, Kind::kNotText);
  EXPECT_EQ(store.stored("b"), std::string("\xff\x00", 2));
}

}  // namespace
}  // namespace corvane
