#include "remote_input/key_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane {
namespace {

struct KeyCase {
  std::string code;
  std::string_view xkb_name;  // empty: refused
  std::uint16_t scan_code = 0;
};

TEST(KeyTable, NamesThePlaceOfEveryKeyAndRefusesTheRest) {
  const std::vector<KeyCase> cases = {
      // Places, not characters: on a German keyboard KeyZ carries "Y".
      {"KeyA", "AC01", 0x1E},
      {"KeyZ", "AB01", 0x2C},
      {"KeyY", "AD06", 0x15},
      {"KeyQ", "AD01", 0x10},
      {"Digit1", "AE01", 0x02},
      {"Digit0", "AE10", 0x0B},
      {"Semicolon", "AC10", 0x27},
      {"Quote", "AC11", 0x28},
      {"BracketLeft", "AD11", 0x1A},
      {"Minus", "AE11", 0x0C},
      {"Backquote", "TLDE", 0x29},
      {"Backslash", "BKSL", 0x2B},
      // The keys of ISO, Japanese and Brazilian keyboards.
      {"IntlBackslash", "LSGT", 0x56},
      {"IntlRo", "AB11", 0x73},
      {"IntlYen", "AE13", 0x7D},
      {"NonConvert", "MUHE", 0x7B},
      {"Convert", "HENK", 0x79},
      {"KanaMode", "HKTG", 0x70},
      {"Lang1", "HNGL", 0x72},
      {"Lang2", "HJCV", 0x71},
      // Both sides of each modifier are keys of their own.
      {"ShiftLeft", "LFSH", 0x2A},
      {"ShiftRight", "RTSH", 0x36},
      {"ControlLeft", "LCTL", 0x1D},
      {"ControlRight", "RCTL", 0xE01D},
      {"AltLeft", "LALT", 0x38},
      {"AltRight", "RALT", 0xE038},
      // The extended part carries E0; Pause and Num Lock share 0x45.
      {"ArrowUp", "UP", 0xE048},
      {"Delete", "DELE", 0xE053},
      {"NumpadEnter", "KPEN", 0xE01C},
      {"NumpadDivide", "KPDV", 0xE035},
      {"ContextMenu", "COMP", 0xE05D},
      {"PrintScreen", "PRSC", 0xE037},
      {"NumLock", "NMLK", 0xE045},
      {"Pause", "PAUS", 0x45},
      {"ScrollLock", "SCLK", 0x46},
      // The keypad.
      {"Numpad7", "KP7", 0x47},
      {"Numpad0", "KP0", 0x52},
      {"NumpadDecimal", "KPDL", 0x53},
      {"NumpadMultiply", "KPMU", 0x37},
      {"NumpadAdd", "KPAD", 0x4E},
      // Function keys to F24; small letters and leading zeros as before.
      {"F1", "FK01", 0x3B},
      {"F12", "FK12", 0x58},
      {"F13", "FK13", 0x64},
      {"F24", "FK24", 0x76},
      {"F01", "FK01", 0x3B},
      {"F0012", "FK12", 0x58},
      {"Keya", "AC01", 0x1E},
      {"Keyz", "AB01", 0x2C},
      // Refused: the Meta keys reach the desktop's own menus; media keys act
      // on the whole computer; near-misses of real names.
      {"MetaLeft", ""},
      {"MetaRight", ""},
      {"AudioVolumeUp", ""},
      {"MediaPlayPause", ""},
      {"F25", ""},
      {"F0", ""},
      {"F", ""},
      {"F1a", ""},
      {"F-1", ""},
      {"F99999999999999999999", ""},
      {"Key1", ""},
      {"Digita", ""},
      {"KeyAB", ""},
      {"Key", ""},
      {"keyA", ""},
      {"enter", ""},
      {"Space ", ""},
      {"", ""},
      {std::string("Tab\0", 4), ""},
      {"Numpad", ""},
      {"Fn", ""},
  };
  for (const auto& c : cases) {
    auto key = physical_key_for_code(c.code);
    if (c.xkb_name.empty()) {
      EXPECT_EQ(key, std::nullopt) << '"' << c.code << '"';
      continue;
    }
    ASSERT_TRUE(key.has_value()) << c.code;
    EXPECT_EQ(key->xkb_name, c.xkb_name) << c.code;
    EXPECT_EQ(key->scan_code, c.scan_code) << c.code;
  }
}

// A table with a key twice, or two keys at one place, would press one key
// for another's name.
TEST(KeyTable, EveryNamePlaceAndScanCodeIsUnique) {
  std::set<std::string_view> codes, names;
  std::set<std::uint16_t> scans;
  for (const PhysicalKey& key : physical_keys()) {
    EXPECT_TRUE(codes.insert(key.code).second) << key.code;
    EXPECT_TRUE(names.insert(key.xkb_name).second) << key.xkb_name;
    if (key.scan_code != 0) {
      EXPECT_TRUE(scans.insert(key.scan_code).second) << key.code;
    }
    EXPECT_EQ(physical_key_for_code(key.code), key) << key.code;
  }
  // The 104 keys of the US keyboard less the two Meta keys, the three ISO,
  // Japanese and Brazilian extras, F13-F24, seven Japanese and Korean
  // language keys and the keypad's Equal and Comma.
  EXPECT_EQ(codes.size(), 104u - 2 + 3 + 12 + 7 + 2);
}

}  // namespace
}  // namespace corvane
