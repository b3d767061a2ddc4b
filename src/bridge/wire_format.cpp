/*
 * Builds the texts the bridge sends out and reads the arguments of one command back in. Ids for
 * log lines get escapes of their own, while event payloads are assembled straight as JSON arrays
 * that start with the connection's generation. In the other direction parse_send_binary_args feeds
 * the whole text to a streaming Boost.JSON parser, whose handler collects the id and the bytes as
 * they pass and marks what has the wrong type. The verdict is drawn only after parsing, from those
 * marks, so the order of the keys in the text does not matter.
 */
#include "bridge/wire_format.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <charconv>

#include "app/commands.h"

namespace ferryhold::bridge {

namespace json = boost::json;

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: without it every byte of a multi-byte character
        // would be negative, count as below 0x20 and be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no look. No terminator is written; the end pointer gives the length.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, ids[i]);
  }
  return out + "]";
}

std::string_view text_preview(std::string_view text) {
  constexpr std::size_t limit = 80;
  if (text.size() <= limit) return text;
  // text[80] exists here because the text is longer than 80 bytes. With a three-byte character at
  // 79 to 81, text[80] is a continuation byte, so the cut moves to 79 and the whole character is
  // left out.
  std::size_t cut = limit;
  // Step back over continuation bytes to the start of the character the cut splits.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string generation_json(std::uint64_t generation) {
  std::string out;
  append_number(out, generation);
  return out;
}

std::string generation_text_json(std::uint64_t generation, std::string_view text) {
  std::string out = "[";
  append_number(out, generation);
  out += ',';
  // The library does the quoting here, as the text can hold anything and the result must be valid
  // JSON.
  out += json::serialize(json::string_view(text.data(), text.size()));
  out += ']';
  return out;
}

// For generation 7 and the bytes 0, 42 and 255 the result is [7,[0,42,255]]. The digits are worked
// out by hand to avoid a conversion call per byte.
std::string generation_bytes_json(std::uint64_t generation, std::span<const std::uint8_t> bytes) {
  std::string out;
  // A byte takes at most three digits and a comma. The other 32 cover the generation's 20 digits
  // and the five brackets and commas around it, so the string does not grow while it is filled.
  out.reserve(bytes.size() * 4 + 32);
  out += '[';
  append_number(out, generation);
  out += ",[";
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    const unsigned value = bytes[i];
    if (value >= 100) {
      digits[0] = static_cast<char>('0' + value / 100);
      digits[1] = static_cast<char>('0' + value / 10 % 10);
      digits[2] = static_cast<char>('0' + value % 10);
      out.append(digits, 3);
    } else if (value >= 10) {
      digits[0] = static_cast<char>('0' + value / 10);
      digits[1] = static_cast<char>('0' + value % 10);
      out.append(digits, 2);
    } else {
      out += static_cast<char>('0' + value);
    }
  }
  out += "]]";
  return out;
}

namespace {

// SAX handler for the arguments of ws_send_binary.
struct SendBinaryHandler {
  // basic_parser takes its size limits from the handler; the largest size_t leaves them
  // effectively open, so a long data array is not refused for its length.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Slot { None, Id, Data };

  std::string key;
  std::string text;
  int depth = 0;        // 1 inside the arguments object
  // Set by on_key and cleared once the value has been seen, so a value under another key finds
  // None and is ignored.
  Slot slot = Slot::None;  // the value under way at depth 1
  bool in_data = false;  // inside the "data" array (depth 2)
  bool top_is_object = false;
  std::optional<std::string> id;
  bool id_null = false;
  bool have_data = false;
  bool data_null = false;
  bool data_bad = false;
  bool id_bad = false;
  std::vector<std::uint8_t> data;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // Called for each value, but acts only at depth 1. Callers that open an object or array must
  // call it before they raise depth, or the value would seem to be nested.
  void value_at_top(bool is_string, bool is_null) {
    if (depth != 1) return;
    if (slot == Slot::Id) {
      if (is_null) id_null = true;
      else if (!is_string) id_bad = true;
    } else if (slot == Slot::Data) {
      if (is_null) data_null = true;
      else data_bad = true;
    }
    slot = Slot::None;
  }

  bool on_object_begin(json::error_code&) {
    if (depth == 0) top_is_object = true;
    if (depth == 1) value_at_top(false, false);
    if (in_data) data_bad = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  // An array under "data" starts afresh, so with a repeated key a later array replaces the bytes
  // and marks of an earlier value. An array inside the data array only marks it bad; its numbers
  // sit at depth 3 and are not collected.
  bool on_array_begin(json::error_code&) {
    if (depth == 1 && slot == Slot::Data) {
      in_data = true;
      have_data = true;
      data_bad = false;
      data_null = false;
      data.clear();
      slot = Slot::None;
    } else {
      if (depth == 1) value_at_top(false, false);
      if (in_data) data_bad = true;
    }
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    // Depth is already lowered, so 1 means the data array itself has closed and not one nested in
    // it.
    if (depth == 1) in_data = false;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  // The parser may hand over a long key in pieces, with the last one coming here, so the
  // comparison needs the joined text. The key is then cleared for the next one.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    if (depth == 1) slot = key == "id" ? Slot::Id : key == "data" ? Slot::Data : Slot::None;
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1 && slot == Slot::Id) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1 && slot == Slot::Id) {
      text.append(s.data(), s.size());
      id = std::move(text);
      id_null = false;
      id_bad = false;
      // A moved-from string has no promised content, so it is emptied before a repeated "id" could
      // append to it.
      text.clear();
    }
    if (in_data && depth == 2) data_bad = true;
    value_at_top(true, false);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (in_data && depth == 2) {
      if (i < 0 || i > 255) data_bad = true;
      else data.push_back(static_cast<std::uint8_t>(i));
    }
    value_at_top(false, false);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    if (in_data && depth == 2) {
      if (u > 255) data_bad = true;
      else data.push_back(static_cast<std::uint8_t>(u));
    }
    value_at_top(false, false);
    return true;
  }
  // A number written with a fraction or an exponent comes here, so 12.0 is refused as a byte
  // although its value would fit.
  bool on_double(double, json::string_view, json::error_code&) {
    if (in_data && depth == 2) data_bad = true;
    value_at_top(false, false);
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    if (in_data && depth == 2) data_bad = true;
    value_at_top(false, false);
    return true;
  }
  bool on_null(json::error_code&) {
    if (in_data && depth == 2) data_bad = true;
    value_at_top(false, true);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::variant<SendBinaryArgs, std::string> parse_send_binary_args(std::string_view text, std::string_view command) {
  json::basic_parser<SendBinaryHandler> parser(json::parse_options{});
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return invalid_args(command, "not JSON (" + ec.message() + ")");
  auto& h = parser.handler();
  if (!h.top_is_object) return invalid_args(command, "expected a JSON object of named arguments");
  // A null counts as a missing key and any other wrong value as a wrong type: {"id":null} reports
  // "id" missing, {"id":5} reports its type.
  if (!h.id || h.id_null) {
    if (h.id_bad) return wrong_type(command, "id", ArgType::String);
    return missing_key(command, "id");
  }
  if (h.id_bad) return wrong_type(command, "id", ArgType::String);
  // A scalar or object under "data" sets data_bad without have_data, so it falls through to the
  // type error; only an absent or null "data" is missing.
  if (h.data_null || (!h.have_data && !h.data_bad)) return missing_key(command, "data");
  if (h.data_bad) return wrong_type(command, "data", ArgType::Bytes);
  return SendBinaryArgs{std::move(*h.id), std::move(h.data)};
}

}  // namespace ferryhold::bridge
