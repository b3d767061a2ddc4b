#pragma once

#include <string_view>

namespace ferryhold {

// A start-up failure: one line on standard error, then exit status 101.
[[noreturn]] void fatal(std::string_view what);

}  // namespace ferryhold
