/*
 * Checks the arithmetic that places a popup below an icon and then keeps it within a screen area.
 * popup_position turns the icon's rectangle into whole physical pixels and adds fixed offsets: x
 * is the icon's x minus 180, y is its y plus its height plus 5. keep_on_screen takes that point
 * with the popup's size, the area and the icon, and shifts it where the popup would stick out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/placement.h"

namespace ferryhold {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(PopupPosition, FollowsTheIconByTheFixedPhysicalOffsets) {
  struct Case {
    IconRect icon;
    double scale;
    PhysicalPoint expected;
  };
  // Position and height are rounded separately before the offsets are added: at scale 1.25, y is
  // 13 + 38 + 5 = 56. Clamping happens at each step as well. An x of 1e12 first becomes kMax and
  // then loses 180, while -1e12 becomes kMin and stays there; a height of -40 counts as 0, which
  // leaves y at kMin + 5.
  const Case cases[] = {
      // Physical rectangles are taken as they are, whatever the scale factor.
      {{PixelUnit::Physical, 1700, 0, 24, 40}, 1.0, {1520, 45}},
      {{PixelUnit::Physical, 1700, 0, 24, 40}, 1.25, {1520, 45}},
      {{PixelUnit::Physical, 1700, 0, 24, 40}, 2.0, {1520, 45}},
      // Logical ones are scaled first; the offsets themselves are not.
      {{PixelUnit::Logical, 1000, 10, 16, 30}, 1.25, {1070, 56}},  // 12.5 -> 13, 37.5 -> 38
      {{PixelUnit::Logical, 960, 0, 16, 20}, 2.0, {1740, 45}},
      {{PixelUnit::Logical, 850, 0, 16, 32}, 2.0, {1520, 69}},
      // Halves round away from zero.
      {{PixelUnit::Logical, 1, 1, 1, 1}, 1.5, {2 - 180, 2 + 2 + 5}},
      {{PixelUnit::Logical, -1, -1, 1, 1}, 1.5, {-2 - 180, -2 + 2 + 5}},
      // Not a number counts as 0.
      {{PixelUnit::Logical, kNaN, kNaN, 16, kNaN}, 2.0, {-180, 5}},
      {{PixelUnit::Physical, kNaN, 100, 16, 40}, 1.0, {-180, 145}},
      // Extremes stay inside the signed 32-bit range; a length is never negative.
      {{PixelUnit::Physical, 1e12, 1e12, 16, 1e12}, 1.0, {kMax - 180, kMax}},
      {{PixelUnit::Physical, -1e12, -1e12, 16, -40}, 1.0, {kMin, kMin + 5}},
      {{PixelUnit::Logical, kInf, -kInf, 16, kInf}, 2.0, {kMax - 180, kMax}},
  };
  for (const auto& c : cases) {
    const auto got = popup_position(c.icon, c.scale);
    EXPECT_EQ(got, c.expected) << "icon " << c.icon.x << "," << c.icon.y << " h " << c.icon.height << " scale "
                               << c.scale << " got " << got.x << "," << got.y;
  }
}

TEST(PopupPosition, CoordinatesAndLengthsConvertAsDocumented) {
  EXPECT_EQ(physical_coordinate(2.5, PixelUnit::Physical, 2.0), 2);  // physical: unchanged (whole pixels)
  EXPECT_EQ(physical_coordinate(2.5, PixelUnit::Logical, 1.0), 3);
  EXPECT_EQ(physical_coordinate(-2.5, PixelUnit::Logical, 1.0), -3);
  EXPECT_EQ(physical_coordinate(kNaN, PixelUnit::Logical, 1.0), 0);
  // 3e9 lies above 2147483647 and -3e9 below -2147483648, so each lands on the nearer end of the
  // range instead of wrapping.
  EXPECT_EQ(physical_coordinate(3e9, PixelUnit::Physical, 1.0), kMax);
  EXPECT_EQ(physical_coordinate(-3e9, PixelUnit::Physical, 1.0), kMin);
  EXPECT_EQ(physical_length(-5, PixelUnit::Physical, 1.0), 0u);
  // Lengths are unsigned, so their upper end is 2^32 - 1 and not kMax.
  EXPECT_EQ(physical_length(5e9, PixelUnit::Physical, 1.0), 4294967295u);
  EXPECT_EQ(physical_length(kNaN, PixelUnit::Physical, 1.0), 0u);
  // 20.25 * 2.0 = 40.5, which rounds up to 41.
  EXPECT_EQ(physical_length(20.25, PixelUnit::Logical, 2.0), 41u);
}

TEST(KeepOnScreen, MovesTheLeastNeededAndOnlyWhenThePopupWouldLeaveTheArea) {
  constexpr std::int64_t kWidth = 360;
  constexpr std::int64_t kHeight = 620;
  const PhysicalRect topBar{0, 30, 1920, 1050};     // panel at the top
  const PhysicalRect bottomBar{0, 0, 1920, 1040};   // taskbar at the bottom
  const PhysicalRect rightScreen{1920, 0, 1280, 1024};
  struct Case {
    const char* what;
    IconRect icon;
    PhysicalRect area;
    PhysicalPoint expected;
  };
  // At the right edge x starts at 1900 - 180 = 1720; 1720 + 360 passes 1920, so x becomes 1560.
  // With the taskbar at the bottom, y starts at 1045 + 30 + 5 = 1080, where 620 more pixels do not
  // fit, so the popup goes above the icon: 1045 - 5 - 620 = 420. An area of zero size means that
  // nothing is known, and the point stays as it was.
  const Case cases[] = {
      {"fits: unchanged", {PixelUnit::Physical, 1700, 0, 24, 30}, topBar, {1520, 35}},
      {"near the left edge: moved right", {PixelUnit::Physical, 50, 0, 24, 30}, topBar, {0, 35}},
      {"near the right edge: moved left", {PixelUnit::Physical, 1900, 0, 24, 30}, topBar, {1560, 35}},
      {"taskbar at the bottom: above the icon", {PixelUnit::Physical, 1700, 1045, 24, 30}, bottomBar, {1520, 420}},
      {"bottom-left corner: above and right", {PixelUnit::Physical, 10, 1045, 24, 30}, bottomBar, {0, 420}},
      {"second screen: its own area", {PixelUnit::Physical, 1950, 0, 24, 30}, rightScreen, {1920, 35}},
      {"second screen, right edge", {PixelUnit::Physical, 3190, 0, 24, 30}, rightScreen, {2840, 35}},
      {"screen lower than the popup: top of the area", {PixelUnit::Physical, 500, 0, 24, 30}, {0, 0, 1920, 600}, {320, 0}},
      {"no area known: unchanged", {PixelUnit::Physical, 10, 2000, 24, 30}, {0, 0, 0, 0}, {-170, 2035}},
  };
  for (const auto& c : cases) {
    const auto start = popup_position(c.icon, 1.0);
    // The icon is passed again because the place above it depends on its top edge, which the start
    // point alone does not give.
    EXPECT_EQ(keep_on_screen(start, kWidth, kHeight, c.area, c.icon, 1.0), c.expected) << c.what;
  }
}

TEST(KeepOnScreen, WhereNeitherBelowNorAboveFitsItMovesUpOnlyAsFarAsNeeded) {
  // Icon 16 x 20 logical at (900, 530) on a 1920 x 1060 logical area at scale 2.
  const IconRect icon{PixelUnit::Logical, 900, 530, 16, 20};
  const PhysicalRect area{0, 0, 3840, 2120};
  const auto start = popup_position(icon, 2.0);
  EXPECT_EQ(start, (PhysicalPoint{1620, 1105}));
  // Below the icon the popup would end at 1105 + 1240 = 2345, past 2120; above it, it would start
  // at 1060 - 5 - 1240 = -185. Neither fits, so the bottom edge is set on the area's end, at y =
  // 880, and the popup covers the icon.
  EXPECT_EQ(keep_on_screen(start, 720, 1240, area, icon, 2.0), (PhysicalPoint{1620, 2120 - 1240}));
}

}  // namespace
}  // namespace ferryhold
