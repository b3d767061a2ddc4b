#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferryhold::incoming {

// Where a file from a browser may be written, below the folder the user chose:
// its folders and its name, each one plain name in NFC (UTF-8).
struct SafePath {
  std::vector<std::string> folders;
  std::string name;

  std::string joined() const;
};

// The suffix a file carries while it is being written.
inline constexpr std::string_view kPartialSuffix = ".ferryhold-part";

// Room a name keeps for " (999)" and the partial suffix under the usual limit
// of 255 bytes a name.
inline constexpr std::size_t kMaxNameBytes = 255 - 6 - kPartialSuffix.size();
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxPathBytes = 1024;

// A browser's relative path ("a/b/c.txt", "C:\\x\\y", "../../.bashrc") made
// into names that stay inside the chosen folder: separators of either kind,
// no "." or "..", no drive letters, no leading dots (nothing hidden, nothing
// such as ".config/autostart" taken as the desktop's own), no control or
// direction-changing characters, no names Windows reserves, nothing that ends
// as a partial file does, each name cut to kMaxNameBytes keeping its
// extension. A path that leaves no name is called "file". Nothing when it is
// deeper than kMaxDepth or longer than kMaxPathBytes once made safe.
std::optional<SafePath> safe_path(std::string_view untrusted);

// "name.ext" as "name (N).ext", for the N-th free name beside a taken one.
std::string numbered(const std::string& name, int n);

}  // namespace ferryhold::incoming
