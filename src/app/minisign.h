#pragma once

// Checks a file against a minisign signature (Ed25519, the prehashed "ED" form
// minisign writes by default, and the legacy "Ed" form).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferryhold {

// Both texts as published: the Base64 of the whole public-key file and of the
// whole signature file. Nothing when the file carries a valid signature by that
// key; otherwise why not. On success `trusted_comment`, when given, receives the
// signed comment (what it says is the caller's to check).
std::optional<std::string> minisign_verify_file(std::string_view public_key_base64, std::string_view signature_base64,
                                                const std::filesystem::path& file, std::string* trusted_comment = nullptr);

// The same over bytes in memory.
std::optional<std::string> minisign_verify(std::string_view public_key_base64, std::string_view signature_base64,
                                           std::string_view data, std::string* trusted_comment = nullptr);

}  // namespace ferryhold
