#pragma once
// Starting other programs (the URL handler, an installer, a new instance):
// detached, with no shell between, and inheriting none of this process's
// descriptors but the standard three (no X, D-Bus or DevTools socket).

#include <string>
#include <vector>

namespace ferryhold {

// Looks `program` up in PATH when it has no slash. False when it could not start.
bool spawn_detached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace ferryhold
