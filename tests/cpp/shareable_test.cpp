/*
 * Runs why_not_shareable against real entries in a temporary folder. It must return nothing for a
 * path that can be shared, and otherwise a full sentence that includes the path. The table holds
 * just the reason, and the loop builds the sentence around it. The permission check comes last
 * because it locks file.txt, which the table also uses.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/shareable.h"

namespace ferryhold {
namespace {

namespace fs = std::filesystem;

TEST(Shareable, TakesReadableFilesAndFoldersAndNamesWhyNotForTheRest) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("ferryhold-shareable-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file.txt") << "x";
  fs::create_symlink(dir / "file.txt", dir / "link");
  // The link itself exists but its target doesn't, so it must be reported like a missing path.
  fs::create_symlink(dir / "gone", dir / "dangling");

  const struct {
    fs::path path;
    std::optional<std::string> why;
  } cases[] = {
      {dir / "file.txt", std::nullopt},
      {dir / "folder", std::nullopt},
      {dir / "link", std::nullopt},  // a link to a file is the file
      {dir / "missing.txt", "no such file or folder"},
      {dir / "dangling", "no such file or folder"},
      {"/dev/null", "not a file or folder"},
  };
  for (const auto& c : cases) {
    const auto why = why_not_shareable(c.path.string());
    if (!c.why)
      EXPECT_EQ(why, std::nullopt) << c.path;
    else
      EXPECT_EQ(why, "cannot share " + c.path.string() + ": " + *c.why);
  }
  // Permissions mean nothing to root, who runs the test rig; as anyone else they are checked.
  if (::geteuid() != 0) {
    fs::permissions(dir / "file.txt", fs::perms::none);
    EXPECT_EQ(why_not_shareable((dir / "file.txt").string()),
              "cannot share " + (dir / "file.txt").string() + ": permission denied");
    fs::permissions(dir / "file.txt", fs::perms::owner_all);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ferryhold
