#include "bridge/chosen_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ferryhold {

namespace fs = std::filesystem;

namespace {

// Enough for every share of a run (a user may pick thousands of files); the oldest choices go first.
constexpr std::size_t kMaxRoots = 200'000;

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
  auto& alike = roots_[canonical.filename().string()];
  if (std::find(alike.begin(), alike.end(), canonical) != alike.end()) return;
  alike.push_back(canonical);
  order_.push_back(std::move(canonical));
  if (order_.size() <= kMaxRoots) return;
  const auto oldest = std::move(order_.front());
  order_.pop_front();
  const auto named = roots_.find(oldest.filename().string());
  std::erase(named->second, oldest);
  if (named->second.empty()) roots_.erase(named);
}

std::optional<std::uint32_t> ChosenFiles::find(std::string_view relative_path, std::uint64_t size,
                                                std::int64_t modified_ms) {
  const auto parts = parts_of(relative_path);
  if (!parts) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<Found> match;
  const auto named = roots_.find((*parts)[0]);
  if (named == roots_.end()) return std::nullopt;
  for (const auto& root : named->second) {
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
  // A file found again keeps its handle, unless it changed in between.
  auto [known, fresh] = handles_.try_emplace(match->path.string(), static_cast<std::uint32_t>(found_.size()));
  if (!fresh) {
    const auto& before = found_[known->second];
    if (before.size == match->size && before.modified_ns == match->modified_ns) return known->second;
    known->second = static_cast<std::uint32_t>(found_.size());
  }
  found_.push_back(std::move(*match));
  return known->second;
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
