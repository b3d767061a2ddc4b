/*
 * Packs a few tiny pages, scripts and styles with Brotli and checks what AssetStore serves from
 * them. The fixture's add() compresses each body and records it in three parallel containers, and
 * each fixture test builds its own store from assets_ once SetUp() has filled them. The fixture
 * tests cover path fallback, the policy tag put into HTML, and damaged data. Two tests without the
 * fixture cover an empty asset list and the choice of content type.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "app/asset_store.h"

namespace ferryhold {
namespace {

// A small page compressed the way the build does it.
class AssetStoreTest : public ::testing::Test {
 protected:
  void add(std::string key, const std::string& body) {
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    // In and out: the encoder reads the buffer's capacity from size and leaves the packed length
    // there, which the resize below relies on.
    size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                      reinterpret_cast<const uint8_t*>(body.data()), &size, packed.data()));
    packed.resize(size);
    keys_.push_back(std::move(key));
    blobs_.push_back(std::move(packed));
    // Appending to a deque leaves references to its existing elements valid, so whatever an entry
    // refers to in keys_ or blobs_ survives later add() calls; vectors could move them.
    assets_.push_back({keys_.back(), blobs_.back(), body.size()});
  }

  void SetUp() override {
    add("/index.html", "<html><head></head><body>home</body></html>");
    add("/assets/index-abc123.js", "console.log('app')");
    add("/assets/index-def456.css", "body{color:red}");
    add("/about.html", "<html><head></head>about</html>");
    add("/docs/index.html", "<html><head></head>docs</html>");
  }

  std::deque<std::string> keys_;
  std::deque<std::vector<unsigned char>> blobs_;
  std::vector<EmbeddedAsset> assets_;
};

TEST_F(AssetStoreTest, LooksUpThenFallsBackToHtmlThenIndexThenTheDocument) {
  const AssetStore store(assets_, "default-src 'self'");
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // "/about" is found by adding ".html", "/docs" by adding "/index.html". "/missing.js" ends at
  // the document, and its type follows the key served, not the path asked for.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/index-abc123.js", "/assets/index-abc123.js", "text/javascript"},
      {"/assets/index-def456.css", "/assets/index-def456.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto served = store.serve(c.path);
    EXPECT_EQ(served.key, c.key) << c.path;
    EXPECT_EQ(served.content_type, c.type) << c.path;
  }
}

TEST_F(AssetStoreTest, ServesDecompressedBytesWithThePolicyOnHtmlOnly) {
  const AssetStore store(assets_, "default-src 'self'");
  EXPECT_EQ(store.serve("/assets/index-abc123.js").body, "console.log('app')");
  EXPECT_EQ(store.serve("/about").body,
            "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
            "</head>about</html>");
  EXPECT_NE(store.serve("/nowhere").body.find("Content-Security-Policy"), std::string::npos);
}

TEST_F(AssetStoreTest, CorruptDataIsAnErrorNotGarbage) {
  blobs_[1][0] ^= 0xff;
  blobs_[1].resize(blobs_[1].size() / 2);
  // The entry is assigned again because the blob has just changed its length.
  assets_[1].compressed = blobs_[1];
  const AssetStore store(assets_, "");
  EXPECT_THROW(store.serve("/assets/index-abc123.js"), std::runtime_error);
}

TEST(AssetStore, APageWithoutTheDocumentIsRefused) {
  EXPECT_THROW(AssetStore({}, ""), std::invalid_argument);
}

TEST(AssetStore, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/a.html"), "text/html");
  EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
  // The last extension decides, so ".js" in the middle of a name has no effect.
  EXPECT_EQ(content_type_for("/a.js.map.html"), "text/html");
}

}  // namespace
}  // namespace ferryhold
