#pragma once

#include <string_view>

namespace ferryhold {

// Whether the page may hand this URL to the system's default handler:
// "mailto:" with anything after it, or "tel:", "http://", "https://" followed
// by a letter, digit or underscore and at least one more character.
bool url_may_be_opened(std::string_view url);

}  // namespace ferryhold
