#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferryhold {

// The files and folders the user chose in the window's file chooser or dropped on
// it, so that the host can read a shared file itself (a syscall, where the page's
// engine takes a round trip through its browser process per read). Only what lies
// under one of these is ever found: the page cannot name any other file.
class ChosenFiles {
 public:
  // A file or folder the user chose; the latest (many thousands) are kept.
  void add(const std::filesystem::path& path);

  // The handle of the chosen file the page knows by `relative_path` (its name, or
  // its path from a chosen folder's parent as the folder picker gives it), with
  // that size and modification time (ms since the epoch, as File.lastModified).
  // Nothing when no chosen file matches, or more than one does.
  std::optional<std::uint32_t> find(std::string_view relative_path, std::uint64_t size, std::int64_t modified_ms);

  // Fills `out` from `offset` of the file. False when the file cannot be opened,
  // changed since it was found, or ends before `out` is full.
  bool read(std::uint32_t handle, std::uint64_t offset, std::span<std::uint8_t> out);

  ~ChosenFiles();

 private:
  struct Found {
    std::filesystem::path path;
    std::uint64_t size;
    std::int64_t modified_ns;
  };
  std::mutex mutex_;
  // The choices by their last part (what the page's paths start with), and in the order made.
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> roots_;
  std::deque<std::filesystem::path> order_;
  std::vector<Found> found_;
  std::map<std::string, std::uint32_t> handles_;  // by path
  // The file read last stays open: a large file is read in many frames.
  std::optional<std::uint32_t> open_handle_;
  int open_fd_ = -1;
};

// The run's chosen files, filled by the window and read by the bridge.
ChosenFiles& chosen_files();

}  // namespace ferryhold
