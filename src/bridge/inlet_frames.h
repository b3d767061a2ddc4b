#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferryhold {

class ChosenFiles;

// Messages the page sends the host on the inlet to have it read the user's files
// and seal them itself, instead of sending bytes it read and sealed. They begin
// with a byte that no relay packet does and never go on to the server.
//
//   key:  0xFD, key id (u32), 32 bytes of AES-256 key (none: forget the key)
//   seal: 0xFE, the 16 bytes of ids of a relay packet's header, key id (u32),
//         request (u32), flags (u8: 1 = answer once sealed), then its plaintext
//         as parts, each 0 + length (u32) + bytes, or 1 + file handle (u32) +
//         offset (u64) + length (u32)
//   read: 0xFC, request (u32), then per file handle (u32), offset (u64), length (u32)
//
// Numbers are big-endian. A seal becomes the relay packet the page would have sent:
// code 4, the ids, then a fresh 12-byte IV and the AES-GCM ciphertext with its tag.
// Its answer is the text {"sealed":N}, or {"failed":N} when it could not be sealed
// (always given). A read is answered 0xFC, request (u32), count (u32), a status
// byte per file (1 = read), then the bytes of those read, in order.
namespace inlet {

constexpr std::uint8_t kRead = 0xFC;
constexpr std::uint8_t kKey = 0xFD;
constexpr std::uint8_t kSeal = 0xFE;

// The most a seal or a read may gather, as the inlet's largest message.
constexpr std::size_t kMaxGathered = 16 * 1024 * 1024;

bool is_host_message(std::span<const std::uint8_t> message);

// One inlet connection's keys, by the page's ids.
using Keys = std::map<std::uint32_t, std::array<std::uint8_t, 32>>;

struct Outcome {
  std::optional<std::vector<std::uint8_t>> packet;  // for the server, in turn
  std::optional<std::string> text;                  // answers for the page
  std::optional<std::vector<std::uint8_t>> binary;
};

Outcome handle(std::span<const std::uint8_t> message, Keys& keys, ChosenFiles& files);

}  // namespace inlet
}  // namespace ferryhold
