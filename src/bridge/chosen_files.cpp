#include "bridge/chosen_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ferryhold {

namespace fs = std::filesystem;

namespace {

// Enough for every share of a run; the oldest choices go first.
constexpr std::size_t kMaxRoots = 1024;

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The path's parts, or nothing when one of them could step out of its folder.
std::optional<std::vector<std::string_view>> parts_of(std::string_view relative) {
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
    if (relative.empty()) return std::nullopt;  // a trailing slash names no file
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool lies_under(const fs::path& file, const fs::path& folder) {
  const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return end == folder.end();
}

}  // namespace

ChosenFiles::~ChosenFiles() {
  if (open_fd_ >= 0) ::close(open_fd_);
}

void ChosenFiles::add(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(mutex_);
  std::erase(roots_, canonical);
  roots_.push_back(std::move(canonical));
  if (roots_.size() > kMaxRoots) roots_.erase(roots_.begin());
}

std::optional<std::uint32_t> ChosenFiles::find(std::string_view relative_path, std::uint64_t size,
                                                std::int64_t modified_ms) {
  const auto parts = parts_of(relative_path);
  if (!parts) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<Found> match;
  for (const auto& root : roots_) {
    if (root.filename() != (*parts)[0]) continue;
    auto candidate = root;
    for (std::size_t i = 1; i < parts->size(); ++i) candidate /= (*parts)[i];
    std::error_code ec;
    // A link inside a chosen folder to somewhere else is not the user's choice.
    auto real = parts->size() > 1 ? fs::canonical(candidate, ec) : root;
    if (ec || !lies_under(real, root)) continue;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) != size || modified_ns(st) / 1'000'000 != modified_ms) continue;
    if (match && match->path != real) return std::nullopt;  // two alike: the page's file could be either
    match = Found{std::move(real), size, modified_ns(st)};
  }
  if (!match) return std::nullopt;
  const auto known = std::find_if(found_.begin(), found_.end(), [&](const Found& f) {
    return f.path == match->path && f.size == match->size && f.modified_ns == match->modified_ns;
  });
  if (known != found_.end()) return static_cast<std::uint32_t>(known - found_.begin());
  found_.push_back(std::move(*match));
  return static_cast<std::uint32_t>(found_.size() - 1);
}

bool ChosenFiles::read(std::uint32_t handle, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (handle >= found_.size()) return false;
  const auto& file = found_[handle];
  if (open_handle_ != handle) {
    if (open_fd_ >= 0) ::close(open_fd_);
    open_handle_.reset();
    open_fd_ = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (open_fd_ < 0) return false;
    open_handle_ = handle;
  }
  // As the page's engine does: a file changed since it was chosen is not read.
  struct stat st {};
  if (::fstat(open_fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size ||
      modified_ns(st) != file.modified_ns)
    return false;
  if (offset > file.size || out.size() > file.size - offset) return false;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const auto got = ::pread(open_fd_, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

ChosenFiles& chosen_files() {
  static ChosenFiles files;
  return files;
}

}  // namespace ferryhold
