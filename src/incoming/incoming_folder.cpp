/*
 * Stores arriving files below one chosen folder, each under a partial name until it is complete.
 * IncomingFolder walks to the right subfolder by descriptor and creates the partial file there;
 * the IncomingFile it returns then takes the bytes in order, and ends with finish() or discard().
 * Folder descriptors are shared between the folder cache and the files, so a file can still be
 * named or removed relative to its folder after the IncomingFolder is gone. System errors become a
 * Fault at the call that failed, before another call can change errno.
 */
#include "incoming/incoming_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ferryhold::incoming {
namespace {

// Names tried beside a taken one before giving up: "name (1)" … "name (999)".
constexpr int kMaxNumbered = 999;

// Number 0 is the plain name, so loops that count from 0 try it first; "a" with 2 gives "a (2)".
std::string numbered_folder(const std::string& name, int n) {
  return n == 0 ? name : name + " (" + std::to_string(n) + ")";
}

std::string numbered_file(const std::string& name, int n) { return n == 0 ? name : numbered(name, n); }

}  // namespace

std::string_view describe(Fault fault) {
  switch (fault) {
    case Fault::disk_full: return "the disk is full";
    case Fault::too_large_for_disk: return "the file is too large for the disk it goes to";
    case Fault::read_only: return "the folder is read-only";
    case Fault::folder_gone: return "the folder no longer exists";
    case Fault::no_permission: return "there is no permission to write in the folder";
    case Fault::removed: return "the file was removed while it was being written";
    case Fault::wrong_size: return "its size does not match what was offered";
    case Fault::unusable_name: return "its name is too long";
    case Fault::io: return "the disk reported an error";
  }
  // Reached only by a value that is none of the enumerators.
  return "the disk reported an error";
}

Fault fault_of(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return Fault::disk_full;
    case EFBIG: return Fault::too_large_for_disk;
    case EROFS: return Fault::read_only;
    case ENOENT:
    case ESTALE: return Fault::folder_gone;
    case EACCES:
    case EPERM: return Fault::no_permission;
    case ENAMETOOLONG: return Fault::unusable_name;
    default: return Fault::io;
  }
}

// boost::system::result calls this, found through the namespace of Fault, when value() is asked of
// a result that holds an error.
void throw_exception_from_error(Fault fault, const boost::source_location&) {
  throw std::runtime_error(std::string(describe(fault)));
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // On a self-move the descriptor would otherwise be closed and its number kept, to be closed a
  // second time later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IncomingFolder> IncomingFolder::open(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fault_of(error.value());
  // Links in the chosen path itself are followed; the ban on links starts below this folder.
  Descriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fault_of(errno);
  return IncomingFolder(std::move(root));
}

