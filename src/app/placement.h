#pragma once

#include <cstdint>
#include <optional>

namespace ferryhold {

// Where the popup opens relative to the tray icon, in physical pixels.
inline constexpr std::int32_t kPopupOffsetLeft = 180;
inline constexpr std::int32_t kPopupGapBelow = 5;

enum class PixelUnit { Physical, Logical };

// The tray icon's rectangle as the platform reports it.
struct IconRect {
  PixelUnit unit = PixelUnit::Physical;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// A logical value times the scale factor, rounded half away from zero and
// limited to the signed 32-bit range; not a number gives 0.
std::int32_t physical_coordinate(double value, PixelUnit unit, double scale);
// The same for a length, limited to 0..4294967295.
std::uint32_t physical_length(double value, PixelUnit unit, double scale);

// Left edge 180 px left of the icon, top edge 5 px below it.
PhysicalPoint popup_position(const IconRect& icon, double scale);

// Moves a popup that would leave the screen's available area the least needed to
// fit: above the icon when below does not fit, right when left does not fit. A
// position that fits is returned unchanged.
PhysicalPoint keep_on_screen(PhysicalPoint position, std::int64_t popup_width, std::int64_t popup_height,
                             const PhysicalRect& available, const IconRect& icon, double scale);

}  // namespace ferryhold
