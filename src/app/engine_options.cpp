#include "app/engine_options.h"

namespace ferryhold {

std::optional<std::string> engine_variable_with(const std::optional<std::string>& set, std::string_view option) {
  if (!set) return std::nullopt;
  if (set->find("--js-flags") != std::string::npos) return *set;
  if (set->empty()) return std::string(option);
  return *set + ' ' + std::string(option);
}

}  // namespace ferryhold
