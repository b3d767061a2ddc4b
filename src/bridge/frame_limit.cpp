/*
 * Walks a byte stream in pieces of any size and stops at the first frame header announcing more
 * than the limit. Its position is kept in members, so a response head, frame header or payload may
 * be split across calls.
 */
#include "bridge/frame_limit.h"

namespace ferryhold::bridge {

const boost::system::error_category& frame_limit_category() {
  static const struct : boost::system::error_category {
    const char* name() const noexcept override { return "frame_limit"; }
    std::string message(int) const override { return "incoming frame larger than 16 MiB"; }
  } category;
  return category;
}

bool FrameScanner::scan(const unsigned char* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    if (in_http_) {
      // The response head ends with an empty line; frames follow at once.
      http_tail_ = (http_tail_ << 8) | data[at++];
      if (http_tail_ == 0x0d0a0d0a) in_http_ = false;
      continue;
    }
    if (payload_left_ > 0) {
      // The minimum is taken in 64 bits, so a huge announced payload cannot be cut short by a
      // narrower size_t.
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
      payload_left_ -= skip;
      at += skip;
      continue;
    }
    header_[header_size_++] = data[at++];
    if (header_size_ < 2) continue;
    const unsigned length7 = header_[1] & 0x7f;
    // A second byte of 0x7e means a 16-bit length and no mask, so 4 bytes are needed; the largest
    // header, 2 + 8 + 4, just fills header_.
    const std::size_t needed = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    if (header_size_ < needed) continue;
    std::uint64_t length = length7;
    if (length7 == 126) length = (std::uint64_t(header_[2]) << 8) | header_[3];
    if (length7 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    }
    header_size_ = 0;
    if (length > limit_) return false;
    payload_left_ = length;
  }
  return true;
}

}  // namespace ferryhold::bridge
