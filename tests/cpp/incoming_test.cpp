/*
 * Tests receiving files from an untrusted sender in three layers. safe_path turns a sent name into
 * a relative path, IncomingFolder writes a partial file below a real temporary folder and gives it
 * its final name on finish, and the service offers the same steps to a page through the
 * dispatcher. The flow is open, receive or begin, append or write, then finish or discard. The
 * service replies from its own thread, so its fixture waits on futures, and tests that need a full
 * or read-only disk mount a tmpfs and are skipped where that fails.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "incoming/incoming_folder.h"
#include "incoming/incoming_service.h"
#include "incoming/safe_path.h"

namespace ferryhold::incoming {
namespace {

namespace fs = std::filesystem;

// Parts are cleaned one by one and never resolved against each other: in "a/./b/../c.txt" the dot
// parts are dropped, giving a/b/c.txt and not a/c.txt. Backslashes separate too, and a drive
// prefix goes away. Windows device names are matched on the text before the first dot, whatever
// the case, so Nul.tar.gz gets an underscore but console.txt doesn't. A name ending like a partial
// file gets one at its end, so it can't be mistaken for one. If no part is left, the name is
// "file".
TEST(SafePath, EveryHostileNameLandsInsideTheFolderAsAPlainName) {
  const struct {
    std::string untrusted;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"photos/2024/beach.jpg", "photos/2024/beach.jpg"},
      {"../../etc/passwd", "etc/passwd"},
      {"/etc/passwd", "etc/passwd"},
      {"a/./b/../c.txt", "a/b/c.txt"},
      {"C:\\Windows\\System32\\evil.dll", "Windows/System32/evil.dll"},
      {"C:evil.txt", "evil.txt"},
      {"\\\\server\\share\\f.txt", "server/share/f.txt"},
      {".bashrc", "_bashrc"},
      {".config/autostart/run.desktop", "_config/autostart/run.desktop"},
      {"...hidden", "___hidden"},
      {"line\nbreak\ttab\x01.txt", "line_break_tab_.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"c1\xc2\x85.txt", "c1_.txt"},                           // U+0085, a control
      {"photo\xe2\x80\xaegpj.exe", "photo_gpj.exe"},            // U+202E turns the name around
      {"zero\xe2\x80\x8bwidth.txt", "zero_width.txt"},          // U+200B
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"CON", "_CON"},
      {"com1.txt", "_com1.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"LPT9", "_LPT9"},
      {"console.txt", "console.txt"},
      {"x.ferryhold-part", "x.ferryhold-part_"},
      {"X.FERRYHOLD-PART", "X.FERRYHOLD-PART_"},
      {"trailing. . ", "trailing"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"Cafe\xcc\x81.txt", "Caf\xc3\xa9.txt"},                 // decomposed é becomes the composed one
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},         // bytes that are not UTF-8
      {"", "file"},
      {"../..", "file"},
      {"///", "file"},
      {". /  ./ ..", "file"},
  };
  for (const auto& c : cases) {
    const auto path = safe_path(c.untrusted);
    // The result can be empty; the next test shows inputs that are refused and not repaired.
    ASSERT_TRUE(path) << c.untrusted;
    EXPECT_EQ(path->joined(), c.safe) << c.untrusted;
    // A leading dot in a folder name would hide the folder or let it climb upwards.
    for (const auto& part : path->folders) EXPECT_FALSE(part.empty() || part[0] == '.') << c.untrusted;
  }
}

// The stem is shortened and the extension kept. A cut that would split a two-byte é drops that
// whole character, so the result may be one byte under the limit but no shorter.
TEST(SafePath, LongNamesAreCutAtACharacterKeepingTheirExtension) {
  std::string accents;
  // 200 characters of two bytes make 400 bytes, well over the limit for one name.
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";  // é, two bytes each
  const struct {
    std::string untrusted;
    std::string ends;
  } cases[] = {
      {std::string(300, 'a') + ".txt", ".txt"},
      {accents + ".jpeg", "\xc3\xa9.jpeg"},
      {std::string(300, 'b'), "b"},
      {std::string(300, 'c') + "." + std::string(40, 'x'), "c"},  // too long to be an extension
  };
  for (const auto& c : cases) {
    const auto path = safe_path(c.untrusted);
    ASSERT_TRUE(path);
    EXPECT_LE(path->name.size(), kMaxNameBytes);
    EXPECT_GE(path->name.size(), kMaxNameBytes - 1);  // cut at a character, not sooner
    EXPECT_TRUE(path->name.ends_with(c.ends)) << path->name;
  }

  // Exactly kMaxDepth parts pass once the trailing slash is removed; appending "f" instead makes
  // one part more, which is refused.
  std::string deep;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "d/";
  EXPECT_TRUE(safe_path(deep.substr(0, deep.size() - 1)));
  EXPECT_FALSE(safe_path(deep + "f"));
  std::string wide;
  // Six folder names of 200 bytes with their slashes, plus "f", make 6 * 201 + 1 = 1207 bytes.
  // Such a path is refused, while a single long name is shortened.
  for (int i = 0; i < 6; ++i) wide += std::string(200, 'w') + "/";
  EXPECT_FALSE(safe_path(wide + "f"));
}

// Without an extension the number goes at the end. _bashrc has no dot left, so it counts as a name
// without one.
TEST(SafePath, NumbersANameBeforeItsExtension) {
  EXPECT_EQ(numbered("photo.jpg", 1), "photo (1).jpg");
  EXPECT_EQ(numbered("README", 12), "README (12)");
  EXPECT_EQ(numbered("_bashrc", 2), "_bashrc (2)");
}

// Gives an empty string for a file that can't be opened, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A view into text, not a copy. Passing a literal makes a temporary string that lives until the
// end of the full expression, long enough for an append in the same statement.
std::span<const std::byte> bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// Lists paths relative to root, with a slash after real folders. symlink_status doesn't follow
// links, so a link to a folder appears without the slash, and the iterator doesn't descend into
// it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found.insert(entry.path().lexically_relative(root).string() + (fs::is_directory(entry.symlink_status()) ? "/" : ""));
  return found;
}

class IncomingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Leftovers of an earlier
    // process with the same id are cleared before use.
    root_ = fs::temp_directory_path() / ("ferryhold-incoming-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Only named here, not created, so the tests can show that opening makes it.
    folder_ = root_ / "Ferryhold";
  }
  void TearDown() override {
    // Must come before remove_all, which can't remove a mount point. MNT_DETACH takes the mount
    // out of the tree even if something still uses it.
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
    fs::remove_all(root_);
  }

  // A tmpfs of `options` at `where`, as only root may make one.
  bool mount_tmpfs(const fs::path& where, const std::string& options) {
    if (::geteuid() != 0) return false;
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    // Set only once the mount succeeded, so TearDown doesn't unmount anything else.
    mounted_ = where;
    return true;
  }

  IncomingFolder open() {
    auto folder = IncomingFolder::open(folder_.string());
    EXPECT_TRUE(folder);
    return std::move(*folder);
  }

  fs::path root_;
  fs::path folder_;
  std::optional<fs::path> mounted_;
};

// Traces one file of 10 offered bytes, then two of the same name at once, then an empty one. Final
// names are chosen at finish, and a taken name gets the next free number.
TEST_F(IncomingFolderTest, AFileIsPartialUntilAllOfItIsThereAndNeverReplacesOne) {
  IncomingFolder folder = open();  // the folder is made when missing
  fs::create_directories(folder_ / "docs");
  std::ofstream(folder_ / "docs" / "a.txt") << "already here";

  auto file = folder.receive("docs/a.txt", 10);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(bytes("hello ")));
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"docs/", "docs/a.txt", "docs/a.txt.ferryhold-part"}));
  // 6 of 10 bytes are there. The failed finish leaves the file open, so writing can go on.
  EXPECT_EQ(file->finish().error(), Fault::wrong_size);  // short of the offered size
  // 6 + 5 = 11 would pass the offered 10. The piece is refused whole, which is why the four bytes
  // of "worl" still fit afterwards.
  EXPECT_EQ(file->append(bytes("world")).error(), Fault::wrong_size);  // past it
  ASSERT_TRUE(file->append(bytes("worl")));
  EXPECT_EQ(file->finish().value(), "docs/a (1).txt");
  EXPECT_EQ(read(folder_ / "docs" / "a.txt"), "already here");
  EXPECT_EQ(read(folder_ / "docs" / "a (1).txt"), "hello worl");

  // Two of one name at once each write a partial file of their own.
  auto first = folder.receive("docs/a.txt", 1);
  // The backslash form cleans up to the same docs/a.txt, so both files compete for one name.
  auto second = folder.receive("docs\\a.txt", 1);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->append(bytes("2")) && first->append(bytes("1")));
  // The second file finishes first and takes number 2, leaving 3 for the first: the order of
  // finishing decides, not the order of receiving.
  EXPECT_EQ(second->finish().value(), "docs/a (2).txt");
  EXPECT_EQ(first->finish().value(), "docs/a (3).txt");
  EXPECT_EQ(read(folder_ / "docs" / "a (3).txt"), "1");

  // With an offered size of 0 the file is complete at once and can finish without an append.
  auto empty = folder.receive("empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->finish().value(), "empty");
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"docs/", "docs/a.txt", "docs/a (1).txt", "docs/a (2).txt",
                                                   "docs/a (3).txt", "empty"}));
}

// continue_from moves the write position back and drops what lies after it; it can't move forward
// past the bytes received.
TEST_F(IncomingFolderTest, ContinuesAFileFromWhereTheSenderResumesAndDiscardsLeaveNothing) {
  IncomingFolder folder = open();
  auto file = folder.receive("big.bin", 8);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(bytes("abcdef")));
  // The connection was lost; the sender continues from the last whole piece.
  EXPECT_EQ(file->continue_from(7).error(), Fault::wrong_size);
  // Of "abcdef" the first 4 bytes stay, and "EFGH" then brings the file to the offered 8.
  ASSERT_TRUE(file->continue_from(4));
  EXPECT_EQ(file->have(), 4u);
  ASSERT_TRUE(file->append(bytes("EFGH")));
  EXPECT_EQ(file->finish().value(), "big.bin");
  EXPECT_EQ(read(folder_ / "big.bin"), "abcdEFGH");

  auto declined = folder.receive("sub/gone.bin", 4);
  ASSERT_TRUE(declined);
  ASSERT_TRUE(declined->append(bytes("ab")));
  // Removes the partial file but leaves the folder sub, which was made for it.
  declined->discard();
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"big.bin", "sub/"}));
}

// The folder holds a link to a directory outside, a plain file where a folder is wanted, and a
// link whose target doesn't exist. Each is stepped around with a numbered name, for folders as
// well as for files.
TEST_F(IncomingFolderTest, LinksAndFilesInTheWayAreNeverFollowedOrReplaced) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(folder_);
  fs::create_directory_symlink(outside, folder_ / "escape");
  std::ofstream(folder_ / "taken") << "a file where a folder is asked for";
  // A check that follows links would report this name as free, and a write through it would create
  // target.txt outside the folder.
  fs::create_symlink(outside / "target.txt", folder_ / "dangling.txt");

  IncomingFolder folder = open();
  // escape comes up twice to show that the second file reuses "escape (1)" and doesn't make
  // "escape (2)".
  for (const char* name : {"escape/x.txt", "taken/y.txt", "escape/z.txt", "dangling.txt"}) {
    auto file = folder.receive(name, 1);
    ASSERT_TRUE(file) << name;
    ASSERT_TRUE(file->append(bytes("!")));
    ASSERT_TRUE(file->finish()) << name;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"escape", "escape (1)/", "escape (1)/x.txt", "escape (1)/z.txt",
                                                   "taken", "taken (1)/", "taken (1)/y.txt", "dangling.txt",
                                                   "dangling (1).txt"}));
}

TEST_F(IncomingFolderTest, AFolderRemovedWhileAFileIsWrittenEndsThatFile) {
  IncomingFolder folder = open();
  auto file = folder.receive("inner/f.bin", 4);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(bytes("ab")));
  fs::remove_all(folder_);
  // Linux lets an open file be written after it was unlinked, so this fault has to come from a
  // check on the folder and not from the write failing by itself.
  EXPECT_EQ(file->append(bytes("cd")).error(), Fault::folder_gone);
  // 2 of 4 bytes are there, and the size mismatch is reported even though the folder is gone as
  // well.
  EXPECT_EQ(file->finish().error(), Fault::wrong_size);
  // An IncomingFolder that is already open doesn't make its folder again; opening it anew, as
  // below, does.
  EXPECT_EQ(folder.receive("g.bin", 1).error(), Fault::folder_gone);

  auto again = open();
  auto removed = again.receive("h.bin", 2);
  ASSERT_TRUE(removed);
  // Here the folder stays and just the partial file goes, which has a fault of its own.
  fs::remove(folder_ / "h.bin.ferryhold-part");
  EXPECT_EQ(removed->append(bytes("x")).error(), Fault::removed);
}

TEST_F(IncomingFolderTest, AFullDiskEndsTheFileWithItsFaultAndLeavesNoCompleteLookingFile) {
  if (!mount_tmpfs(folder_, "size=256k")) GTEST_SKIP() << "a tmpfs needs root";
  IncomingFolder folder = open();
  auto file = folder.receive("photo.jpg", 1024 * 1024);
  ASSERT_TRUE(file);
  const std::string block(64 * 1024, 'p');
  Result<void> wrote;
  // 16 blocks of 64 KiB would make the offered 1 MiB, but the 256 KiB mount can't hold more than
  // four. The loop ends at the first failed append and keeps its fault for the checks below.
  for (int i = 0; i < 16 && wrote; ++i) wrote = file->append(bytes(block));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), Fault::disk_full);
  EXPECT_EQ(describe(wrote.error()), "the disk is full");
  // The fault by itself leaves the partial file in place under its partial name; discard is what
  // removes it.
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"photo.jpg.ferryhold-part"}));
  file->discard();
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(IncomingFolderTest, AReadOnlyFolderRefusesTheFirstFile) {
  if (!mount_tmpfs(folder_, "ro,size=64k")) GTEST_SKIP() << "a read-only tmpfs needs root";
  // Opening succeeds because the folder exists; the fault appears with the first file. The second
  // receive would also have to make a folder and gives the same fault.
  IncomingFolder folder = open();
  EXPECT_EQ(folder.receive("a.txt", 1).error(), Fault::read_only);
  EXPECT_EQ(folder.receive("sub/a.txt", 1).error(), Fault::read_only);
  EXPECT_EQ(describe(Fault::read_only), "the folder is read-only");
}

// The service as the page calls it, through the dispatcher.
class IncomingServiceTest : public IncomingFolderTest {
 protected:
  // Stands in for showing the folder on the desktop: it notes the path and reports success. The
  // test reads revealed_ after the reply to incoming.reveal has arrived.
  IncomingServiceTest() {
    register_incoming_service(dispatcher_, [this](const std::string& folder) {
      revealed_ = folder;
      return true;
    });
  }

  // "ok <json>" or "error <text>", once the service's thread answered.
  std::string call(const std::string& name, const std::string& args) {
    // Shared because a promise can't be copied, while the lambda holding it may be, and because
    // the reply can come from another thread. A second reply would throw, since a promise takes
    // one value.
    auto answer = std::make_shared<std::promise<std::string>>();
    dispatcher_.dispatch(Caller{"ferryhold://app", "main", true}, name, args, [answer](CommandResult result) {
      if (const auto* error = std::get_if<CommandError>(&result))
        answer->set_value("error " + error->message);
      else
        answer->set_value("ok " + boost::json::serialize(std::get<boost::json::value>(result)));
    });
    return answer->get_future().get();
  }

  Dispatcher dispatcher_{"ferryhold://app", "main"};
  std::string revealed_;
};

// Requests and files draw their numbers from one counter, so request 1 is followed by files 2 and
// 3. Replies name files relative to the chosen folder, never by absolute path.
TEST_F(IncomingServiceTest, SavesABrowsersFilesBelowTheChosenFolderAndNamesOnlyPathsBelowIt) {
  const auto default_folder = call("incoming.default_folder", "{}");
  EXPECT_TRUE(default_folder.starts_with("ok \"/") && default_folder.ends_with("/Ferryhold\"")) << default_folder;

  // The refused open uses up no number: the next one still gets request 1.
  EXPECT_EQ(call("incoming.open", R"({"folder":"relative/path"})"), "error the folder must be an absolute path");
  EXPECT_EQ(call("incoming.open", R"({"folder":")" + folder_.string() + R"("})"), R"(ok {"request":1})");
  EXPECT_EQ(call("incoming.begin", R"({"request":1,"path":"../../trip/.notes.txt","size":11})"),
            R"(ok {"file":2,"path":"trip/_notes.txt"})");
  EXPECT_EQ(call("incoming.write", R"({"file":2,"data":"aGVsbG8gd28="})"), R"(ok {"have":8})");  // "hello wo"
  // Bad base64 changes nothing; the next step still finds the 8 bytes written before.
  EXPECT_EQ(call("incoming.write", R"({"file":2,"data":"not base64!"})"), "error the data is not base64");
  // Back from 8 to 6 bytes, which leaves "hello "; the five bytes of "WORLD" then make the offered
  // 11.
  EXPECT_EQ(call("incoming.continue_from", R"({"file":2,"offset":6})"), R"(ok {"have":6})");
  EXPECT_EQ(call("incoming.write", R"({"file":2,"data":"V09STEQ="})"), R"(ok {"have":11})");  // "WORLD"
  EXPECT_EQ(call("incoming.write", R"({"file":2,"data":"IQ=="})"), "error its size does not match what was offered");
  EXPECT_EQ(call("incoming.finish", R"({"file":2})"), R"(ok {"path":"trip/_notes.txt"})");
  EXPECT_EQ(read(folder_ / "trip" / "_notes.txt"), "hello WORLD");
  // A successful finish ends the file's number, so it can't be finished twice.
  EXPECT_EQ(call("incoming.finish", R"({"file":2})"), "error no such file");

  // Closing a request takes what did not finish with it.
  EXPECT_EQ(call("incoming.begin", R"({"request":1,"path":"trip/half.bin","size":4})"),
            R"(ok {"file":3,"path":"trip/half.bin"})");
  EXPECT_EQ(call("incoming.write", R"({"file":3,"data":"YWI="})"), R"(ok {"have":2})");
  EXPECT_EQ(call("incoming.reveal", R"({"request":1})"), "ok null");
  EXPECT_EQ(revealed_, folder_.string());
  // Discards the partial half.bin and ends both numbers, while the finished _notes.txt stays.
  EXPECT_EQ(call("incoming.close", R"({"request":1})"), "ok null");
  EXPECT_EQ(tree(folder_), (std::set<std::string>{"trip/", "trip/_notes.txt"}));
  EXPECT_EQ(call("incoming.write", R"({"file":3,"data":"YWI="})"), "error no such file");
  EXPECT_EQ(call("incoming.begin", R"({"request":1,"path":"x","size":1})"), "error no such request");
}

// Sends 100 writes of two bytes, the offered 200, before looking at a single answer. Neighbouring
// pieces differ, so two of them changing places would show in the file's text.
TEST_F(IncomingServiceTest, WritesStayInTheOrderThePageSentThemWithoutWaitingForAnswers) {
  ASSERT_EQ(call("incoming.open", R"({"folder":")" + folder_.string() + R"("})"), R"(ok {"request":1})");
  ASSERT_EQ(call("incoming.begin", R"({"request":1,"path":"ordered.txt","size":200})"),
            R"(ok {"file":2,"path":"ordered.txt"})");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 100; ++i) {
    auto answer = std::make_shared<std::promise<std::string>>();
    // Taken before the dispatch and kept in order, so answers can be collected once the writes
    // have been sent.
    answers.push_back(answer->get_future());
    const std::string data = i % 2 ? "QUI=" : "Q0Q=";  // "AB", "CD"
    dispatcher_.dispatch(Caller{"ferryhold://app", "main", true}, "incoming.write",
                         R"({"file":2,"data":")" + data + R"("})",
                         [answer](CommandResult result) { answer->set_value(std::holds_alternative<CommandError>(result) ? "error" : "ok"); });
  }
  // Waits for the writes to be answered before finish is called, and shows that none of them
  // failed.
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "ok");
  EXPECT_EQ(call("incoming.finish", R"({"file":2})"), R"(ok {"path":"ordered.txt"})");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += i % 2 ? "AB" : "CD";
  EXPECT_EQ(read(folder_ / "ordered.txt"), expected);
}

// As with the folder itself, open succeeds and begin brings the refusal. The page gets the wording
// that describe gives for the fault.
TEST_F(IncomingServiceTest, AFolderThatCannotTakeFilesIsRefusedInItsWords) {
  if (!mount_tmpfs(folder_, "ro,size=64k")) GTEST_SKIP() << "a read-only tmpfs needs root";
  EXPECT_EQ(call("incoming.open", R"({"folder":")" + folder_.string() + R"("})"), R"(ok {"request":1})");
  EXPECT_EQ(call("incoming.begin", R"({"request":1,"path":"a.txt","size":1})"), "error the folder is read-only");
}

}  // namespace
}  // namespace ferryhold::incoming
