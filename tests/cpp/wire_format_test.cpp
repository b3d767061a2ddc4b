/*
 * Fixes the exact text the bridge writes and the input it accepts: id lists, previews, event
 * payloads, command arguments, event names and WebSocket frame headers. Outputs are compared byte
 * for byte, and refusals by their error text. The frame scanner is fed one stream in pieces of
 * several sizes, because it must keep its place between calls.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/event_sink.h"
#include "bridge/frame_limit.h"
#include "bridge/wire_format.h"

namespace ferryhold::bridge {
namespace {

TEST(IdList, QuotesEachIdWithTheUsualEscapes) {
  EXPECT_EQ(id_list({}), "[]");
  EXPECT_EQ(id_list({"main"}), "[\"main\"]");
  EXPECT_EQ(id_list({"a", "b\"c", "d\\e", "f\ng\th\x01"}),
            "[\"a\", \"b\\\"c\", \"d\\\\e\", \"f\\ng\\th\\u{1}\"]");
}

TEST(TextPreview, CutsAtEightyBytesWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t expected_size;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // A cut inside a character moves back to its start: 78 letters and the euro sign make 81 bytes,
  // byte 80 falls inside the sign, and 78 remain. With 77 letters the sign ends exactly at 80 and
  // is kept.
  const Case cases[] = {
      {"", 0},
      {std::string(80, 'a'), 80},
      {std::string(81, 'a'), 80},
      {std::string(79, 'a') + "\xC3\xA9", 79},       // the cut would split the last character
      {std::string(78, 'a') + "\xC3\xA9" + "b", 80},  // the cut falls right after it
      {std::string(78, 'a') + euro, 78},
      {std::string(77, 'a') + euro + "z", 80},
      {euro + std::string(100, 'b'), 80},
  };
  for (const auto& c : cases) {
    const auto preview = text_preview(c.text);
    EXPECT_EQ(preview.size(), c.expected_size) << c.text.size();
    // The size alone would not show a changed byte; the preview must be an exact prefix of the
    // text.
    EXPECT_EQ(c.text.substr(0, preview.size()), preview);
  }
}

TEST(EventPayloads, AreWrittenAsTheirJsonForms) {
  EXPECT_EQ(generation_json(0), "0");
  // The largest 64-bit value must keep every digit, which a detour through a double would lose.
  EXPECT_EQ(generation_json(18446744073709551615ull), "18446744073709551615");
  // Quotes, backslashes and control characters are escaped, while UTF-8 bytes pass through as they
  // are.
  EXPECT_EQ(generation_text_json(3, "a\"b\\c\n\x01\xC3\xA9"), "[3,\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"]");
  // The values sit where the number of digits changes: 9 to 10 and 99 to 100, plus both ends of
  // the range.
  const std::vector<std::uint8_t> bytes{0, 9, 10, 99, 100, 255};
  EXPECT_EQ(generation_bytes_json(7, bytes), "[7,[0,9,10,99,100,255]]");
  EXPECT_EQ(generation_bytes_json(7, {}), "[7,[]]");

  // Every byte value survives a round trip through a JSON parser.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const auto parsed = boost::json::parse(generation_bytes_json(1, all)).as_array();
  ASSERT_EQ(parsed.at(1).as_array().size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(parsed.at(1).as_array().at(i).as_int64(), i);
}

TEST(SendBinaryArgs, ReadsIdAndBytesAndRejectsEverythingElse) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const char* not_bytes = "invalid args for command ws_send_binary: key data must be an array of integers 0 to 255";
  // Key order is free and extra keys are ignored, even nested ones. A null data counts as missing,
  // while a wrong type gets its own message.
  const Case cases[] = {
      {R"({"id":"main","data":[0,1,255]})", nullptr},
      {R"({"data":[],"id":"main","extra":{"nested":[1,{"x":"y"}]}})", nullptr},
      {R"({"id":"main","data":[1,256]})", not_bytes},
      {R"({"id":"main","data":[-1]})", not_bytes},
      {R"({"id":"main","data":[1.5]})", not_bytes},
      {R"({"id":"main","data":["1"]})", not_bytes},
      {R"({"id":"main","data":[[1]]})", not_bytes},
      {R"({"id":"main","data":[null]})", not_bytes},
      {R"({"id":"main","data":"AAEC"})", not_bytes},
      {R"({"id":"main","data":{"0":1}})", not_bytes},
      {R"({"id":"main"})", "invalid args for command ws_send_binary: missing required key data"},
      {R"({"id":"main","data":null})", "invalid args for command ws_send_binary: missing required key data"},
      {R"({"data":[1]})", "invalid args for command ws_send_binary: missing required key id"},
      {R"({"id":5,"data":[1]})", "invalid args for command ws_send_binary: key id must be a string"},
      {R"({"id":["main"],"data":[1]})", "invalid args for command ws_send_binary: key id must be a string"},
      {R"([1,2])", "invalid args for command ws_send_binary: expected a JSON object of named arguments"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_send_binary_args(c.json, "ws_send_binary");
    if (!c.error) {
      // The message reads the error text only when the assertion fails, which is when the variant
      // holds it.
      ASSERT_TRUE(std::holds_alternative<SendBinaryArgs>(parsed)) << c.json << ": " << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<SendBinaryArgs>(parsed).id, "main");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.json;
      EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.json;
    }
  }
  const auto ok = std::get<SendBinaryArgs>(parse_send_binary_args(R"({"id":"m","data":[0,1,255]})", "x"));
  EXPECT_EQ(ok.data, (std::vector<std::uint8_t>{0, 1, 255}));
  const auto broken = parse_send_binary_args(R"({"id":"m","data":[0,1)", "ws_send_binary");
  // Searching from position 0 tests for a prefix, so the parser's own detail may follow.
  EXPECT_EQ(std::get<std::string>(broken).rfind("invalid args for command ws_send_binary: not JSON", 0), 0u);
}

TEST(EventNames, OnlyLettersDigitsAndDashSlashColonUnderscore) {
  for (const char* ok : {"ws-open-main", "a/b:c_d", "ws-close-ABC123"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  // The space, the dot, "#" and non-ASCII letters are refused, as is an empty name.
  for (const char* bad : {"", "ws-open-my id", "ws-open-x.y", "ws-open-\xC3\xA9", "ws-open-a#b"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(FrameScanner, FollowsTheResponseHeadThenFrameHeadersAcrossReads) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  std::string stream = head;
  stream += std::string("\x81\x05hello", 7);                               // small text frame
  // The explicit lengths are needed because the headers contain zero bytes, which would end a
  // plain C string. Here 0x7e announces a two-byte length, and 01 00 is 256.
  stream += std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x');    // 16-bit length
  // Only the header is added, without its payload, so a refusal must come from the announced
  // length of 16777217, one above the limit.
  stream += std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10);  // 64-bit length: 16 MiB + 1
  // One byte at a time splits every header, while 4096 takes the whole stream in one call.
  for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
    FrameScanner scanner(16 * 1024 * 1024);
    bool ok = true;
    std::size_t at = 0;
    for (; at < stream.size() && ok; at += chunk) {
      const auto size = std::min(chunk, stream.size() - at);
      ok = scanner.scan(reinterpret_cast<const unsigned char*>(stream.data() + at), size);
    }
    EXPECT_FALSE(ok) << chunk;
    // The loop adds chunk even after a refusal, so a refusal in the last piece leaves at no lower
    // than the stream's size; an earlier one would leave it below.
    EXPECT_GE(at, stream.size()) << "refused only at the oversized header, chunk " << chunk;
  }
  // The same bytes pass under a higher limit, which shows that the size and not the form was
  // refused, and that a payload still to come is no error.
  FrameScanner roomy(17 * 1024 * 1024);
  EXPECT_TRUE(roomy.scan(reinterpret_cast<const unsigned char*>(stream.data()), stream.size()));
}

}  // namespace
}  // namespace ferryhold::bridge
