#include "remote_input/display_match.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fakes.h"

namespace corvane {
namespace {

constexpr const char* kInvalid = "The selected display dimensions are invalid.";
constexpr const char* kNoEnumeration = "Windows could not enumerate connected displays.";
constexpr const char* kNoMatch =
    "Remote control requires a full-monitor capture whose dimensions match a connected "
    "display.";
constexpr const char* kAmbiguous =
    "The selected display dimensions match multiple monitors; remote control is disabled "
    "for this layout.";

struct MatchCase {
  const char* name;
  std::optional<std::vector<DisplayRect>> monitors;
  std::int32_t width, height;
  std::expected<DisplayRect, std::string> expected;  // the rectangle or the user's text
};

TEST(MatchDisplay, FindsExactlyOneMonitorBySize) {
  const DisplayRect left_qhd{-2560, 0, 0, 1440};
  const DisplayRect full_hd{0, 0, 1920, 1080};
  const DisplayRect full_hd_right{1920, 0, 3840, 1080};
  const auto text = [](const char* t) { return std::unexpected(std::string(t)); };
  const std::vector<MatchCase> cases = {
      {"zero width", std::vector{full_hd}, 0, 1080, text(kInvalid)},
      {"negative width", std::vector{full_hd}, -1920, 1080, text(kInvalid)},
      {"zero height", std::vector{full_hd}, 1920, 0, text(kInvalid)},
      {"invalid size wins over a failed enumeration", std::nullopt, 0, 0, text(kInvalid)},
      {"enumeration fails", std::nullopt, 1920, 1080, text(kNoEnumeration)},
      {"no monitors", std::vector<DisplayRect>{}, 1920, 1080, text(kNoMatch)},
      {"other size", std::vector{DisplayRect{0, 0, 2560, 1440}}, 1920, 1080, text(kNoMatch)},
      {"width matches, height does not", std::vector{full_hd}, 1920, 1200, text(kNoMatch)},
      {"two of that size", std::vector{full_hd, full_hd_right}, 1920, 1080, text(kAmbiguous)},
      {"left of the origin", std::vector{left_qhd, full_hd}, 2560, 1440, left_qhd},
      {"second in order", std::vector{left_qhd, full_hd}, 1920, 1080, full_hd},
  };
  for (const auto& c : cases) {
    FakeDisplaysAndInput displays;
    displays.monitor_list = c.monitors;
    const auto found = match_display(displays, c.width, c.height);
    if (c.expected) {
      EXPECT_EQ(found, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(display_match_text(found.error()), c.expected.error()) << c.name;
    }
    EXPECT_TRUE(displays.events.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvane
