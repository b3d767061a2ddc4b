#pragma once
// What the server tests build and read: relay packets, texts, round trips, plain HTTP requests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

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

// A round trip through the client's server (or node), so everything sent before it
// has been handled there. Needs gtest.
inline void settle(testing::WsTestClient& c, const std::string& own_id) {
  c.send_text(R"({"type":1,"recipientId":"settle-nobody","callerId":")" + own_id + R"("})");
  auto frame = c.read();
  while (frame && frame->binary) frame = c.read();  // relay traffic before the answer
  ASSERT_NE(text(frame).find("settle-nobody"), std::string::npos) << text(frame);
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
