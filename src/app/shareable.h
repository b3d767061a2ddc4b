#pragma once

#include <optional>
#include <string>

namespace ferryhold {

// Why a path given on the command line cannot be shared (its text names the
// path), or nothing when it is a file or folder this user can read.
std::optional<std::string> why_not_shareable(const std::string& path);

}  // namespace ferryhold
