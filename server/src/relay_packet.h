#pragma once
// Relay packets: byte 0 the code, bytes 1-8 the recipient id, 9-16 the sender
// id (ASCII, zero-filled), the payload from byte 17 to the end.

#include <cstdint>
#include <string>
#include <string_view>

namespace ferryhold::server {

inline constexpr std::size_t kRelayHeader = 17;
inline constexpr std::int8_t kRelayData = 4;
inline constexpr std::int8_t kPeerRelayData = 14;
inline constexpr std::int8_t kPacketBudget = 99;

// An id field without its zero fill.
inline std::string_view relay_id(std::string_view packet, std::size_t offset) {
  auto field = packet.substr(offset, 8);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return field;
}

// A PACKET_BUDGET packet for a relay session: the budget as a big-endian
// signed 32-bit integer at byte 17.
inline std::string budget_packet(std::string_view recipient, std::int32_t budget) {
  std::string packet(kRelayHeader + 4, '\0');
  packet[0] = static_cast<char>(kPacketBudget);
  packet.replace(1, std::min<std::size_t>(recipient.size(), 8), recipient.substr(0, 8));
  const auto value = static_cast<std::uint32_t>(budget);
  for (int i = 0; i < 4; ++i) packet[kRelayHeader + i] = static_cast<char>(value >> (24 - 8 * i));
  return packet;
}

}  // namespace ferryhold::server
