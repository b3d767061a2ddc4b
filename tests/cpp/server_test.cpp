// ferryhold-server with real WebSocket clients on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <regex>
#include <thread>

#include "relay_packet.h"
#include "server.h"
#include "support/ws_test_client.h"
#include "support/ws_test_server.h"

namespace ferryhold::server {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::WsTestClient;
namespace json = boost::json;

// The real server on a free port, on its own thread.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {}) {
    spdlog::set_level(spdlog::level::warn);  // the event lines are for operators, not test output
    options.port = 0;
    options.site = FERRYHOLD_SERVER_SITE;
    server_ = std::make_unique<Server>(options);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

std::string relay(std::int8_t code, std::string_view recipient, std::string_view sender, std::string_view payload) {
  std::string packet(kRelayHeader, '\0');
  packet[0] = static_cast<char>(code);
  packet.replace(1, recipient.size(), recipient);
  packet.replace(9, sender.size(), sender);
  return packet + std::string(payload);
}

class ServerTest : public ::testing::Test {
 protected:
  // A client with the ids logged in; the server answers a LOGIN with nothing.
  std::unique_ptr<WsTestClient> client(std::initializer_list<std::string> ids) {
    auto c = std::make_unique<WsTestClient>(server_.port());
    for (const auto& id : ids) c->send_text(R"({"type":0,"id":")" + id + R"("})");
    return c;
  }
  static std::string text(const std::optional<Frame>& frame) { return frame && !frame->binary ? frame->data : "<none>"; }
  // A round trip through the server, so everything sent before it has been handled.
  static void settle(WsTestClient& c, const std::string& own_id) {
    c.send_text(R"({"type":1,"recipientId":"settle-nobody","callerId":")" + own_id + R"("})");
    ASSERT_NE(text(c.read()).find("settle-nobody"), std::string::npos);
  }

  static ServerOptions window_of_256() {
    ServerOptions options;
    options.hub.relay_window = 256;
    return options;
  }
  RunningServer server_{window_of_256()};
};

TEST_F(ServerTest, MessagesGoToTheHolderOfTheirRecipientWithCodePlusTenAndTargetId) {
  auto listener = client({"abcd1234"});
  auto caller = client({"caller01"});
  settle(*listener, "abcd1234");
  settle(*caller, "caller01");
  struct Case {
    WsTestClient* from;
    std::string sent;
    WsTestClient* to;
    std::string delivered;
  };
  const Case cases[] = {
      {caller.get(), R"({"type":1,"offer":{"type":"offer","sdp":"v=0"},"recipientId":"abcd1234","callerId":"caller01"})",
       listener.get(),
       R"({"type":11,"offer":{"type":"offer","sdp":"v=0"},"recipientId":"abcd1234","callerId":"caller01","targetId":"abcd1234"})"},
      {listener.get(),
       R"({"type":2,"sessionId":"abcd1234","answer":{"type":"answer","sdp":"a"},"recipientId":"caller01","currentUserCanFallback":true})",
       caller.get(),
       R"({"type":12,"sessionId":"abcd1234","answer":{"type":"answer","sdp":"a"},"recipientId":"caller01","currentUserCanFallback":true,"targetId":"caller01"})"},
      {listener.get(), R"({"type":3,"callerId":"abcd1234","candidate":{"candidate":"c"},"recipientId":"caller01"})",
       caller.get(),
       R"({"type":13,"callerId":"abcd1234","candidate":{"candidate":"c"},"recipientId":"caller01","targetId":"caller01"})"},
      {caller.get(), R"({"type":3,"candidate":{"candidate":"d"},"recipientId":"abcd1234","callerId":"caller01"})",
       listener.get(),
       R"({"type":13,"candidate":{"candidate":"d"},"recipientId":"abcd1234","callerId":"caller01","targetId":"abcd1234"})"},
      {caller.get(), R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})", listener.get(),
       R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})"},
  };
  for (const auto& c : cases) {
    c.from->send_text(c.sent);
    EXPECT_EQ(text(c.to->read()), c.delivered) << c.sent;
  }

  // The fallback: the server adds a fresh relay id, which the listener then logs in.
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const auto request = json::parse(text(listener->read())).as_object();
  EXPECT_EQ(request.at("type"), 15);
  EXPECT_EQ(request.at("targetId"), "abcd1234");
  const std::string relay_id(request.at("newRtcSessionId").as_string());
  EXPECT_TRUE(std::regex_match(relay_id, std::regex("[a-z0-9]{8}"))) << relay_id;
  listener->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  const auto budget = listener->read();
  ASSERT_TRUE(budget && budget->binary);
  listener->send_text(R"({"type":6,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true})");
  EXPECT_EQ(text(caller->read()),
            R"({"type":16,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true,"targetId":"caller01"})");

  // LOGOUT (with sessionId) ends the binding.
  listener->send_text(R"({"type":-1,"sessionId":"abcd1234"})");
  settle(*listener, relay_id);
  caller->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"caller01"})");
  EXPECT_EQ(text(caller->read()), R"({"type":1,"success":false,"msg":"Session abcd1234 is not connected"})");
}

TEST_F(ServerTest, RelayPacketsAndBudgetsHaveTheirExactBytes) {
  auto listener = client({"abcd1234"});
  auto caller = client({"caller01"});
  settle(*listener, "abcd1234");
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const std::string relay_id(json::parse(text(listener->read())).at("newRtcSessionId").as_string());
  listener->send_text(R"({"type":0,"id":")" + relay_id + R"("})");

  const auto budget = listener->read();
  ASSERT_TRUE(budget && budget->binary);
  EXPECT_EQ(budget->data, relay(kPacketBudget, relay_id, "", std::string("\x00\x00\x01\x00", 4)));  // 256

  // Caller to listener, empty payload: 17 bytes, code 14, everything else unchanged.
  caller->send_binary(relay(kRelayData, relay_id, "caller01", ""));
  auto delivered = listener->read();
  ASSERT_TRUE(delivered && delivered->binary);
  EXPECT_EQ(delivered->data, relay(kPeerRelayData, relay_id, "caller01", ""));
  EXPECT_EQ(delivered->data.size(), 17u);

  // Listener to caller, with a payload; an id shorter than 8 bytes keeps its zero fill.
  auto short_caller = client({"c7"});
  settle(*short_caller, "c7");
  const std::string payload("\x00\x01frame\xff", 8);
  listener->send_binary(relay(kRelayData, "caller01", relay_id, payload));
  delivered = caller->read();
  ASSERT_TRUE(delivered && delivered->binary);
  EXPECT_EQ(delivered->data, relay(kPeerRelayData, "caller01", relay_id, payload));
  listener->send_binary(relay(kRelayData, "c7", relay_id, "x"));
  delivered = short_caller->read();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->data, relay(kPeerRelayData, "c7", relay_id, "x"));
}

TEST_F(ServerTest, SquattingSpoofingAndMalformedInputAreRefusedAndTheConnectionLives) {
  auto owner = client({"abcd1234"});
  auto other = client({"other001"});
  settle(*owner, "abcd1234");

  other->send_text(R"({"type":0,"id":"abcd1234"})");
  EXPECT_EQ(text(other->read()), R"({"type":0,"success":false,"msg":"Session id abcd1234 is already in use"})");
  for (const char* bad : {R"({"type":0,"id":""})", R"({"type":0,"id":"has space"})"}) {
    other->send_text(bad);
    EXPECT_EQ(text(other->read()), R"({"type":0,"success":false,"msg":"Invalid session id"})") << bad;
  }
  other->send_text(R"({"type":0,"id":")" + std::string(65, 'x') + R"("})");
  EXPECT_EQ(text(other->read()), R"({"type":0,"success":false,"msg":"Invalid session id"})");

  // Dropped without an answer: a spoofed sender, garbage, unknown codes, bad packets, oversize.
  for (const std::string& junk :
       {std::string(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"abcd1234"})"),
        std::string(R"({"type":2,"sessionId":"abcd1234","answer":{},"recipientId":"other001"})"),
        std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"1"})"), std::string(R"({"type":42})"),
        std::string(R"({"type":11,"callerId":"other001","recipientId":"abcd1234"})"),
        R"({"type":1,"pad":")" + std::string(1100 * 1000, 'p') + R"(","recipientId":"abcd1234","callerId":"other001"})"}) {
    other->send_text(junk);
  }
  for (const std::string& packet : {relay(kRelayData, "abcd1234", "abcd1234", "spoof"),
                                    relay(9, "abcd1234", "other001", "code"), std::string("\x04short", 6),
                                    relay(kRelayData, "abcd1234", "other001", std::string(1100 * 1000, 'b'))}) {
    other->send_binary(packet);
  }
  EXPECT_FALSE(owner->read(300ms)) << "nothing reaches the owner";
  // The sender's connection still works.
  other->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"other001"})");
  EXPECT_EQ(text(owner->read()).substr(0, 12), R"({"type":11,")");
  other->send_binary(relay(kRelayData, "abcd1234", "other001", "ok"));
  const auto packet = owner->read();
  ASSERT_TRUE(packet && packet->binary);
  EXPECT_EQ(packet->data, relay(kPeerRelayData, "abcd1234", "other001", "ok"));
}

TEST_F(ServerTest, AnotherConnectionCannotTakeARelayIdMadeForTheListener) {
  auto listener = client({"abcd1234"});
  auto caller = client({"caller01"});
  settle(*listener, "abcd1234");
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const std::string relay_id(json::parse(text(listener->read())).at("newRtcSessionId").as_string());
  caller->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  EXPECT_EQ(text(caller->read()), R"({"type":0,"success":false,"msg":"Session id )" + relay_id + R"( is already in use"})");
}

// Liveness is an answer to pings: every WebSocket client answers them by itself
// while it reads, so a connection that only listens lives on.
TEST(ServerKeepAlive, ConnectionsThatAnswerPingsLiveAndSilentOnesAreClosedAndUnbound) {
  ServerOptions options;
  options.idle_timeout = 400ms;
  RunningServer server(options);
  WsTestClient talking(server.port());
  WsTestClient listening(server.port());
  WsTestClient silent(server.port());
  talking.send_text(R"({"type":0,"id":"talking1"})");
  listening.send_text(R"({"type":0,"id":"listen01"})");
  silent.send_text(R"({"type":0,"id":"silent01"})");
  // `silent` reads nothing, so it answers no ping; `listening` reads and never sends.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    talking.send_text(".");
    ASSERT_FALSE(listening.closed_by_server(100ms));
  }
  EXPECT_TRUE(silent.closed_by_server(1s));
  talking.send_text(R"({"type":1,"offer":{},"recipientId":"silent01","callerId":"talking1"})");
  EXPECT_EQ(talking.read().value_or(Frame{}).data, R"({"type":1,"success":false,"msg":"Session silent01 is not connected"})");
  talking.send_text(R"({"type":1,"offer":{},"recipientId":"listen01","callerId":"talking1"})");
  EXPECT_NE(listening.read().value_or(Frame{}).data.find(R"("type":11)"), std::string::npos);
}

// A relay session between `listener` (ids abcd1234 and the relay id) and `caller` (caller01).
struct RelayPair {
  std::unique_ptr<WsTestClient> listener_client;
  std::unique_ptr<WsTestClient> caller_client;
  WsTestClient& listener;
  WsTestClient& caller;
  std::string relay_id;

  explicit RelayPair(unsigned short port)
      : listener_client(std::make_unique<WsTestClient>(port)),
        caller_client(std::make_unique<WsTestClient>(port)),
        listener(*listener_client),
        caller(*caller_client) {
    listener.send_text(R"({"type":0,"id":"abcd1234"})");
    caller.send_text(R"({"type":0,"id":"caller01"})");
    caller.send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
    relay_id = json::parse(listener.read().value().data).at("newRtcSessionId").as_string();
    listener.send_text(R"({"type":0,"id":")" + relay_id + R"("})");
    listener.read();  // the first budget
  }
};

TEST(ServerRelay, AReceiverThatOnlyReadsKeepsItsConnectionPastTheIdleTime) {
  ServerOptions options;
  options.idle_timeout = 400ms;
  RunningServer server(options);
  RelayPair relay(server.port());
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int sent = 0, received = 0;
  while (std::chrono::steady_clock::now() < until) {
    relay.listener.send_binary(::ferryhold::server::relay(kRelayData, "caller01", relay.relay_id, std::string(4096, 'x')));
    relay.listener.send_text(".");
    ++sent;
    while (auto frame = relay.caller.read(20ms)) received += frame->binary;
    while (relay.listener.read(1ms)) {
    }
  }
  while (received < sent) {
    auto frame = relay.caller.read(1s);
    ASSERT_TRUE(frame) << "the receiving end was cut off after " << received << " of " << sent;
    received += frame->binary;
  }
}

