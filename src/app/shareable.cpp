/*
 * Asks the file system what a path is and then the kernel whether this user may read it, and turns
 * the first obstacle into a sentence.
 */
#include "app/shareable.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace ferryhold {

std::optional<std::string> why_not_shareable(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    // A missing path can also arrive as an error code, so that one falls through to the plainer
    // text below.
    if (error && error != std::errc::no_such_file_or_directory) return "cannot share " + path + ": " + error.message();
    return "cannot share " + path + ": no such file or folder";
  }
  const bool folder = fs::is_directory(status);
  if (!folder && !fs::is_regular_file(status)) return "cannot share " + path + ": not a file or folder";
  // A folder is read by listing it and entering it.
  if (::access(path.c_str(), folder ? (R_OK | X_OK) : R_OK) != 0)
    return "cannot share " + path + ": permission denied";
  return std::nullopt;
}

}  // namespace ferryhold
