#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/embedded_asset.h"

namespace ferryhold {

struct ServedAsset {
  std::string key;           // the asset that answered
  std::string content_type;  // from the key's extension
  std::string body;          // decompressed; HTML carries the policy
};

// Serves the page's compiled-in files from memory.
class AssetStore {
 public:
  AssetStore(std::span<const EmbeddedAsset> assets, std::string policy);

  // Looks the path up as given, then with ".html" appended, then with
  // "/index.html" appended, and otherwise answers with the page document.
  ServedAsset serve(std::string_view path) const;

  const EmbeddedAsset* find(std::string_view key) const;
  const std::string& policy() const { return policy_; }
  // For documents served from now on (the server setting changed).
  void set_policy(std::string policy) { policy_ = std::move(policy); }

 private:
  const EmbeddedAsset& resolve(std::string_view path) const;

  std::span<const EmbeddedAsset> assets_;
  std::string policy_;
};

std::string content_type_for(std::string_view key);

// Decompresses one asset; throws std::runtime_error on corrupt data.
std::string decompress(const EmbeddedAsset& asset);

}  // namespace ferryhold
