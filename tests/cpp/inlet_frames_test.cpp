/*
 * Checks a registry of user-chosen files, and the binary messages that read from it, against real
 * files in a temporary directory. The fixture writes files and adds them to one registry; a lookup
 * by name, size and modification time gives a handle, which messages then use with an offset and a
 * length. Keys live in a separate table that the test passes to each call, so a key message has to
 * come before the seal messages that name its id. Sealed packets are opened again with OpenSSL
 * under the same key, which tests their layout and encryption together.
 */
#include "bridge/inlet_frames.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bridge/chosen_files.h"

namespace ferryhold {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Whole milliseconds since the epoch, the unit in which find() is given a time. Finer digits are
// cut off, not rounded: 12 s and 345,678,901 ns give 12345.
std::int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class ChosenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ferryhold-chosen-" + std::to_string(::getpid()));
    // A run that died before TearDown() may have left this directory behind under the same process
    // id, and its files would change what the lookups find.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Photos" / "2026");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "other" / "Photos");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const fs::path& relative, const std::string& content) {
    const auto path = dir_ / relative;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller asks for its size or time.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  ChosenFiles files_;
};

TEST_F(ChosenFilesTest, FindsOnlyWhatTheUserChoseAsThePageNamesIt) {
  const auto note = write("note.txt", "hello");
  const auto photo = write("Photos/2026/a.jpg", "photo bytes");
  const auto secret = write("elsewhere/secret", "not chosen");
  fs::create_symlink(secret, dir_ / "Photos" / "link");
  write("unchosen.txt", "hello");
  files_.add(note);
  files_.add(dir_ / "Photos");

  // The rows for the step and the link out of the folder carry the secret's true size (10) and
  // time, so they can only be refused for their path, not for a mismatch.
  const struct {
    const char* what;
    std::string path;
    std::uint64_t size;
    std::int64_t modified;
    bool found;
  } cases[] = {
      {"a chosen file by its name", "note.txt", 5, modified_ms(note), true},
      {"a file in a chosen folder by its path from the folder's parent", "Photos/2026/a.jpg", 11, modified_ms(photo), true},
      {"another size", "note.txt", 6, modified_ms(note), false},
      {"another time", "note.txt", 5, modified_ms(note) - 1000, false},
      {"a file beside a chosen one", "unchosen.txt", 5, modified_ms(note), false},
      {"a step out of the folder", "Photos/../elsewhere/secret", 10, modified_ms(secret), false},
      {"a link out of the folder", "Photos/link", 10, modified_ms(secret), false},
      {"an absolute path", "/etc/passwd", 0, 0, false},
      {"a folder", "Photos/2026", 0, 0, false},
      {"an empty part", "Photos//2026/a.jpg", 11, modified_ms(photo), false},
  };
  for (const auto& c : cases) EXPECT_EQ(files_.find(c.path, c.size, c.modified).has_value(), c.found) << c.what;
  EXPECT_EQ(files_.find("note.txt", 5, modified_ms(note)), files_.find("note.txt", 5, modified_ms(note)));
}

TEST_F(ChosenFilesTest, TwoChosenFoldersOfOneNameHoldingAlikeFilesFindNeither) {
  const auto first = write("Photos/same.bin", "1234");
  const auto second = write("other/Photos/same.bin", "5678");
  // With the time copied, the two files agree in all that a lookup compares; only their contents
  // differ.
  fs::last_write_time(second, fs::last_write_time(first));
  files_.add(dir_ / "Photos");
  EXPECT_TRUE(files_.find("Photos/same.bin", 4, modified_ms(first)));
  files_.add(dir_ / "other" / "Photos");
  // Same name, size and time: the page's file could be either one.
  EXPECT_FALSE(files_.find("Photos/same.bin", 4, modified_ms(first)));
}

