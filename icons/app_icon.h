#pragma once
// The application and tray icon: 16 x 16 pixels, RGBA, drawn here as a pixel map so
// it can be read and edited. A sailing ferry on a deep teal badge with a dark rim,
// legible on light and on dark panels.

#include <array>
#include <cstdint>
#include <string_view>

namespace ferryhold::icons {

inline constexpr int kIconSize = 16;

inline constexpr std::array<std::string_view, kIconSize> kAppIconArt = {
    "..oOOOOOOOOOOo..",
    ".oTTTTTTTTTTTTo.",
    "oTTTTTTTWTTTTTTo",
    "OTTTTTTWWTTTTTTO",
    "OTTTTTWWWTTTTTTO",
    "OTTTTWWWWTTTTTTO",
    "OTTTWWWWWTsTTTTO",
    "OTTWWWWWWTssTTTO",
    "OTTTTTTTWTsssTTO",
    "OTWWWWWWWWWWWWTO",
    "OTWWWWWWWWWWWTTO",
    "OTTWWWWWWWWWTTTO",
    "OTTTTTTTTTTTTTTO",
    "oTTwwTTTwwTTTwwo",
    ".oTTTTTTTTTTTTo.",
    "..oOOOOOOOOOOo..",
};

struct PaletteEntry {
  char key;
  std::uint8_t r, g, b, a;
};

inline constexpr std::array<PaletteEntry, 7> kAppIconPalette = {{
    {'.', 0x00, 0x00, 0x00, 0x00},  // transparent
    {'o', 0x08, 0x3d, 0x3c, 0x90},  // rim, softened at the corners
    {'O', 0x08, 0x3d, 0x3c, 0xff},  // rim
    {'T', 0x0f, 0x7e, 0x7b, 0xff},  // badge
    {'W', 0xff, 0xff, 0xff, 0xff},  // sail and hull
    {'s', 0xd9, 0xf2, 0xef, 0xff},  // jib, a shade off white
    {'w', 0x7f, 0xd1, 0xcb, 0xff},  // waves
}};

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> rgba_from_art(
    const std::array<std::string_view, kIconSize>& art) {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (int row = 0; row < kIconSize; ++row) {
    if (art[row].size() != kIconSize) throw "every row of the icon art is 16 pixels wide";
    for (int column = 0; column < kIconSize; ++column) {
      const char key = art[row][column];
      bool found = false;
      for (const auto& entry : kAppIconPalette) {
        if (entry.key != key) continue;
        const auto at = static_cast<std::size_t>((row * kIconSize + column) * 4);
        pixels[at] = entry.r;
        pixels[at + 1] = entry.g;
        pixels[at + 2] = entry.b;
        pixels[at + 3] = entry.a;
        found = true;
      }
      if (!found) throw "the icon art uses a key the palette lacks";
    }
  }
  return pixels;
}

// 1,024 bytes, row by row, R G B A.
inline constexpr auto kAppIconRgba = rgba_from_art(kAppIconArt);
static_assert(kAppIconRgba.size() == 1024);

}  // namespace ferryhold::icons