TEST(ServerRelay, EachEndHearsAtOnceWhenTheOtherLeaves) {
  RunningServer server;
  const auto gone = [](const std::string& target, const std::string& peer) {
    return R"({"type":19,"targetId":")" + target + R"(","peerId":")" + peer + R"("})";
  };
  {  // the caller's connection ends
    RelayPair relay(server.port());
    const auto relay_id = relay.relay_id;
    relay.caller_client.reset();
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay_id, "caller01"));
  }
  {  // the listener logs its relay id out
    RelayPair relay(server.port());
    relay.listener.send_text(R"({"type":-1,"sessionId":")" + relay.relay_id + R"("})");
    EXPECT_EQ(relay.caller.read().value_or(Frame{}).data, gone("caller01", relay.relay_id));
  }
  {  // the caller logs out, then a packet for it gets an answer instead of silence
    RelayPair relay(server.port());
    relay.caller.send_text(R"({"type":-1,"sessionId":"caller01"})");
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay.relay_id, "caller01"));
    relay.listener.send_binary(::ferryhold::server::relay(kRelayData, "caller01", relay.relay_id, "late"));
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay.relay_id, "caller01"));
  }
}

TEST(ServerRelay, TheBudgetIsReplenishedAsPacketsReachTheRecipient) {
  ServerOptions options;
  options.hub.relay_window = 8;
  RunningServer server(options);
  WsTestClient listener(server.port());
  WsTestClient caller(server.port());
  listener.send_text(R"({"type":0,"id":"abcd1234"})");
  caller.send_text(R"({"type":0,"id":"caller01"})");
  caller.send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const std::string relay_id(json::parse(listener.read().value().data).at("newRtcSessionId").as_string());
  listener.send_text(R"({"type":0,"id":")" + relay_id + R"("})");

  // The listener honours its budget as the page does; the caller reads everything.
  const auto budget_of = [](const std::string& packet) {
    return std::int32_t((std::uint8_t(packet[17]) << 24) | (std::uint8_t(packet[18]) << 16) |
                        (std::uint8_t(packet[19]) << 8) | std::uint8_t(packet[20]));
  };
  std::int32_t budget = budget_of(listener.read().value().data);
  EXPECT_EQ(budget, 8);
  int sent = 0, received = 0, grants = 0;
  constexpr int total = 200;
  while (received < total) {
    while (budget > 0 && sent < total) {
      listener.send_binary(relay(kRelayData, "caller01", relay_id, std::to_string(sent++)));
      --budget;
    }
    if (auto frame = caller.read(100ms)) {
      ASSERT_EQ(frame->data.substr(17), std::to_string(received)) << "in order, nothing lost";
      ++received;
    }
    while (auto grant = listener.read(1ms)) {
      ASSERT_TRUE(grant->binary);
      ASSERT_EQ(grant->data[0], kPacketBudget);
      budget = budget_of(grant->data);
      ASSERT_LE(budget, 8);
      ++grants;
    }
    ASSERT_TRUE(budget > 0 || received < sent) << "stalled: no budget and nothing in flight";
  }
  EXPECT_GT(grants, 10);
}

TEST(ServerSite, ServesTheSiteFilesAndNothingOutsideIt) {
  RunningServer server;
  const auto get = [&](const std::string& method, const std::string& target) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::response_parser<http::string_body> parser;
    parser.skip(method == "HEAD");
    http::read(stream, buffer, parser);
    response = parser.release();
    return std::pair{response.result_int(), std::string(response[http::field::content_type]) + "|" + response.body()};
  };
  const auto [quick_status, quick_body] = get("GET", "/quick");
  EXPECT_EQ(quick_status, 200);
  EXPECT_EQ(quick_body.rfind("text/html; charset=utf-8|<!doctype html>", 0), 0u);
  EXPECT_EQ(get("GET", "/").first, 200);
  EXPECT_EQ(get("GET", "/quick.html").first, 200);
  EXPECT_EQ(get("HEAD", "/quick").first, 200);
  for (const char* outside : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fCMakeLists.txt", "/nothing-here"})
    EXPECT_EQ(get("GET", outside).first, 404) << outside;
  EXPECT_EQ(get("POST", "/quick").first, 405);
}

TEST(ServerTls, SpeaksWssWithTheGivenCertificate) {
  ServerOptions options;
  options.certificate = testing::tls_fixture("localhost.pem");
  options.key = testing::tls_fixture("localhost.key");
  RunningServer server(options);
  WsTestClient a(server.port(), testing::tls_fixture("ca.pem"));
  WsTestClient b(server.port(), testing::tls_fixture("ca.pem"));
  a.send_text(R"({"type":0,"id":"abcd1234"})");
  b.send_text(R"({"type":0,"id":"caller01"})");
  b.send_text(R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})");
  EXPECT_EQ(a.read().value_or(Frame{}).data,
            R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})");
}

}  // namespace
}  // namespace ferryhold::server