TEST_F(ChosenFilesTest, ReadsWhatIsThereAndRefusesAFileChangedOrShorter) {
  const auto path = write("data.bin", "0123456789");
  files_.add(path);
  const auto handle = files_.find("data.bin", 10, modified_ms(path));
  ASSERT_TRUE(handle);
  Bytes out(4);
  // The buffer's size is the length asked for: 4 bytes from offset 3 of the digits are 3456.
  // Below, 4 bytes from offset 8 would end at 12 of 10, and that is refused instead of being cut
  // short.
  ASSERT_TRUE(files_.read(*handle, 3, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "3456");
  Bytes past(4);
  EXPECT_FALSE(files_.read(*handle, 8, past));
  EXPECT_FALSE(files_.read(*handle + 1, 0, out));

  // Rewritten since it was found (a new time), then removed.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  // A handle stands for the file as it was found, so the new time alone ends it, although the ten
  // bytes are unchanged.
  EXPECT_FALSE(files_.read(*handle, 0, out));
  fs::remove(path);
  ChosenFiles fresh;
  EXPECT_FALSE(fresh.read(0, 0, out));
}

// ---- the inlet's messages ---------------------------------------------------

void put32(Bytes& out, std::uint32_t v) {
  // Most significant byte first: 41 is pushed as 0, 0, 0, 41. The cast keeps the low eight bits of
  // each shifted value.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Holds the type byte, the id and 32 key bytes, 37 in all. A message that stops after the id, at 5
// bytes, tells the handler to drop that key.
Bytes key_message(std::uint32_t id, bool forget = false) {
  Bytes m{inlet::kKey};
  put32(m, id);
  if (!forget) m.insert(m.end(), kKey.begin(), kKey.end());
  return m;
}

// Builds a seal request: a head of 26 bytes (type, two ids, key id, request number, answer flag),
// then the parts in the order of the calls. Each part starts with a tag, 0 for bytes carried in
// the message and 1 for a range of a file.
struct SealBuilder {
  Bytes m{inlet::kSeal};
  SealBuilder(std::uint32_t key, std::uint32_t request, bool answer) {
    const std::string ids = "recipi01sender01";
    m.insert(m.end(), ids.begin(), ids.end());
    put32(m, key);
    put32(m, request);
    m.push_back(answer ? 1 : 0);
  }
  SealBuilder& literal(const std::string& text) {
    m.push_back(0);
    put32(m, static_cast<std::uint32_t>(text.size()));
    m.insert(m.end(), text.begin(), text.end());
    return *this;
  }
  SealBuilder& file(std::uint32_t handle, std::uint64_t offset, std::uint32_t length) {
    m.push_back(1);
    put32(m, handle);
    put64(m, offset);
    put32(m, length);
    return *this;
  }
};

// The plaintext of a sealed packet, as the receive page's Web Crypto opens it; nothing if it does not open.
std::optional<std::string> open_packet(const Bytes& packet) {
  // Type byte, ids, IV and tag make 45 bytes, which is a packet with empty plaintext. Anything
  // smaller would make the length below negative.
  if (packet.size() < 1 + 16 + 12 + 16) return std::nullopt;
  const auto* iv = packet.data() + 17;
  const auto* body = iv + 12;
  const auto length = static_cast<int>(packet.size() - 17 - 12 - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(static_cast<std::size_t>(length), '\0');
  int out = 0;
  // GCM compares the tag in the final step, so the tag must be set before it. No associated data
  // is given, so a packet sealed with some would not open.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out, body, length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(body + length)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out, &out) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST_F(ChosenFilesTest, ASealBecomesTheRelayPacketThePageWouldHaveSent) {
  const auto path = write("data.bin", "0123456789");
  files_.add(path);
  const auto handle = *files_.find("data.bin", 10, modified_ms(path));
  inlet::Keys keys;
  EXPECT_FALSE(inlet::handle(key_message(7), keys, files_).packet);

  const auto sealed = inlet::handle(SealBuilder(7, 41, true).literal("head:").file(handle, 2, 5).literal(":tail").m, keys, files_);
  ASSERT_TRUE(sealed.packet);
  EXPECT_EQ(sealed.text, R"({"sealed":41})");
  const auto& packet = *sealed.packet;
  EXPECT_EQ(packet[0], 4);
  EXPECT_EQ(std::string(packet.begin() + 1, packet.begin() + 17), "recipi01sender01");
  EXPECT_EQ(open_packet(packet), "head:23456:tail");
  // A fresh IV every time.
  const auto again = inlet::handle(SealBuilder(7, 42, false).literal("head:").file(handle, 2, 5).literal(":tail").m, keys, files_);
  ASSERT_TRUE(again.packet);
  EXPECT_FALSE(again.text);
  // Bytes 17 to 28 are the IV. Using one twice under the same key would break GCM, even for equal
  // plaintexts as here.
  EXPECT_NE(Bytes(packet.begin() + 17, packet.begin() + 29), Bytes(again.packet->begin() + 17, again.packet->begin() + 29));

  const struct {
    const char* what;
    Bytes message;
  } failing[] = {
      {"an unknown key", SealBuilder(8, 50, true).literal("x").m},
      {"past the file's end", SealBuilder(7, 51, true).file(handle, 8, 5).m},
      {"an unknown file", SealBuilder(7, 52, true).file(handle + 9, 0, 1).m},
      {"a part cut short", [] {
         auto m = SealBuilder(7, 53, true).literal("abc").m;
         m.pop_back();
         return m;
       }()},
      {"more than the inlet carries", SealBuilder(7, 54, true).file(handle, 0, 17 * 1024 * 1024).m},
  };
  // The requests are numbered 50 to 54 so that one prefix fits each answer.
  for (const auto& f : failing) {
    const auto outcome = inlet::handle(f.message, keys, files_);
    EXPECT_FALSE(outcome.packet) << f.what;
    ASSERT_TRUE(outcome.text) << f.what;
    EXPECT_EQ(outcome.text->find(R"({"failed":5)"), 0u) << f.what << ": " << *outcome.text;
  }
  inlet::handle(key_message(7, true), keys, files_);
  EXPECT_EQ(inlet::handle(SealBuilder(7, 60, true).literal("x").m, keys, files_).text, R"({"failed":60})");
}

TEST_F(ChosenFilesTest, AReadAnswersEachFileWithItsStatusAndTheBytesOfThoseRead) {
  const auto a = write("a.txt", "alpha");
  const auto b = write("b.txt", "bravo!");
  files_.add(a);
  files_.add(b);
  const auto ha = *files_.find("a.txt", 5, modified_ms(a));
  const auto hb = *files_.find("b.txt", 6, modified_ms(b));
  fs::remove(b);
  Bytes m{inlet::kRead};
  put32(m, 9);
  for (const auto [handle, length] : {std::pair{ha, 5u}, std::pair{hb, 6u}, std::pair{ha, 3u}}) {
    put32(m, handle);
    put64(m, 0);
    put32(m, length);
  }
  inlet::Keys keys;
  const auto outcome = inlet::handle(m, keys, files_);
  ASSERT_TRUE(outcome.binary);
  // Type, request 9, a count of 3, one status per file, then the bytes. The removed file has
  // status 0 and adds no bytes, so a reader must take the lengths from its own request: 5, none,
  // 3.
  const Bytes expected = {inlet::kRead, 0, 0, 0, 9, 0, 0, 0, 3, 1, 0, 1, 'a', 'l', 'p', 'h', 'a', 'a', 'l', 'p'};
  EXPECT_EQ(*outcome.binary, expected);
}

}  // namespace
}  // namespace ferryhold
