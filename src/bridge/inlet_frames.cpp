/*
 * Carries out the binary messages in which the page asks the host for work on its behalf: storing
 * or dropping an AES-256 key, sealing a packet, or reading ranges of chosen files. handle() takes
 * the leading kind byte and lets one Reader carry the rest through the matching branch. Nothing is
 * sent from here; packet, text and binary reply go back in an Outcome, which stays empty when
 * there is nothing to answer. A key has to be stored before a seal names it, or the seal is
 * answered as failed.
 */
#include "bridge/inlet_frames.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "bridge/chosen_files.h"

namespace ferryhold::inlet {

namespace {

constexpr std::size_t kIds = 16;
// The length AES-GCM assumes by default; encrypt() sets no other, so the two must agree.
constexpr std::size_t kIv = 12;
constexpr std::size_t kTag = 16;
constexpr std::uint8_t kRelayData = 4;

// Reads big-endian numbers off the front of a message.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  // Too few bytes left gives nothing and consumes nothing. As a 32-bit number, 00 00 01 02 reads
  // as 258.
  template <typename T>
  std::optional<T> number() {
    if (rest_.size() < sizeof(T)) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | rest_[i]);
    rest_ = rest_.subspan(sizeof(T));
    return value;
  }
  // The span points into the message itself, so it is valid only as long as the message is.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto taken = rest_.first(n);
    rest_ = rest_.subspan(n);
    return taken;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// `what` goes into the JSON unescaped, so pass plain words only: "sealed" with 7 gives
// {"sealed":7}.
std::string answer(const char* what, std::uint32_t request) {
  return std::string("{\"") + what + "\":" + std::to_string(request) + "}";
}

struct Part {
  std::span<const std::uint8_t> literal;
  std::uint32_t handle = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool from_file = false;
};

// In place: `data` becomes its ciphertext, `tag` its tag.
bool encrypt(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, std::span<std::uint8_t> data,
             std::uint8_t* tag) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1) return false;
  // EVP takes int lengths: feed a large plaintext in steps.
  constexpr std::size_t kStep = 1 << 30;
  int out = 0;
  for (std::size_t at = 0; at < data.size(); at += kStep) {
    const auto n = static_cast<int>(std::min(kStep, data.size() - at));
    if (EVP_EncryptUpdate(ctx.get(), data.data() + at, &out, data.data() + at, n) != 1) return false;
  }
  // The tag exists only after the final step. GCM adds no padding, so that step writes nothing at
  // the end of `data`, where seal() has the tag placed.
  return EVP_EncryptFinal_ex(ctx.get(), data.data() + data.size(), &out) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
}

Outcome seal(Reader& in, Keys& keys, ChosenFiles& files) {
  const auto ids = in.bytes(kIds);
  const auto key_id = in.number<std::uint32_t>();
  const auto request = in.number<std::uint32_t>();
  const auto flags = in.number<std::uint8_t>();
  // Without a request number there is nothing to address a failure to; from here on every failure
  // is answered.
  if (!request) return {};
  Outcome failed{.text = answer("failed", *request)};
  if (!ids || !flags) return failed;
  // key_id is set here: it is as long as the request number, and a failed read consumes nothing,
  // so the request could not have been read without it.
  const auto key = keys.find(*key_id);
  if (key == keys.end()) return failed;
  std::vector<Part> parts;
  std::size_t plain = 0;
  while (!in.empty()) {
    const auto kind = in.number<std::uint8_t>();
    Part part;
    if (kind == 0) {
      const auto length = in.number<std::uint32_t>();
      const auto bytes = length ? in.bytes(*length) : std::nullopt;
      if (!bytes) return failed;
      part.literal = *bytes;
      plain += bytes->size();
    } else if (kind == 1) {
      const auto handle = in.number<std::uint32_t>();
      const auto offset = in.number<std::uint64_t>();
      const auto length = in.number<std::uint32_t>();
      if (!length) return failed;
      part = {.handle = *handle, .offset = *offset, .length = *length, .from_file = true};
      plain += *length;
    } else {
      return failed;
    }
    // Checked per part, before the packet is allocated or a file is read.
    if (plain > kMaxGathered) return failed;
    parts.push_back(part);
  }

  // Layout: kind byte, ids at 1, IV at 17, ciphertext at 29, then the tag. 100 plain bytes make a
  // packet of 145, with the tag at 129.
  std::vector<std::uint8_t> packet(1 + kIds + kIv + plain + kTag);
  packet[0] = kRelayData;
  std::copy(ids->begin(), ids->end(), packet.begin() + 1);
  auto* iv = packet.data() + 1 + kIds;
  // GCM breaks down when an IV repeats under one key, so each packet draws a new one.
  if (RAND_bytes(iv, kIv) != 1) return failed;
  std::span<std::uint8_t> body(iv + kIv, plain);
  std::size_t at = 0;
  for (const auto& part : parts) {
    if (part.from_file) {
      // One unreadable range fails the whole packet, unlike in read().
      if (!files.read(part.handle, part.offset, body.subspan(at, part.length))) return failed;
      at += part.length;
    } else {
      std::copy(part.literal.begin(), part.literal.end(), body.begin() + static_cast<std::ptrdiff_t>(at));
      at += part.literal.size();
    }
  }
  if (!encrypt(key->second, iv, body, body.data() + plain)) return failed;
  Outcome sealed{.packet = std::move(packet)};
  // Success is reported only when the lowest flag bit asks for it; failure regardless.
  if (*flags & 1) sealed.text = answer("sealed", *request);
  return sealed;
}

