#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ferryhold {

// One page file as compiled into the executable: Brotli-compressed bytes
// under the path the web view asks for ("/index.html", "/assets/...").
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed
};

// Defined by the generated source; empty span never happens in a real build.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace ferryhold
