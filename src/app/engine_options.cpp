/*
 * Pure string decisions about the web engine: merging an option into its variable's text, and
 * spotting software renderers by name.
 */
#include "app/engine_options.h"

#include <algorithm>
#include <cctype>

namespace ferryhold {

std::optional<std::string> engine_variable_with(const std::optional<std::string>& set, std::string_view option) {
  if (!set) return std::nullopt;
  if (set->find("--js-flags") != std::string::npos) return *set;
  // Set but empty still counts as set, unlike nullopt; no separating space is needed.
  if (set->empty()) return std::string(option);
  return *set + ' ' + std::string(option);
}

bool drawn_by_cpu(std::string_view gl_renderer) {
  if (gl_renderer.empty()) return true;
  std::string name(gl_renderer);
  // Lowered because the names below are lowercase and match anywhere: "Software Rasterizer"
  // counts.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view software : {"llvmpipe", "softpipe", "software rasterizer", "swiftshader"})
    if (name.find(software) != std::string::npos) return true;
  return false;
}

}  // namespace ferryhold
