// Device name, random source and text conversions on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

TEST(WindowsDeviceNameTest, ComesFromComputerNameOnly) {
  auto source = CreateDeviceNameSource();
  const struct {
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> name;
  } cases[] = {
      {L"DESK-42", "DESK-42"},
      {L" B\u00fcro ", " B\xc3\xbcro "},  // raw: the identity layer trims and checks
      {L"", std::nullopt},
      {L"bad\xd800", std::nullopt},  // an unpaired surrogate is not text
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"COMPUTERNAME", c.value);
    EXPECT_EQ(source->computer_name_variable(), c.name);
  }
  // Windows has no second source: the fallback name is the identity layer's.
  EXPECT_EQ(source->host_name(), std::nullopt);
}

TEST(WindowsRandomTest, FillsEveryByteAndNeverRepeats) {
  auto random = CreateSecureRandom();
  std::array<unsigned char, 64> a{}, b{};
  random->fill(a);
  random->fill(b);
  EXPECT_NE(a, b);
  // 64 bytes that are all zero after a fill would mean nothing was written.
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  random->fill(std::span<unsigned char>());  // nothing to do, nothing breaks
}

TEST(WideTextTest, ConvertsTextAndRefusesTheRest) {
  EXPECT_EQ(utf8_to_wide("a\xc3\xa9\xf0\x9f\x98\x80"), std::wstring(L"a\u00e9\U0001F600"));
  EXPECT_EQ(wide_to_utf8(L"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_to_wide(""), std::wstring());
  EXPECT_EQ(utf8_to_wide("a\xff"), std::nullopt);
  EXPECT_EQ(utf8_to_wide("\xed\xa0\x80"), std::nullopt);  // an encoded surrogate
  EXPECT_EQ(wide_to_utf8(std::wstring(1, wchar_t(0xdc00))), std::nullopt);
}

}  // namespace
}  // namespace corvane
