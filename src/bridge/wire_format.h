#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferryhold::bridge {

// The registered ids as the log lines and "Available: " show them:
// ["a", "b"], each quoted with the usual escapes; [] when there are none.
std::string id_list(const std::vector<std::string>& ids);

// The first 80 bytes of a text, ending before a character the cut would split.
std::string_view text_preview(std::string_view text);

// Event payloads, written straight to JSON text.
std::string generation_json(std::uint64_t generation);
std::string generation_text_json(std::uint64_t generation, std::string_view text);
std::string generation_bytes_json(std::uint64_t generation, std::span<const std::uint8_t> bytes);

struct SendBinaryArgs {
  std::string id;
  std::vector<std::uint8_t> data;
};

// Reads {"id": string, "data": [0..255, ...]} without building a JSON node per
// byte. Other keys are ignored. Returns the command layer's rejection text on error.
std::variant<SendBinaryArgs, std::string> parse_send_binary_args(std::string_view json, std::string_view command);

}  // namespace ferryhold::bridge
