/*
 * Checks the steps an update passes through: ordering versions, choosing an installer from a
 * manifest, verifying its signature, and matching the signed comment to the offer. Most tests walk
 * a table of inputs and expected results, with 1.0.4 as the running version. The signature checks
 * return an empty optional for success and an error text otherwise, so a table entry fixes the
 * exact reason for a refusal. Keys, signatures and the payload come from fixture files, which are
 * wrapped in Base64 where the verifier expects it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sodium.h>

#include "app/minisign.h"
#include "app/update_manifest.h"

namespace ferryhold {
namespace {

const std::filesystem::path kFixtures = FERRYHOLD_UPDATE_FIXTURES;

// Binary mode keeps line endings as they are, since a single changed byte would break a signature.
// A file that can't be opened gives an empty string and no error here.
std::string read(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const std::string& bytes) {
  // The length from libsodium includes a terminating NUL: the 5 bytes of "hello" need 8 characters
  // plus 1, so 9 are allocated and 8 remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TEST(SemVer, OrdersAsSemanticVersioningSays) {
  // Each version is below the next. Numeric parts must compare as numbers, since as text "beta.11"
  // would come before "beta.2" and "1.0.10" before "1.0.4". A release ranks above its own
  // pre-releases.
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.4",        "1.0.10",        "1.2.3",            "2.0.0"};
  // Neighbours are compared both ways round, so a comparison that always returns the same sign
  // fails.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  // Build metadata has no part in the order, and a leading "v" is accepted.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.4+build.7"), *parse_semver("v1.0.4")), 0);
  // Among the refused forms are missing or extra parts, leading zeros in the core or in a numeric
  // pre-release part, and an empty suffix after "-" or "+".
  for (const char* bad : {"", "1", "1.0", "1.0.4.1", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1..0", "-1.0.0", "1.0.0+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateManifest, PlatformKeysTryTheInstallerKindFirst) {
  struct Case {
    std::string_view os, arch, kind;
    std::vector<std::string> keys;
  };
  // An empty kind adds no key of its own, so just the general one is left.
  for (const auto& c : std::vector<Case>{{"linux", "x86_64", "", {"linux-x86_64"}},
                                         {"windows", "x86_64", "nsis", {"windows-x86_64-nsis", "windows-x86_64"}},
                                         {"windows", "aarch64", "msi", {"windows-aarch64-msi", "windows-aarch64"}}})
    EXPECT_EQ(platform_keys(c.os, c.arch, c.kind), c.keys);
}

TEST(UpdateManifest, PicksTheTargetInLookupOrder) {
  const std::string doc = R"({"version":"1.2.3","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{
      "windows-x86_64":{"url":"https://u/plain.exe","signature":"s1"},
      "windows-x86_64-nsis":{"url":"https://u/nsis.exe","signature":"s2"},
      "linux-x86_64":{"url":"https://u/linux.run","signature":"s3"}}})";
  struct Case {
    std::vector<std::string> keys;
    std::string url;
  };
  // The order of the keys decides, not the order in the document: the nsis entry wins although the
  // plain one is written first. With no msi entry, the second case falls back to the plain
  // installer.
  for (const auto& c : std::vector<Case>{{{"windows-x86_64-nsis", "windows-x86_64"}, "https://u/nsis.exe"},
                                         {{"windows-x86_64-msi", "windows-x86_64"}, "https://u/plain.exe"},
                                         {{"linux-x86_64"}, "https://u/linux.run"}}) {
    auto result = read_update_manifest(doc, "1.0.4", c.keys);
    // The result holds either an error text or an optional offer; an empty optional means there is
    // nothing newer, which is not an error.
    auto* offer = std::get_if<std::optional<UpdateOffer>>(&result);
    ASSERT_TRUE(offer && *offer) << c.url;
    EXPECT_EQ((*offer)->target.url, c.url);
  }
  auto result = read_update_manifest(doc, "1.0.4", {"linux-x86_64"});
  const auto record = update_record(*std::get<std::optional<UpdateOffer>>(result), "1.0.4");
  EXPECT_EQ(record.at("available"), true);
  EXPECT_EQ(record.at("version"), "1.2.3");
  EXPECT_EQ(record.at("currentVersion"), "1.0.4");
  EXPECT_EQ(record.at("date"), "2026-12-01T00:00:00Z");
  EXPECT_EQ(record.at("body"), "n");
  // rawJson carries the manifest's own fields, including ones the record has no key for.
  EXPECT_TRUE(record.at("rawJson").as_object().contains("platforms"));
}

TEST(UpdateManifest, ReadsEveryFormAndRefusesTheUnusable) {
  const std::vector<std::string> keys = {"linux-x86_64"};
  struct Case {
    std::string doc;
    std::string outcome;  // "offer", "none" or the start of the error
  };
  // The version is judged before the installer is looked up, so 1.0.3 with no platforms gives
  // "none" and not an error. 1.0.5-rc.1 is above 1.0.4 and is offered, while 1.0.4-rc.1 is below
  // it and is not.
  const std::vector<Case> cases = {
      {R"({"name":"2.0.0","url":"https://u/i","signature":"s"})", "offer"},  // "name" and a single target
      {R"({"version":"1.0.4","url":"https://u/i","signature":"s"})", "none"},
      {R"({"version":"1.0.3","platforms":{}})", "none"},
      {R"({"version":"1.0.5-rc.1","url":"https://u/i","signature":"s"})", "offer"},
      {R"({"version":"1.0.4-rc.1","url":"https://u/i","signature":"s"})", "none"},
      {R"({"version":"2.0.0","url":"http://u/i","signature":"s"})", "the update manifest names an installer that is not on https"},
      {R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://u/i","signature":"s"}}})",
       "the update manifest has no installer for linux-x86_64"},
      {R"({"version":"2.0.0","url":"https://u/i"})", "the update manifest has no installer"},
      {R"({"version":"two","url":"https://u/i","signature":"s"})", "the update manifest has no valid version"},
      {R"([1,2])", "the update manifest is not a JSON object"},
      {R"({"version":)", "the update manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = read_update_manifest(c.doc, "1.0.4", keys);
    if (auto* error = std::get_if<std::string>(&result)) {
      // Comparing just the start leaves room for detail after it. An error where "offer" or "none"
      // was expected fails here too, as no error text starts with those words.
      EXPECT_TRUE(error->starts_with(c.outcome)) << c.doc << " gave " << *error;
    } else {
      EXPECT_EQ(std::get<std::optional<UpdateOffer>>(result) ? "offer" : "none", c.outcome) << c.doc;
    }
  }
}

TEST(Minisign, AcceptsOnlyTheRightKeyAndUntouchedBytes) {
  const auto key = base64(read("test.pub"));
  const auto payload = read("payload.bin");
  const auto prehashed = base64(read("payload.bin.minisig"));
  const auto legacy = base64(read("payload.bin.legacy.minisig"));
  // Both signature forms, prehashed and legacy, must pass for the same key and payload.
  EXPECT_EQ(minisign_verify(key, prehashed, payload), std::nullopt);
  EXPECT_EQ(minisign_verify(key, legacy, payload), std::nullopt);
  EXPECT_EQ(minisign_verify_file(key, prehashed, kFixtures / "payload.bin"), std::nullopt);

  auto tampered = payload;
  // Flips the lowest bit of the fourth byte, so the length stays the same and only the content
  // differs.
  tampered[3] ^= 1;
  std::string altered_comment = read("payload.bin.minisig");
  // Swaps nine characters for nine, giving "evil test test payload". The signature over the
  // payload stays intact, so only the check on the trusted comment can refuse it. If the fixture
  // lacked the text, replace would throw.
  altered_comment.replace(altered_comment.find("ferryhold test payload"), 9, "evil test");
  struct Case {
    std::string name, key, signature, data, error;
  };
  const std::vector<Case> cases = {
      {"tampered bytes", key, prehashed, tampered, "the installer does not match its signature"},
      {"tampered legacy", key, legacy, tampered, "the installer does not match its signature"},
      {"another key", key, base64(read("payload.bin.other.minisig")), payload, "the signature was made with another key"},
      {"altered comment", key, base64(altered_comment), payload, "the signature's trusted comment was altered"},
      {"not a signature", key, base64("hello"), payload, "the signature is not a minisign signature"},
      {"not Base64", key, "%%%", payload, "the signature is not a minisign signature"},
      {"not a key", base64("untrusted comment: x\nAAAA\n"), prehashed, payload, "the update public key is not a minisign public key"},
  };
  // An empty optional never equals a string, so a bad signature that is accepted fails the test as
  // well.
  for (const auto& c : cases) EXPECT_EQ(minisign_verify(c.key, c.signature, c.data), c.error) << c.name;
  EXPECT_EQ(minisign_verify_file(key, prehashed, kFixtures / "missing.bin"), "the installer could not be read");
  // The optional last argument receives the trusted comment, the text that names version and file
  // in a signed release.
  std::string comment;
  EXPECT_EQ(minisign_verify_file(key, prehashed, kFixtures / "payload.bin", &comment), std::nullopt);
  EXPECT_EQ(comment, "ferryhold test payload");
}

// An older signed installer offered as a newer version (a rollback) is refused:
// the signed comment must name the offered version and file.
TEST(SignedRelease, TheSignatureMustNameTheOfferedVersionAndFileAboveTheRunningOne) {
  struct Case {
    const char* comment;
    const char* offered;
    const char* file;
    std::optional<std::string> error;
  };
  // Fields may be separated by spaces or tabs and come in either order, and unknown ones such as
  // timestamp are skipped. The version must match the offer in full, so 2.0.0x does not pass for
  // 2.0.0, and it must be above 1.0.4, so an equal version is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"version:2.0.0 file:ferryhold-2.0.0.run", "2.0.0", "ferryhold-2.0.0.run", std::nullopt},
           {"timestamp:1765000000\tfile:ferryhold-2.0.0.run\tversion:2.0.0", "2.0.0", "ferryhold-2.0.0.run", std::nullopt},
           {"version:1.0.0 file:ferryhold-1.0.0.run", "2.0.0", "ferryhold-1.0.0.run",
            "the installer's signature is for version 1.0.0"},
           {"version:2.0.0 file:ferryhold-2.0.0.run", "2.0.0", "renamed.run", "the installer's signature is for another file"},
           {"version:1.0.4 file:f.run", "1.0.4", "f.run", "the installer's version is not above the running one"},
           {"version:2.0.0-beta file:f.run", "2.0.0-beta", "f.run", std::nullopt},
           {"version:2.0.0", "2.0.0", "f.run", "the installer's signature does not name its version and file"},
           {"timestamp:1765000000\tfile:f.run\thashed", "2.0.0", "f.run",
            "the installer's signature does not name its version and file"},
           {"", "2.0.0", "f.run", "the installer's signature does not name its version and file"},
           {"version:2.0.0x file:f.run", "2.0.0", "f.run", "the installer's signature is for version 2.0.0x"},
       })
    EXPECT_EQ(check_signed_release(c.comment, c.offered, c.file, "1.0.4"), c.error) << c.comment;
}

}  // namespace
}  // namespace ferryhold
