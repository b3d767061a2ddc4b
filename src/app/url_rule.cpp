/*
 * Judges a URL by its leading text alone, case-sensitively and without parsing it; the first
 * matching prefix decides, and a URL that matches none of the four is refused.
 */
#include "app/url_rule.h"

#include <array>

namespace ferryhold {

namespace {
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

bool url_may_be_opened(std::string_view url) {
  if (url.starts_with("mailto:")) return true;
  for (std::string_view prefix : std::array<std::string_view, 3>{"tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    const auto rest = url.substr(prefix.size());
    return rest.size() >= 2 && is_word_char(rest.front());
  }
  return false;
}

}  // namespace ferryhold