Outcome read(Reader& in, ChosenFiles& files) {
  const auto request = in.number<std::uint32_t>();
  if (!request) return {};
  std::vector<std::uint8_t> statuses;
  std::vector<std::uint8_t> bytes;
  std::size_t wanted = 0;
  while (!in.empty()) {
    const auto handle = in.number<std::uint32_t>();
    const auto offset = in.number<std::uint64_t>();
    const auto length = in.number<std::uint32_t>();
    if (!length) return {};  // cut short: not the page's message
    wanted += *length;
    if (wanted > kMaxGathered) return {};
    const auto start = bytes.size();
    bytes.resize(start + *length);
    const bool ok = files.read(*handle, *offset, std::span(bytes).subspan(start));
    // Drops whatever a failed read left behind, so only complete ranges remain.
    if (!ok) bytes.resize(start);
    statuses.push_back(ok ? 1 : 0);
  }
  // The reply is kind, request, count, one status per range, then the bytes of the successful
  // ranges back to back. Ranges of 10, 20 and 30 bytes with the second failing give statuses 1, 0,
  // 1 and 40 bytes, 52 in all.
  std::vector<std::uint8_t> reply;
  reply.reserve(9 + statuses.size() + bytes.size());
  reply.push_back(kRead);
  put_u32(reply, *request);
  put_u32(reply, static_cast<std::uint32_t>(statuses.size()));
  reply.insert(reply.end(), statuses.begin(), statuses.end());
  reply.insert(reply.end(), bytes.begin(), bytes.end());
  return {.binary = std::move(reply)};
}

}  // namespace

// Looks at the first byte only; handle() deals with malformed contents.
bool is_host_message(std::span<const std::uint8_t> message) {
  return !message.empty() && (message[0] == kRead || message[0] == kKey || message[0] == kSeal);
}

Outcome handle(std::span<const std::uint8_t> message, Keys& keys, ChosenFiles& files) {
  Reader in(message);
  const auto kind = in.number<std::uint8_t>();
  if (kind == kSeal) return seal(in, keys, files);
  if (kind == kRead) return read(in, files);
  if (kind == kKey) {
    const auto id = in.number<std::uint32_t>();
    if (!id) return {};
    // An id with nothing after it means forget the key.
    if (in.empty()) {
      if (const auto known = keys.find(*id); known != keys.end()) {
        // Wiped before the erase, since freeing memory does not clear it.
        OPENSSL_cleanse(known->second.data(), known->second.size());
        keys.erase(known);
      }
      return {};
    }
    const auto bytes = in.bytes(32);
    // Exactly 32 bytes or the message is ignored; a known id gets its key replaced.
    if (!bytes || !in.empty()) return {};
    std::copy(bytes->begin(), bytes->end(), keys[*id].begin());
  }
  return {};
}

}  // namespace ferryhold::inlet
