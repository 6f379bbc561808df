#include "remote_input/input_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(ButtonTable, OnlyLeftMiddleAndRight) {
  EXPECT_EQ(mouse_button_for(0), MouseButton::kLeft);
  EXPECT_EQ(mouse_button_for(1), MouseButton::kMiddle);
  EXPECT_EQ(mouse_button_for(2), MouseButton::kRight);
  for (int other : {3, 4, 7, 255}) {
    EXPECT_EQ(mouse_button_for(static_cast<std::uint8_t>(other)), std::nullopt) << other;
  }
}

struct MapCase {
  DisplayRect monitor;
  double x, y;
  std::optional<DesktopPoint> expected;
};

TEST(MapPosition, FirstToLastPixelRoundedHalfAwayFromZero) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const DisplayRect full_hd{0, 0, 1920, 1080};
  const std::vector<MapCase> cases = {
      {full_hd, 0, 0, DesktopPoint{0, 0}},
      {full_hd, 1, 1, DesktopPoint{1919, 1079}},
      {full_hd, 0.5, 0.5, DesktopPoint{960, 540}},    // 959.5 and 539.5
      {full_hd, 0.25, 0.75, DesktopPoint{480, 809}},  // 479.75, 809.25
      {full_hd, -0.0, 1, DesktopPoint{0, 1079}},
      // Monitors left of and below the origin.
      {{-1920, 0, 0, 1080}, 0, 0, DesktopPoint{-1920, 0}},
      {{-1920, 0, 0, 1080}, 1, 1, DesktopPoint{-1, 1079}},
      {{1920, 360, 3200, 1080}, 0.5, 0.5, DesktopPoint{2560, 720}},  // 639.5, 359.5
      // Four pixels: the middle is 1.5, which rounds away from zero to 2;
      // six pixels: 2.5 becomes 3 (not the even 2).
      {{-4, -4, 0, 0}, 0.5, 0.5, DesktopPoint{-2, -2}},
      {{0, 0, 6, 6}, 0.5, 0.5, DesktopPoint{3, 3}},
      // The offset is clamped to 32 bits before the edge is added.
      {{kMin, kMin, kMax, kMax}, 1, 0, DesktopPoint{-1, kMin}},
      // Outside [0, 1] or not finite, in either coordinate.
      {full_hd, 1.0000001, 0.5, std::nullopt},
      {full_hd, 0.5, 1.0000001, std::nullopt},
      {full_hd, -0.0000001, 0.5, std::nullopt},
      {full_hd, 0.5, -1, std::nullopt},
      {full_hd, kNaN, 0.5, std::nullopt},
      {full_hd, 0.5, kNaN, std::nullopt},
      {full_hd, kInf, 0.5, std::nullopt},
      {full_hd, 0.5, -kInf, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto point = map_position(c.monitor, c.x, c.y);
    ASSERT_EQ(point.has_value(), c.expected.has_value()) << c.x << ", " << c.y;
    if (point) {
      EXPECT_EQ(point->x, c.expected->x) << c.x << " on " << c.monitor.left;
      EXPECT_EQ(point->y, c.expected->y) << c.y << " on " << c.monitor.top;
    }
  }
}

}  // namespace
}  // namespace corvane
