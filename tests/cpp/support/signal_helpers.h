#pragma once
// What the server tests build and read: relay packets, texts, round trips, plain HTTP requests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_packet.h"
#include "support/ws_test_client.h"

namespace ferryhold::server {

inline std::string relay(std::int8_t code, std::string_view recipient, std::string_view sender, std::string_view payload) {
  std::string packet(kRelayHeader, '\0');
  packet[0] = static_cast<char>(code);
  packet.replace(1, recipient.size(), recipient);
  packet.replace(9, sender.size(), sender);
  return packet + std::string(payload);
}

inline std::string text(const std::optional<testing::Frame>& frame) { return frame && !frame->binary ? frame->data : "<none>"; }

// The budget a PACKET_BUDGET packet grants: its payload's first four bytes, big-endian.
inline std::int32_t budget_of(const std::string& packet) {
  return std::int32_t((std::uint8_t(packet[17]) << 24) | (std::uint8_t(packet[18]) << 16) | (std::uint8_t(packet[19]) << 8) |
                      std::uint8_t(packet[20]));
}

// Takes the grants waiting for a relay's sender: each a budget packet of at most one
// window (8 packets in the tests); `budget` becomes the last one. Needs gtest.
inline void take_grants(testing::WsTestClient& sender, std::int32_t& budget, int& grants) {
  while (auto grant = sender.read(std::chrono::milliseconds(1))) {
    ASSERT_TRUE(grant->binary);
    ASSERT_EQ(grant->data[0], kPacketBudget);
    budget = budget_of(grant->data);
    ASSERT_LE(budget, 8);
    ++grants;
  }
}

// A round trip through the client's server (or node), so everything sent before it
// has been handled there. Needs gtest.
inline void settle(testing::WsTestClient& c, const std::string& own_id) {
  c.send_text(R"({"type":1,"recipientId":"settle-nobody","callerId":")" + own_id + R"("})");
  auto frame = c.read();
  while (frame && frame->binary) frame = c.read();  // relay traffic before the answer
  ASSERT_NE(text(frame).find("settle-nobody"), std::string::npos) << text(frame);
}

// Every code one session may address to another, between "abcd1234" (the listener)
// and "caller01", with what its recipient must get: the code plus ten, everything
// else as sent, and `targetId`. Needs gtest.
inline void expect_every_code_routed(testing::WsTestClient& listener, testing::WsTestClient& caller) {
  struct Case {
    testing::WsTestClient* from;
    std::string sent;
    testing::WsTestClient* to;
    std::string delivered;
  };
  const Case cases[] = {
      {&caller, R"({"type":1,"offer":{"type":"offer","sdp":"v=0"},"recipientId":"abcd1234","callerId":"caller01"})",
       &listener,
       R"({"type":11,"offer":{"type":"offer","sdp":"v=0"},"recipientId":"abcd1234","callerId":"caller01","targetId":"abcd1234"})"},
      {&listener,
       R"({"type":2,"sessionId":"abcd1234","answer":{"type":"answer","sdp":"a"},"recipientId":"caller01","currentUserCanFallback":true})",
       &caller,
       R"({"type":12,"sessionId":"abcd1234","answer":{"type":"answer","sdp":"a"},"recipientId":"caller01","currentUserCanFallback":true,"targetId":"caller01"})"},
      {&listener, R"({"type":3,"callerId":"abcd1234","candidate":{"candidate":"c"},"recipientId":"caller01"})",
       &caller,
       R"({"type":13,"callerId":"abcd1234","candidate":{"candidate":"c"},"recipientId":"caller01","targetId":"caller01"})"},
      {&caller, R"({"type":3,"candidate":{"candidate":"d"},"recipientId":"abcd1234","callerId":"caller01"})",
       &listener,
       R"({"type":13,"candidate":{"candidate":"d"},"recipientId":"abcd1234","callerId":"caller01","targetId":"abcd1234"})"},
      {&caller, R"({"type":6,"callerId":"caller01","recipientId":"abcd1234","success":true})", &listener,
       R"({"type":16,"callerId":"caller01","recipientId":"abcd1234","success":true,"targetId":"abcd1234"})"},
      {&caller, R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})", &listener,
       R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})"},
      // A caller's proof that it holds the link's key is passed through as it came.
      {&caller, R"({"type":7,"callerId":"caller01","recipientId":"abcd1234","auth":"q-_0"})", &listener,
       R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","auth":"q-_0","targetId":"abcd1234"})"},
      {&listener, R"({"type":8,"callerId":"abcd1234","recipientId":"caller01","reason":"unauthenticated"})",
       &caller, R"({"type":18,"callerId":"abcd1234","recipientId":"caller01","reason":"unauthenticated","targetId":"caller01"})"},
  };
  for (const auto& c : cases) {
    c.from->send_text(c.sent);
    EXPECT_EQ(text(c.to->read()), c.delivered) << c.sent;
  }
}

struct HttpAnswer {
  unsigned status = 0;
  boost::beast::http::response<boost::beast::http::string_body> response;
  std::string header(std::string_view name) const { return std::string(response[name]); }
};

inline HttpAnswer http_get(unsigned short port, const std::string& method, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser);
  HttpAnswer answer;
  answer.response = parser.release();
  answer.status = answer.response.result_int();
  return answer;
}

}  // namespace ferryhold::server
