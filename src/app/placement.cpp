/*
 * Turns the tray icon's rectangle into a popup position in physical pixels, then shifts that
 * position to fit the screen's available area. Values pass through scaling first and limiting
 * second, so odd input from the platform ends as a number in range. Positions are added up in 64
 * bits and narrowed only on return.
 */
#include "app/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferryhold {

namespace {

// Only logical values are rounded. A physical value passes unchanged and loses its fraction in
// limited: 10.7 becomes 10 as physical but 11 as logical at scale 1.
double scaled(double value, PixelUnit unit, double scale) {
  if (std::isnan(value)) return 0;
  return unit == PixelUnit::Physical ? value : std::round(value * scale);  // std::round: halves away from zero
}

template <typename T>
T limited(double value) {
  // Still needed after the test in scaled, because infinity times a scale of 0 is not a number.
  // Converting that, or a value outside the range of T, to an integer would be undefined.
  if (std::isnan(value)) return 0;
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(value, low, high));
}

}  // namespace

std::int32_t physical_coordinate(double value, PixelUnit unit, double scale) {
  return limited<std::int32_t>(scaled(value, unit, scale));
}

std::uint32_t physical_length(double value, PixelUnit unit, double scale) {
  return limited<std::uint32_t>(scaled(value, unit, scale));
}

// A logical icon at x 1000, y 0, height 24 with scale 1.5 becomes 1500, 0 and 36, so the popup
// opens at (1320, 41).
PhysicalPoint popup_position(const IconRect& icon, double scale) {
  const std::int64_t left = physical_coordinate(icon.x, icon.unit, scale);
  const std::int64_t top = physical_coordinate(icon.y, icon.unit, scale);
  const std::int64_t height = physical_length(icon.height, icon.unit, scale);
  return {limited<std::int32_t>(static_cast<double>(left - kPopupOffsetLeft)),
          limited<std::int32_t>(static_cast<double>(top + height + kPopupGapBelow))};
}

PhysicalPoint keep_on_screen(PhysicalPoint position, std::int64_t popup_width, std::int64_t popup_height,
                             const PhysicalRect& available, const IconRect& icon, double scale) {
  // An empty area gives nothing to fit into, so the position is kept.
  if (available.width <= 0 || available.height <= 0) return position;
  const std::int64_t right = available.x + available.width;
  const std::int64_t bottom = available.y + available.height;

  std::int64_t x = position.x;
  if (x + popup_width > right) x = right - popup_width;
  // Runs after the right-edge shift so that the left edge wins when the popup is wider than the
  // area; the top edge wins in the same way below.
  if (x < available.x) x = available.x;

  std::int64_t y = position.y;
  if (y + popup_height > bottom) {
    const std::int64_t icon_top = physical_coordinate(icon.y, icon.unit, scale);
    // With the area's bottom at 1040, an icon top of 1040 and a popup 500 high, this gives 535,
    // leaving the 5 pixel gap above the icon.
    const std::int64_t above = icon_top - kPopupGapBelow - popup_height;
    // Above the icon when that fits; otherwise up just far enough.
    y = above >= available.y ? above : bottom - popup_height;
  }
  if (y < available.y) y = available.y;

  return {limited<std::int32_t>(static_cast<double>(x)), limited<std::int32_t>(static_cast<double>(y))};
}

}  // namespace ferryhold
