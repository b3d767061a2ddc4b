/*
 * Verifies a minisign signature in two steps: first over the installer's bytes or their hash, then
 * over the signature joined with its trusted comment. Both public functions end in verify, which
 * decodes the key and signature texts, compares their key ids and only then asks a callback for
 * the signed message. The callback is the only difference between the two entry points: one works
 * on memory, the other reads a file. The result is inverted from the usual habit: nullopt means
 * success and a string says why verification failed. The caller's comment is written only after
 * both signatures hold.
 */
#include "app/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <fstream>
#include <vector>

namespace ferryhold {
namespace {

constexpr std::size_t kKeyIdSize = 8;

// Base64 never decodes to more bytes than it has characters, so a buffer as long as the text is
// enough and is cut to the real length afterwards. Empty text gives an empty string, not nullopt;
// the callers' line counts and size checks turn that away.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Spaces and line breaks are skipped, so wrapped text decodes too. With a null end pointer
  // libsodium also fails when characters are left over after the Base64, instead of accepting a
  // valid beginning.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The views point into the text passed in, so the decoded file must stay alive while they are
// used. Blank lines keep their place, which matters because callers pick lines by index, but a
// final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed;
  std::array<unsigned char, kKeyIdSize> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// Two layers of Base64 are undone: the outer one gives the key file, whose second line is Base64
// again. That line must hold exactly 42 bytes: 2 for the algorithm "Ed", 8 for the key id and 32
// for the key. The first line is a comment and is not examined.
std::optional<PublicKey> read_public_key(std::string_view base64) {
  const auto file = decode_base64(base64);
  if (!file) return std::nullopt;
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return std::nullopt;
  const auto bytes = decode_base64(lines[1]);
  // The size is checked before the copies below, which read at fixed offsets.
  if (!bytes || bytes->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || bytes->compare(0, 2, "Ed") != 0)
    return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

// Lines are used by position: 1 holds the signature, 2 the trusted comment and 3 the global
// signature. The signature line decodes to 74 bytes (2 algorithm, 8 key id, 64 signature), the
// global one to 64 with no header.
std::optional<Signature> read_signature(std::string_view base64) {
  const auto file = decode_base64(base64);
  if (!file) return std::nullopt;
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return std::nullopt;
  const auto bytes = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!bytes || bytes->size() != 2 + kKeyIdSize + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature sig;
  // The case of the second letter decides what was signed, so this comparison must stay exact:
  // "ED" covers the hash, "Ed" the bytes themselves.
  if (bytes->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (bytes->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return std::nullopt;
  std::memcpy(sig.key_id.data(), bytes->data() + 2, kKeyIdSize);
  std::memcpy(sig.signature.data(), bytes->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
  // Copied without its prefix, because the global signature covers only the text after "trusted
  // comment: ". The copy also outlives the decoded file that the line points into.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

// Checks everything but the signed message itself; `message` is the file's
// BLAKE2b-512 hash for the prehashed form, else the file's bytes.
std::optional<std::string> verify(std::string_view public_key_base64, std::string_view signature_base64,
                                  const std::function<std::optional<std::string>(bool prehashed)>& message,
                                  std::string* trusted_comment) {
  // Must come before the other libsodium calls. It returns 1 when the library is already
  // initialised, so only a negative result is a failure and repeated calls are fine.
  if (sodium_init() < 0) return "the signature library could not start";
  const auto key = read_public_key(public_key_base64);
  if (!key) return "the update public key is not a minisign public key";
  const auto sig = read_signature(signature_base64);
  if (!sig) return "the signature is not a minisign signature";
  // The id only tells keys apart and gives a clearer message; the proof is in the signature checks
  // below. Stopping here also avoids reading a large installer for the wrong key.
  if (sig->key_id != key->id) return "the signature was made with another key";
  const auto signed_bytes = message(sig->prehashed);
  if (!signed_bytes) return "the installer could not be read";
  if (crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(signed_bytes->data()),
                                  signed_bytes->size(), key->key.data()) != 0)
    return "the installer does not match its signature";
  // The trusted comment is signed together with the signature.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  // The signed bytes are the 64 raw signature bytes followed directly by the comment, with no
  // separator or newline. Any other byte here makes valid signatures fail.
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->key.data()) != 0)
    return "the signature's trusted comment was altered";
  if (trusted_comment) *trusted_comment = sig->trusted_comment;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> minisign_verify(std::string_view public_key_base64, std::string_view signature_base64,
                                           std::string_view data, std::string* trusted_comment) {
  return verify(public_key_base64, signature_base64, [&](bool prehashed) -> std::optional<std::string> {
    if (!prehashed) return std::string(data);
    // The maximum size, 64 bytes, is the BLAKE2b-512 length that the prehashed form signs; a
    // shorter output would be a different hash, not a prefix of this one.
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return hash;
  }, trusted_comment);
}

std::optional<std::string> minisign_verify_file(std::string_view public_key_base64, std::string_view signature_base64,
                                                const std::filesystem::path& file, std::string* trusted_comment) {
  return verify(public_key_base64, signature_base64, [&](bool prehashed) -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    if (!prehashed) return std::string(std::istreambuf_iterator<char>(in), {});
    // Hashed in pieces: an installer need not fit in memory.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> piece(1 << 16);
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // the hash is updated with gcount() before the loop tests the stream again. An empty file adds
    // zero bytes and still gets a valid hash.
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
    // Reaching the end of the file also stops the loop; bad() picks out a real read error, so that
    // a partial hash is not reported as a mismatch.
    if (in.bad()) return std::nullopt;
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
    return hash;
  }, trusted_comment);
}

}  // namespace ferryhold