// Folders are remembered by the path asked for, not the one made. If "a/b" is a plain file, the
// key "a/b/" leads to the place "a/b (1)/", and later files for "a/b" join it there instead of
// starting "b (2)".
Result<IncomingFolder::Entered> IncomingFolder::folder_for(const SafePath& path) {
  Entered current{root_, ""};
  std::string key;
  for (const auto& part : path.folders) {
    key += part + "/";
    if (const auto known = folders_.find(key); known != folders_.end()) {
      current = known->second;
      continue;
    }
    Descriptor entered;
    std::string name;
    for (int n = 0; entered.get() < 0; ++n) {
      if (n > kMaxNumbered) return Fault::unusable_name;
      name = numbered_folder(part, n);
      // A folder that already exists is no error; it is entered and shared. Whether the name
      // really is a folder shows only in the open that follows.
      if (::mkdirat(current.folder->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fault_of(errno);
      // A link is never entered, nor is a file: the next number is taken instead.
      entered = Descriptor(
          ::openat(current.folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // errno is still that of openat: neither descriptor in the assignment is open when it fails,
      // so no close comes between.
      if (entered.get() < 0 && errno != ENOTDIR && errno != ELOOP) return fault_of(errno);
    }
    current = Entered{std::make_shared<Descriptor>(std::move(entered)), current.place + name + "/"};
    folders_.emplace(key, current);
  }
  return current;
}

Result<IncomingFile> IncomingFolder::receive(std::string_view untrusted, std::uint64_t size) {
  auto path = safe_path(untrusted);
  if (!path) return Fault::unusable_name;
  auto folder = folder_for(*path);
  if (!folder) return folder.error();
  // O_EXCL makes creation fail on a taken name, so two files of the same name in progress get
  // separate partial files. The number found here is independent of the one finish() ends up with.
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::string partial = numbered_file(path->name, n);
    partial += kPartialSuffix;
    Descriptor file(::openat(folder->folder->get(), partial.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() >= 0)
      return IncomingFile(std::move(*path), folder->place, folder->folder, std::move(partial), std::move(file), size);
    if (errno != EEXIST) return fault_of(errno);
  }
  return Fault::unusable_name;
}

// A removed file or folder still answers fstat through its open descriptor, with a link count of
// 0. The folder is checked first, so that its loss is the one reported when both are gone.
Result<void> IncomingFile::still_there() const {
  struct stat folder {};
  struct stat file {};
  // Writes into a removed folder or file succeed and are lost: catch them early.
  if (::fstat(folder_->get(), &folder) != 0 || folder.st_nlink == 0) return Fault::folder_gone;
  if (::fstat(file_.get(), &file) != 0 || file.st_nlink == 0) return Fault::removed;
  return {};
}

Result<void> IncomingFile::continue_from(std::uint64_t offset) {
  // Past have_, ftruncate would extend the file with zeros that the sender never sent. With 100
  // bytes there, 60 cuts the file back and the next append writes at 60.
  if (offset > have_) return Fault::wrong_size;
  if (auto there = still_there(); !there) return there;
  if (::ftruncate(file_.get(), static_cast<off_t>(offset)) != 0) return fault_of(errno);
  have_ = offset;
  return {};
}

Result<void> IncomingFile::append(std::span<const std::byte> data) {
  // have_ never exceeds size_, so the subtraction cannot wrap, whereas adding the two lengths
  // could. With 8 of 10 bytes there, a piece of 3 is refused before anything is written.
  if (data.size() > size_ - have_) return Fault::wrong_size;
  if (auto there = still_there(); !there) return there;
  while (!data.empty()) {
    const ssize_t wrote = ::pwrite(file_.get(), data.data(), data.size(), static_cast<off_t>(have_));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fault_of(errno);
    }
    // pwrite may take only part of the data. Counting after each call keeps have() right when a
    // later one fails, so the sender can continue from there.
    have_ += static_cast<std::uint64_t>(wrote);
    data = data.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

Result<std::string> IncomingFile::finish() {
  if (have_ != size_) return Fault::wrong_size;
  if (auto there = still_there(); !there) return there.error();
  // On disk before it is named, so a crash never leaves a complete-looking file short.
  if (::fdatasync(file_.get()) != 0) return fault_of(errno);
  const int folder = folder_->get();
  // A taken name gives EEXIST from either way of naming, and the next number is tried.
  for (int n = 0; n <= kMaxNumbered; ++n) {
    const std::string name = numbered_file(path_.name, n);
    int renamed = ::renameat2(folder, partial_.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a second link, taken only when the name is free.
      renamed = ::linkat(folder, partial_.c_str(), folder, name.c_str(), 0);
      if (renamed == 0) ::unlinkat(folder, partial_.c_str(), 0);
    }
    if (renamed == 0) {
      // Closing marks the file as done: a later discard() returns at once and cannot remove
      // another file that has since taken the partial name.
      file_ = Descriptor();
      return place_ + name;
    }
    if (errno != EEXIST) return fault_of(errno);
  }
  return Fault::unusable_name;
}

void IncomingFile::discard() {
  if (file_.get() < 0) return;
  ::unlinkat(folder_->get(), partial_.c_str(), 0);
  file_ = Descriptor();
}

}  // namespace ferryhold::incoming
