/*
 * Answers page requests from Brotli-compressed assets held in memory. A request path is matched to
 * an asset by linear search, the asset is decompressed afresh for the call, and HTML then gets the
 * current policy inserted.
 */
#include "app/asset_store.h"

#include <brotli/decode.h>

#include <stdexcept>

#include "app/content_policy.h"

namespace ferryhold {

namespace {
constexpr std::string_view kDocument = "/index.html";

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
}  // namespace

AssetStore::AssetStore(std::span<const EmbeddedAsset> assets, std::string policy)
    : assets_(assets), policy_(std::move(policy)) {
  // resolve() dereferences this same lookup unchecked as its last resort, so construction must
  // fail without the document.
  if (!find(kDocument)) throw std::invalid_argument("the embedded page has no /index.html");
}

const EmbeddedAsset* AssetStore::find(std::string_view key) const {
  for (const auto& asset : assets_)
    if (asset.key == key) return &asset;
  return nullptr;
}

const EmbeddedAsset& AssetStore::resolve(std::string_view path) const {
  std::string key(path);
  // "share" becomes "/share" and is tried as "/share", "/share.html" and "/share/index.html".
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
    if (const auto* asset = find(candidate)) return *asset;
  return *find(kDocument);
}

ServedAsset AssetStore::serve(std::string_view path) const {
  const auto& asset = resolve(path);
  ServedAsset served{std::string(asset.key), content_type_for(asset.key), decompress(asset)};
  // Inserting into the decompressed copy leaves the asset untouched, so a policy from set_policy()
  // shows on the next call.
  if (served.content_type == "text/html") served.body = with_policy_meta(served.body, policy_);
  return served;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".woff2")) return "font/woff2";
  if (ends_with(key, ".woff")) return "font/woff";
  return "application/octet-stream";
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written, so a stream that
  // decodes short is rejected too.
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    throw std::runtime_error("embedded asset " + std::string(asset.key) + " is corrupt");
  return out;
}

}  // namespace ferryhold
