#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "incoming/safe_path.h"

namespace ferryhold::incoming {

enum class Fault {
  disk_full,
  too_large_for_disk,
  read_only,
  folder_gone,
  no_permission,
  removed,
  wrong_size,
  unusable_name,
  io,
};

// Why a file could not be saved, in words both ends show ("the disk is full").
std::string_view describe(Fault fault);
// The fault an errno value of a create, write or rename stands for.
Fault fault_of(int error);

[[noreturn]] void throw_exception_from_error(Fault fault, const boost::source_location& where);

template <class T>
using Result = boost::system::result<T, Fault>;

// A descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// One file on its way in: written in order into a partial file of its own,
// which takes the file's name only once all of it is there. A lost connection
// keeps it: the same file continues from have() when the sender is back.
class IncomingFile {
 public:
  IncomingFile(IncomingFile&&) noexcept = default;
  IncomingFile& operator=(IncomingFile&&) noexcept = default;
  ~IncomingFile() = default;

  // The file's place below the folder, as it was made safe.
  const SafePath& path() const { return path_; }
  // Bytes already in its partial file: the sender may continue from here.
  std::uint64_t have() const { return have_; }
  // Drops what came after `offset` (at most have()), to continue from there.
  Result<void> continue_from(std::uint64_t offset);
  Result<void> append(std::span<const std::byte> data);
  // Once all of the offered size is there: on disk, then named as the first
  // free one of "name", "name (1)", … beside it. Returns that path below the
  // folder. Never replaces a file that is there.
  Result<std::string> finish();
  // Removes the partial file: a declined, cancelled or failed file.
  void discard();

 private:
  friend class IncomingFolder;
  IncomingFile(SafePath path, std::string place, std::shared_ptr<Descriptor> folder, std::string partial,
               Descriptor file, std::uint64_t size)
      : path_(std::move(path)), place_(std::move(place)), folder_(std::move(folder)), partial_(std::move(partial)),
        file_(std::move(file)), size_(size) {}
  Result<void> still_there() const;

  SafePath path_;
  // Its folder below the chosen one as made ("a/b (1)/"), where path_ may differ.
  std::string place_;
  std::shared_ptr<Descriptor> folder_;
  std::string partial_;
  Descriptor file_;
  std::uint64_t size_;
  std::uint64_t have_ = 0;
};

// The folder the user chose for files that arrive. Everything is created
// through descriptors opened one folder at a time without following links, so
// no name from a browser and no link found inside leads anywhere else.
class IncomingFolder {
 public:
  // The folder at `path`, made first when it is missing (the user chose it).
  static Result<IncomingFolder> open(const std::string& path);

  // The file a browser offers as `untrusted`, of `size` bytes, with a new
  // partial file in its folder below this one (made when missing; a name taken
  // by something other than a folder gets a numbered folder instead).
  Result<IncomingFile> receive(std::string_view untrusted, std::uint64_t size);

 private:
  explicit IncomingFolder(Descriptor root) : root_(std::make_shared<Descriptor>(std::move(root))) {}
  struct Entered {
    std::shared_ptr<Descriptor> folder;
    std::string place;  // "a/b (1)/"
  };
  Result<Entered> folder_for(const SafePath& path);

  std::shared_ptr<Descriptor> root_;
  // Folders made or entered so far, by their safe path ("a/b/").
  std::map<std::string, Entered> folders_;
};

}  // namespace ferryhold::incoming
