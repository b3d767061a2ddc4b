// ferryhold-server with real WebSocket clients on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "bridge/bridge.h"
#include "json_log.h"
#include "relay_packet.h"
#include "server.h"
#include "support/recorders.h"
#include "support/signal_helpers.h"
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
  // The server is built on the calling thread and only run() moves to the new one. Tests ask for
  // port() as soon as this returns, when run() may not have begun, so the port has to be known
  // from the Server's construction on.
  explicit RunningServer(ServerOptions options = {}) {
    spdlog::set_level(spdlog::level::warn);  // the event lines are for operators, not test output
    // Port 0 makes the system pick a free one, so tests can run side by side; a port set by the
    // caller is overwritten.
    options.port = 0;
    if (options.site.empty()) options.site = FERRYHOLD_SERVER_SITE;
    server_ = std::make_unique<Server>(options);
    // Started in the constructor's body, when the members are all initialised: the thread writes
    // ran_out_, which is declared after thread_ and would not be ready if the thread began in the
    // initialiser list.
    thread_ = std::thread([this] {
      server_->run();
      ran_out_ = true;
    });
  }
  // The order matters: join() waits for run() to return, which stop() brings about. Destroying a
  // thread that is still joinable would end the whole test program. After a drain, run() has
  // already returned and stop() is simply called once more.
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }
  ServerStats stats() { return server_->stats(); }
  Server& server() { return *server_; }
  // Waits for run() to return (after a drain); true when it did within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ran_out_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Returns the flag and not the loop's outcome, so a run() that ends during the last sleep
    // still counts.
    return ran_out_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  // Atomic because the server's thread sets it while the test's thread polls it.
  std::atomic<bool> ran_out_ = false;
};

// GoogleTest builds a new fixture object for each test, so each one has its own server and the
// same ids can be used again without clashing.
class ServerTest : public ::testing::Test {
 protected:
  // A client with the ids logged in; the server answers a LOGIN with nothing.
  std::unique_ptr<WsTestClient> client(std::initializer_list<std::string> ids) {
    // Since a login is not answered, this returns before the server has surely handled it. Nothing
    // orders messages across connections, so a test calls settle() before another client relies on
    // the id.
    auto c = std::make_unique<WsTestClient>(server_.port());
    for (const auto& id : ids) c->send_text(R"({"type":0,"id":")" + id + R"("})");
    return c;
  }

  static ServerOptions window_of_256() {
    ServerOptions options;
    // A known window makes the first budget predictable to the byte: 256 is 00 00 01 00 in its
    // four bytes.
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
  expect_every_code_routed(*listener, *caller);

  // The fallback: the server adds a fresh relay id, which the listener then logs in.
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const auto request = json::parse(text(listener->read())).as_object();
  EXPECT_EQ(request.at("type"), 15);
  EXPECT_EQ(request.at("targetId"), "abcd1234");
  const std::string relay_id(request.at("newRtcSessionId").as_string());
  // regex_match has to cover the whole string, so this means exactly eight lowercase letters or
  // digits.
  EXPECT_TRUE(std::regex_match(relay_id, std::regex("[a-z0-9]{8}"))) << relay_id;
  listener->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  // Logging in the relay id is what brings the first budget. It has to be read here, or it would
  // be taken for the next message this client waits for.
  const auto budget = listener->read();
  ASSERT_TRUE(budget && budget->binary);
  listener->send_text(R"({"type":6,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true})");
  EXPECT_EQ(text(caller->read()),
            R"({"type":16,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true,"targetId":"caller01"})");

  // LOGOUT (with sessionId) ends the binding.
  listener->send_text(R"({"type":-1,"sessionId":"abcd1234"})");
  // Settled under the relay id, because abcd1234 is no longer bound. Without the wait, the
  // caller's offer could overtake the logout, as the two travel on separate connections.
  settle(*listener, relay_id);
  caller->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"caller01"})");
  // A failure comes back with the sender's own code, 1, while a routed offer would have reached
  // its recipient as 11.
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
  // The length 4 must be given: the bytes begin with a zero, at which a plain C string would
  // already end. The empty sender is compared as eight zero bytes.
  EXPECT_EQ(budget->data, relay(kPacketBudget, relay_id, "", std::string("\x00\x00\x01\x00", 4)));  // 256

  // Caller to listener, empty payload: 17 bytes, code 14, everything else unchanged.
  caller->send_binary(relay(kRelayData, relay_id, "caller01", ""));
  auto delivered = listener->read();
  ASSERT_TRUE(delivered && delivered->binary);
  EXPECT_EQ(delivered->data, relay(kPeerRelayData, relay_id, "caller01", ""));
  // One code byte and two ids of 8 bytes each: 1 + 8 + 8 = 17.
  EXPECT_EQ(delivered->data.size(), 17u);

  // Listener to caller, with a payload; an id shorter than 8 bytes keeps its zero fill.
  auto short_caller = client({"c7"});
  settle(*short_caller, "c7");
  // Includes a zero byte and 0xff, so a relay that treated the payload as text or as a C string
  // would damage it.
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
  // Each character is one that ids may use, so the length of 65 is the only reason to refuse it.
  other->send_text(R"({"type":0,"id":")" + std::string(65, 'x') + R"("})");
  EXPECT_EQ(text(other->read()), R"({"type":0,"success":false,"msg":"Invalid session id"})");

  // Dropped without an answer: a spoofed sender, garbage, unknown codes, bad packets, oversize.
  for (const std::string& junk :
       {std::string(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"abcd1234"})"),
        std::string(R"({"type":2,"sessionId":"abcd1234","answer":{},"recipientId":"other001"})"),
        std::string("not json"), std::string("[1,2]"), std::string(R"({"type":"1"})"), std::string(R"({"type":42})"),
        std::string(R"({"type":11,"callerId":"other001","recipientId":"abcd1234"})")}) {
    other->send_text(junk);
  }
  // The first names a sender id that this connection does not hold, the second has a code that is
  // not relay data, and the third has 6 bytes where the header alone takes 17.
  for (const std::string& packet : {relay(kRelayData, "abcd1234", "abcd1234", "spoof"),
                                    relay(9, "abcd1234", "other001", "code"), std::string("\x04short", 6)}) {
    other->send_binary(packet);
  }
  // An empty result after 300 ms means that none of the junk was passed on. The owner must not be
  // read before this, or a message that slipped through could go unnoticed.
  EXPECT_FALSE(owner->read(300ms)) << "nothing reaches the owner";
  // The sender's connection still works.
  other->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"other001"})");
  // The first 12 characters reach just past the code, which is enough to tell a routed offer from
  // an error.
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
  // The listener has not logged this id in yet. The refusal shows that the server holds the id for
  // the listener from the moment it makes it, so there is no gap in which someone else could claim
  // it.
  caller->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  EXPECT_EQ(text(caller->read()), R"({"type":0,"success":false,"msg":"Session id )" + relay_id + R"( is already in use"})");
}

// Liveness is an answer to pings: every WebSocket client answers them by itself
// while it reads, so a connection that only listens lives on.
TEST(ServerKeepAlive, ConnectionsThatAnswerPingsLiveAndSilentOnesAreClosedAndUnbound) {
  ServerOptions options;
  // Short enough that the 1500 ms loop below spans more than three idle periods.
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
    // Not a signaling message, and it gets no answer: the first thing read from this client later
    // is the reply about silent01. As this client is not read inside the loop, what it sends has
    // to keep it alive.
    talking.send_text(".");
    // Waits up to 100 ms while reading, which lets this client answer pings and also paces the
    // loop.
    ASSERT_FALSE(listening.closed_by_server(100ms));
  }
  EXPECT_TRUE(silent.closed_by_server(1s));
  talking.send_text(R"({"type":1,"offer":{},"recipientId":"silent01","callerId":"talking1"})");
  // A missing frame becomes an empty one, so the comparison fails with a readable message instead
  // of value() throwing.
  EXPECT_EQ(talking.read().value_or(Frame{}).data, R"({"type":1,"success":false,"msg":"Session silent01 is not connected"})");
  talking.send_text(R"({"type":1,"offer":{},"recipientId":"listen01","callerId":"talking1"})");
  EXPECT_NE(listening.read().value_or(Frame{}).data.find(R"("type":11)"), std::string::npos);
}

// Opens a relay session asked for by `caller` (caller01) of `listener` (abcd1234),
// which then holds the relay's id too; its first budget is left for it to read.
template <typename Caller>
std::string open_relay(WsTestClient& listener, Caller& caller) {
  // Asks nothing of Caller but send_text(), so the library client and the FrameReader below can
  // both take that role.
  listener.send_text(R"({"type":0,"id":"abcd1234"})");
  caller.send_text(R"({"type":0,"id":"caller01"})");
  caller.send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  // value() throws when no frame came and at() when the field is missing, so a session that was
  // not set up ends the test here and not in a later, less telling check.
  std::string relay_id(json::parse(listener.read().value().data).at("newRtcSessionId").as_string());
  listener.send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  return relay_id;
}

// A relay session between `listener` (ids abcd1234 and the relay id) and `caller` (caller01).
struct RelayPair {
  // The order of these members is part of how they work: the references need the clients, and
  // relay_id is filled by a function that already talks through both references. The clients are
  // held by pointer so that a test can end one early with reset(); from then on the matching
  // reference must not be used.
  std::unique_ptr<WsTestClient> listener_client;
  std::unique_ptr<WsTestClient> caller_client;
  WsTestClient& listener;
  WsTestClient& caller;
  std::string relay_id;

  explicit RelayPair(unsigned short port)
      : listener_client(std::make_unique<WsTestClient>(port)),
        caller_client(std::make_unique<WsTestClient>(port)),
        listener(*listener_client),
        caller(*caller_client),
        relay_id(open_relay(listener, caller)) {
    // Taken off the connection so that a test's first read() returns what the test itself caused.
    listener.read();  // the first budget
  }
};

TEST(ServerRelay, AReceiverThatOnlyReadsKeepsItsConnectionPastTheIdleTime) {
  ServerOptions options;
  options.idle_timeout = 400ms;
  RunningServer server(options);
  // This variable hides the function relay(), which is why the packets below are built with its
  // fully qualified name.
  RelayPair relay(server.port());
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int sent = 0, received = 0;
  while (std::chrono::steady_clock::now() < until) {
    relay.listener.send_binary(::ferryhold::server::relay(kRelayData, "caller01", relay.relay_id, std::string(4096, 'x')));
    relay.listener.send_text(".");
    ++sent;
    while (auto frame = relay.caller.read(20ms)) received += frame->binary;
    // Empties the listener's side, where budgets arrive, and lets it answer pings. Only the caller
    // is under test, so the listener must not be the one that goes idle.
    while (relay.listener.read(1ms)) {
    }
  }
  // Packets can still be on their way when the time is up, so reading goes on until the counts
  // meet. A binary frame adds 1 and a text frame 0; a full second without a frame is taken as a
  // lost connection.
  while (received < sent) {
    auto frame = relay.caller.read(1s);
    ASSERT_TRUE(frame) << "the receiving end was cut off after " << received << " of " << sent;
    received += frame->binary;
  }
}

// A client that sees the frames themselves, which a WebSocket library joins into
// messages: it reads as slowly as it is told to, through a small receive buffer.
class FrameReader {
 public:
  // The opcode is 1 for text, 2 for binary and 8 or more for control frames such as pings. The
  // size is the decoded payload length, not the 7-bit field of the frame.
  struct Header {
    bool fin;
    int opcode;
    std::size_t size;
  };

  explicit FrameReader(unsigned short port) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    // Set between open() and connect() because TCP agrees on its window scaling during the
    // handshake. The small buffer makes a slow reader felt by the server soon, instead of the
    // system taking in whole packets ahead of it.
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(32 * 1024));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(request));
    boost::asio::read_until(socket_, buffer_, "\r\n\r\n");
    // read_until() may have read beyond the blank line. Only the HTTP response is dropped: with
    // 135 bytes buffered and 6 of them after the blank line, 129 are consumed and the 6 stay as
    // the start of the first frame.
    buffer_.consume(buffer_.data().size() - leftover());
  }

  // A text message, masked as a client's must be (with a zero mask).
  void send_text(const std::string& text) {
    // 0x81 marks a final frame with the text opcode, so each message is sent as a single frame.
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      // 0xfe is the mask bit together with 126, which announces a two-byte length, high byte
      // first: 300 characters give fe 01 2c. The eight-byte form is not written, so a text may
      // have at most 65,535 bytes.
      frame += '\xfe';
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    // Masking is an XOR with these four bytes. With zeros it changes nothing, so the text can
    // follow as it is.
    frame += std::string(4, '\0') + text;
    boost::asio::write(socket_, boost::asio::buffer(frame));
  }

  // The next frame's header; its payload is appended to `payload`, read in reads of
  // at most `step` bytes with `pause` after each.
  Header next(std::string& payload, std::size_t step = 1 << 20, std::chrono::milliseconds pause = 0ms) {
    const auto head = take(2);
    Header header{(head[0] & 0x80) != 0, head[0] & 0x0f, static_cast<std::size_t>(head[1] & 0x7f)};
    // Lengths up to 125 stand in the second byte itself; 126 and 127 say that the length follows
    // in 2 or 8 bytes. No mask is read, since a server's frames carry none.
    const int extra = header.size == 126 ? 2 : header.size == 127 ? 8 : 0;
    if (extra) {
      header.size = 0;
      // The byte must be unsigned, or values from 0x80 would be sign-extended and spoil the sum. A
      // frame of 262,198 bytes arrives as 00 00 00 00 00 04 00 36, which is 4 * 65536 + 54.
      for (const unsigned char byte : take(extra)) header.size = header.size << 8 | byte;
    }
    // Pausing between the reads leaves the rest of the payload in the socket, and that is what
    // slows the sender down. A frame without payload skips the loop.
    for (std::size_t left = header.size; left > 0;) {
      const auto n = std::min(step, left);
      payload += take(n);
      left -= n;
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    return header;
  }

 private:
  std::size_t leftover() {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.data().size());
    // The 4 steps over the blank line itself. The search cannot miss, because read_until()
    // returned only after finding the same four bytes.
    return data.size() - (data.find("\r\n\r\n") + 4);
  }
  std::string take(std::size_t n) {
    // Reads just the bytes that are missing and nothing ahead of them. Reading more would empty
    // the socket early and undo the slow pace that next() is asked for. If 2 of 10 bytes are
    // buffered, 8 are read.
    if (buffer_.size() < n) boost::asio::read(socket_, buffer_, boost::asio::transfer_exactly(n - buffer_.size()));
    std::string bytes(static_cast<const char*>(buffer_.data().data()), n);
    buffer_.consume(n);
    return bytes;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
};

TEST(ServerRelay, PacketsGoAsOneFrameEachAndAReaderSlowerThanTheIdleTimeKeepsItsConnection) {
  ServerOptions options;
  // The reader below needs more than twice this for a single packet, so the test fails if only
  // finished packets or answered pings count as life.
  options.idle_timeout = 300ms;
  RunningServer server(options);
  WsTestClient listener(server.port());
  FrameReader caller(server.port());
  const std::string relay_id = open_relay(listener, caller);
  listener.read();  // the first budget

  // As large as a sending page's relay packets: 256 KiB of file in its envelope.
  const auto packet = [&](int n) { return relay(kRelayData, "caller01", relay_id, std::string(262'181, static_cast<char>('a' + n))); };
  // Forwarding changes the code byte alone; ids and payload must come out as they went in.
  const auto forwarded = [&](int n) {
    auto bytes = packet(n);
    bytes[0] = static_cast<char>(kPeerRelayData);
    return bytes;
  };
  // Read at about 400 KB/s, each packet takes twice the idle time to arrive, and
  // this reader answers no ping: what it acknowledges as it reads keeps it.
  constexpr int packets = 4;
  // The packets are sent without waiting for the reader. Together they hold about 1 MiB against a
  // receive buffer of 32 KiB, so they pile up on the server's side while the first is still being
  // read.
  for (int n = 0; n < packets; ++n) listener.send_binary(packet(n));
  for (int n = 0; n < packets; ++n) {
    std::string payload;
    FrameReader::Header header{};
    do {
      // next() appends, so the payload has to be emptied for each frame, or a skipped text frame
      // or ping would stay in front of the packet.
      payload.clear();
      // 8 KiB every 20 ms: the 262,198 bytes of a packet take 33 reads, about 660 ms against an
      // idle time of 300 ms.
      header = caller.next(payload, 8 * 1024, 20ms);
    } while (header.opcode == 1 || header.opcode >= 8);  // the relay's answer, pings
    EXPECT_TRUE(header.fin && header.opcode == 2) << "packet " << n << " in one frame";
    // Compared inside ASSERT_TRUE so that a mismatch does not print two strings of a quarter of a
    // megabyte each.
    ASSERT_TRUE(payload == forwarded(n)) << "packet " << n << " arrived whole and in order";
  }
  // And it is still connected: the server answers it (past the word that the
  // listener, which answered no ping either, is gone).
  caller.send_text(R"({"type":1,"offer":{},"recipientId":"nobody01","callerId":"caller01"})");
  std::string answer;
  while (caller.next(answer).opcode >= 8 || answer.starts_with(R"({"type":19,)")) answer.clear();
  EXPECT_EQ(answer, R"({"type":1,"success":false,"msg":"Session nobody01 is not connected"})");
}

TEST(ServerRelay, EachEndHearsAtOnceWhenTheOtherLeaves) {
  RunningServer server;
  // Built as text, so the order of the fields is checked along with their values. The target is
  // the id under which the receiver takes part in the session.
  const auto gone = [](const std::string& target, const std::string& peer) {
    return R"({"type":19,"targetId":")" + target + R"(","peerId":")" + peer + R"("})";
  };
  {  // the caller's connection ends
    RelayPair relay(server.port());
    const auto relay_id = relay.relay_id;
    relay.caller_client.reset();
    // The listener is addressed by its relay id and not by abcd1234, since the relay id is what
    // names its side of this session.
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay_id, "caller01"));
  }
  {  // the listener logs its relay id out
    // Each block logs in abcd1234 and caller01 anew, so the pair of the block before must have
    // closed its connections at the end of its scope.
    RelayPair relay(server.port());
    relay.listener.send_text(R"({"type":-1,"sessionId":")" + relay.relay_id + R"("})");
    EXPECT_EQ(relay.caller.read().value_or(Frame{}).data, gone("caller01", relay.relay_id));
  }
  {  // the caller logs out, then a packet for it gets an answer instead of silence
    RelayPair relay(server.port());
    relay.caller.send_text(R"({"type":-1,"sessionId":"caller01"})");
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay.relay_id, "caller01"));
    relay.listener.send_binary(::ferryhold::server::relay(kRelayData, "caller01", relay.relay_id, "late"));
    // The same notice as for the logout itself: a sender that missed or ignored the first one
    // learns it again from its next packet.
    EXPECT_EQ(relay.listener.read().value_or(Frame{}).data, gone(relay.relay_id, "caller01"));
  }
}

TEST(ServerRelay, TheBudgetIsReplenishedAsPacketsReachTheRecipient) {
  ServerOptions options;
  // Far fewer than the 200 packets to be sent: the first budget covers 8, and the other 192 can
  // only go out on later grants.
  options.hub.relay_window = 8;
  RunningServer server(options);
  WsTestClient listener(server.port());
  WsTestClient caller(server.port());
  const std::string relay_id = open_relay(listener, caller);

  // The listener honours its budget as the page does; the caller reads everything.
  std::int32_t budget = budget_of(listener.read().value().data);
  EXPECT_EQ(budget, 8);
  int sent = 0, received = 0, grants = 0;
  constexpr int total = 200;
  while (received < total) {
    // Sends until the budget is used up, then lets the caller read. The payload is the packet's
    // number, so a lost, doubled or reordered packet breaks the comparison with the received
    // count.
    while (budget > 0 && sent < total) {
      listener.send_binary(relay(kRelayData, "caller01", relay_id, std::to_string(sent++)));
      --budget;
    }
    if (auto frame = caller.read(100ms)) {
      // The first 17 bytes are the header; the rest is the number.
      ASSERT_EQ(frame->data.substr(17), std::to_string(received)) << "in order, nothing lost";
      ++received;
    }
    // A fatal failure inside a helper only returns from the helper. This macro ends the test as
    // well, which would otherwise go on with a budget that means nothing.
    ASSERT_NO_FATAL_FAILURE(take_grants(listener, budget, grants));
    // With no budget and each sent packet received, nothing could ever move again and the loop
    // would not end, so this state is reported as a failure.
    ASSERT_TRUE(budget > 0 || received < sent) << "stalled: no budget and nothing in flight";
  }
  EXPECT_GT(grants, 10);
}

TEST(ServerSite, ServesTheSiteFilesAndNothingOutsideIt) {
  RunningServer server;
  const auto quick = http_get(server.port(), "GET", "/quick");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.header("Content-Type"), "text/html; charset=utf-8");
  // rfind() with position 0 can match only at the very start, so this asks whether the body begins
  // with the doctype.
  EXPECT_EQ(quick.response.body().rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(http_get(server.port(), "GET", "/").status, 200);
  EXPECT_EQ(http_get(server.port(), "GET", "/quick.html").status, 200);
  EXPECT_EQ(http_get(server.port(), "HEAD", "/quick").status, 200);
  // The same step upwards written plainly, with encoded dots and with an encoded slash: a check
  // made before percent-decoding would let the last two through. They get the same 404 as a page
  // that does not exist.
  for (const char* outside : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fCMakeLists.txt", "/nothing-here"})
    EXPECT_EQ(http_get(server.port(), "GET", outside).status, 404) << outside;
  EXPECT_EQ(http_get(server.port(), "POST", "/quick").status, 405);
}

// The share page is opened with a key in its fragment: it runs only its own code,
// cannot be framed, sends no referrer and is not stored.
TEST(ServerSite, PagesCarryAStrictPolicyAndAreNotStored) {
  RunningServer server;
  // The third target does not exist: an error page has to carry the same headers as a real one.
  for (const char* target : {"/quick", "/", "/nothing-here"}) {
    const auto answer = http_get(server.port(), "GET", target);
    const auto policy = answer.header("Content-Security-Policy");
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "font-src 'self'", "frame-ancestors 'none'",
                                  "base-uri 'none'", "connect-src 'self' ws://127.0.0.1", "worker-src 'self'", "frame-src 'self'"})
      EXPECT_NE(policy.find(directive), std::string::npos) << target << ": " << directive << " in " << policy;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << target;
    EXPECT_EQ(answer.header("Cross-Origin-Opener-Policy"), "same-origin") << target;
    // Browsers ignore this header when it comes over plain HTTP, so it is left to the TLS server,
    // which is tested further down.
    EXPECT_EQ(answer.header("Strict-Transport-Security"), "") << "no HSTS over plain http";
  }
  EXPECT_EQ(http_get(server.port(), "GET", "/quick").header("Cache-Control"), "no-store");
}

// The pages find their signaling server where they were served from, so one site
// build serves any deployment; a split deployment names its signaling URL instead.
TEST(ServerSite, PagesUseTheirOwnServerUnlessASignalingUrlIsGiven) {
  {
    RunningServer server;
    const auto quick = http_get(server.port(), "GET", "/quick");
    EXPECT_EQ(quick.response.body().find("ferryhold-signaling"), std::string::npos) << "no meta by default";
    const auto policy = quick.header("Content-Security-Policy");
    // The semicolon right after the optional port closes the list of sources, so any further host
    // in connect-src would make the pattern fail. The dots are escaped to match only dots.
    EXPECT_TRUE(std::regex_search(policy, std::regex("connect-src 'self' ws://127\\.0\\.0\\.1(:[0-9]+)?;")))
        << "only its own host: " << policy;
  }
  ServerOptions options;
  options.signaling_url = "wss://signal.example.org/signal";
  RunningServer server(options);
  for (const char* target : {"/quick", "/"}) {
    const auto page = http_get(server.port(), "GET", target);
    const auto& body = page.response.body();
    const auto meta = body.find("<meta name=\"ferryhold-signaling\" content=\"wss://signal.example.org/signal\">");
    ASSERT_NE(meta, std::string::npos) << target;
    // The element has to stand above the first script, or a script could look for it before the
    // browser has parsed it.
    EXPECT_LT(meta, body.find("<script")) << "before any script runs";
    // The leading space makes the URL a source of its own, not the tail of a longer one.
    EXPECT_NE(page.header("Content-Security-Policy").find(" wss://signal.example.org/signal"), std::string::npos);
  }
  // The service worker is a script, and an HTML element inserted into it would make it invalid.
  EXPECT_EQ(http_get(server.port(), "GET", "/sw.js").response.body().find("ferryhold-signaling"), std::string::npos)
      << "only pages carry it";
}

TEST(ServerSite, DotFilesAndLinksOutOfTheSiteAreRefused) {
  // The site is a folder inside this one, so that there is something real just outside the site
  // for the links to point to.
  const auto base = std::filesystem::temp_directory_path() / ("ferryhold-site-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  const auto site = base / "site";
  std::filesystem::create_directories(site / ".git");
  std::filesystem::create_directories(site / "assets");
  const auto write = [](const std::filesystem::path& path, const std::string& body) { std::ofstream(path) << body; };
  write(site / "index.html", "<!doctype html>home");
  write(site / "assets" / "app.js", "// app");
  write(site / ".git" / "config", "[core]");
  write(site / ".env", "SECRET=1");
  write(base / "secret.txt", "outside");
  std::filesystem::create_symlink(base / "secret.txt", site / "leak.txt");
  // A link to the site's own parent. Through it, /up/secret.txt has no dots and no link as its
  // last part, so the server has to resolve the whole path to see that it leaves the site.
  std::filesystem::create_directory_symlink(base, site / "up");
  std::filesystem::create_symlink(site / "assets" / "app.js", site / "alias.js");
  ServerOptions options;
  options.site = site;
  RunningServer server(options);
  EXPECT_EQ(http_get(server.port(), "GET", "/assets/app.js").status, 200);
  EXPECT_EQ(http_get(server.port(), "GET", "/alias.js").status, 200) << "a link that stays inside is fine";
  // Names that start with a dot are refused plain and percent-encoded, in a folder as well as at
  // the top. Both links out of the site lead to a file that exists, so the 404 comes from the
  // refusal and not from a missing file.
  for (const char* refused : {"/.git/config", "/.env", "/%2egit/config", "/leak.txt", "/up/secret.txt", "/assets/."})
    EXPECT_EQ(http_get(server.port(), "GET", refused).status, 404) << refused;
  std::filesystem::remove_all(base);
}

TEST(ServerTls, SpeaksWssWithTheGivenCertificate) {
  ServerOptions options;
  // A certificate and key switch the port to TLS; servers started without them in the other tests
  // speak plain HTTP and ws.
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

// TLS 1.2 at least, and only forward-secret AEAD suites (with an ECDSA and an RSA
// certificate); pages tell browsers to stay on https.
TEST(ServerTls, OldProtocolsAndWeakSuitesAreRefused) {
  namespace ssl = boost::asio::ssl;
  struct Case {
    const char* name;
    // The highest version the client offers. A null cipher list in the next field leaves the
    // library's default in place.
    int max_version;
    const char* ciphers;
    bool accepted;
  };
  // Two certificates are needed because an ECDSA suite works only with an ECDSA key and an RSA
  // suite only with an RSA key. With one certificate, half of the suites would fail for want of a
  // fitting key and say nothing about what the server permits.
  const std::vector<std::pair<std::string, std::vector<Case>>> certificates{
      {"localhost",
       {{"TLS 1.3", TLS1_3_VERSION, nullptr, true},
        {"TLS 1.2 ECDHE-ECDSA-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2 ECDHE-ECDSA-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA", false},
        {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false}}},
      {"localhost-rsa",
       {{"TLS 1.2 ECDHE-RSA-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        {"TLS 1.2 static RSA", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA256:AES128-SHA", false},
        {"TLS 1.2 ECDHE-RSA-CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA", false}}}};
  for (const auto& [certificate, cases] : certificates) {
    ServerOptions options;
    options.certificate = testing::tls_fixture(certificate + ".pem");
    options.key = testing::tls_fixture(certificate + ".key");
    RunningServer server(options);
    for (const Case& c : cases) {
      boost::asio::io_context io;
      ssl::context context(ssl::context::tls_client);
      // The client is made as permissive as the library allows, with the lowest security level and
      // no minimum version. Otherwise it could itself decline the old protocols and suites, and a
      // refusal would not show what the server does.
      SSL_CTX_set_security_level(context.native_handle(), 0);
      SSL_CTX_set_min_proto_version(context.native_handle(), 0);
      SSL_CTX_set_max_proto_version(context.native_handle(), c.max_version);
      // This call governs TLS 1.2 and below; TLS 1.3 has a separate setting for its suites, so the
      // 1.3 row passes no list.
      if (c.ciphers) SSL_CTX_set_cipher_list(context.native_handle(), c.ciphers);
      ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
      stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      boost::system::error_code ec;
      // The error code takes the place of an exception, since a failed handshake is the expected
      // result in several rows. The client does not verify the certificate here, so only protocol
      // and suite decide.
      stream.handshake(ssl::stream_base::client, ec);
      EXPECT_EQ(!ec, c.accepted) << certificate << ", " << c.name << ": " << ec.message();
    }
  }
  ServerOptions options;
  options.certificate = testing::tls_fixture("localhost.pem");
  options.key = testing::tls_fixture("localhost.key");
  RunningServer server(options);
  // Pages over TLS carry HSTS.
  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  ssl::stream<boost::beast::tcp_stream> stream(io, context);
  boost::beast::get_lowest_layer(stream).connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  stream.handshake(ssl::stream_base::client);
  namespace http = boost::beast::http;
  http::request<http::empty_body> request(http::verb::get, "/quick", 11);
  request.set(http::field::host, "localhost");
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  // One year in seconds: 365 * 24 * 60 * 60 = 31,536,000.
  EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000");
}

// A WebSocket client that never reads, so whatever the server sends it stays
// queued; from a chosen source address and with a chosen Origin. Throws when the
// server refuses the connection.
struct RawClient {
  // Declared before the stream because the stream is built on it and has to be destroyed first.
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};

  explicit RawClient(unsigned short port, const std::string& source = "127.0.0.1", const std::string& origin = {}) {
    namespace http = boost::beast::http;
    using boost::asio::ip::make_address;
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({make_address(source), 0});
    socket.connect({make_address("127.0.0.1"), port});
    if (!origin.empty())
      ws.set_option(boost::beast::websocket::stream_base::decorator(
          [origin](boost::beast::websocket::request_type& request) { request.set(http::field::origin, origin); }));
    // This overload throws when the server answers with anything but an upgrade; the tests of
    // address limits and origins count on that.
    ws.handshake("127.0.0.1:" + std::to_string(port), "/signal");
  }
  void send_text(const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
  }
};

TEST(ServerLimits, AMessageOverTheLimitClosesItsConnectionWith1009AndOthersGoOn) {
  ServerOptions options;
  options.hub.max_message = 64 * 1024;
  RunningServer server(options);
  WsTestClient big(server.port());
  WsTestClient listener(server.port());
  WsTestClient caller(server.port());
  listener.send_text(R"({"type":0,"id":"abcd1234"})");
  caller.send_text(R"({"type":0,"id":"caller01"})");
  for (const bool binary : {false, true}) {
    WsTestClient sender(server.port());
    // One byte over the limit of 65,536. Each round opens a new connection, because the server
    // closes the one that sent too much.
    const std::string payload(64 * 1024 + 1, 'x');
    binary ? sender.send_binary(payload) : sender.send_text(payload);
    EXPECT_TRUE(sender.closed_by_server(2s)) << (binary ? "binary" : "text");
    // 1009 is the WebSocket close code for a message that is too big.
    EXPECT_EQ(sender.close_code(), 1009) << (binary ? "binary" : "text");
  }
  // These two were connected before the oversized messages came, so a routed message shows that
  // only the offending connections were closed.
  caller.send_text(R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})");
  EXPECT_EQ(text(listener.read()), R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})");
}

// Relay sessions toward recipients that never read: each session's budget bounds
// it, but not how many there are; the caps per recipient and for the server do.
TEST(ServerLimits, RelayPacketsToRecipientsThatDoNotReadStayUnderTheQueueCaps) {
  // The total of 6 MiB is below twice the 4 MiB for one recipient, so with two slow recipients
  // both limits have a part to play.
  constexpr std::size_t kPerRecipient = 4 << 20, kTotal = 6 << 20;
  ServerOptions options;
  options.hub.max_queue = kPerRecipient;
  options.hub.max_total_queue = kTotal;
  RunningServer server(options);
  WsTestClient attacker(server.port());
  attacker.send_text(R"({"type":0,"id":"abcd1234"})");
  std::vector<std::unique_ptr<RawClient>> sinks;
  std::vector<std::pair<std::string, std::string>> sessions;  // relay id, recipient
  for (const std::string sink_id : {"slow0001", "slow0002"}) {
    sinks.push_back(std::make_unique<RawClient>(server.port()));
    sinks.back()->send_text(R"({"type":0,"id":")" + sink_id + R"("})");
    // Two sessions for each of the two recipients, four in all, because each session brings a
    // budget of its own.
    for (int n = 0; n < 2; ++n) {
      sinks.back()->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":")" + sink_id + R"("})");
      auto frame = attacker.read();
      while (frame && frame->binary) frame = attacker.read();  // budgets of the sessions before
      const std::string relay_id(json::parse(text(frame)).at("newRtcSessionId").as_string());
      sessions.emplace_back(relay_id, sink_id);
      // The relay id must be logged in before packets can be sent under it. The budget this brings
      // is skipped when the next session is opened.
      attacker.send_text(R"({"type":0,"id":")" + relay_id + R"("})");
    }
  }
  const auto measure = [&](std::size_t packets_each) {
    const std::string payload(512 * 1024, 'r');
    for (std::size_t n = 0; n < packets_each; ++n)
      for (const auto& [relay_id, sink_id] : sessions) attacker.send_binary(relay(kRelayData, sink_id, relay_id, payload));
    // Messages of one connection are handled in order, so once this returns the server has dealt
    // with each packet sent above. Reading the stats earlier would measure a queue that is still
    // filling.
    settle(attacker, "abcd1234");
    return server.stats().queued_bytes;
  };
  // 80 MiB sent in budget-ignoring packets: far past both caps.
  const auto queued = measure(40);
  EXPECT_LE(queued, kTotal);
  // One recipient's queue stops at 4 MiB, so a larger sum means that both have something queued.
  // The check also guards against a pass in which nothing was queued at all.
  EXPECT_GT(queued, kPerRecipient) << "both recipients are queued to";
  // The server still routes for everyone else.
  WsTestClient listener(server.port());
  WsTestClient caller(server.port());
  listener.send_text(R"({"type":0,"id":"live0001"})");
  caller.send_text(R"({"type":0,"id":"caller01"})");
  caller.send_text(R"({"type":7,"callerId":"caller01","recipientId":"live0001"})");
  EXPECT_NE(text(listener.read()).find(R"("type":17)"), std::string::npos);
  // What was queued for the sinks is given back when they go.
  sinks.clear();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server.stats().queued_bytes > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.stats().queued_bytes, 0u);
}

TEST_F(ServerTest, IdsRelaySessionsAndProbesPerConnectionAreCapped) {
  auto many = client({});
  // Sixteen ids are accepted without an answer, so the first thing this client reads is the
  // refusal of the seventeenth.
  for (int n = 0; n < 16; ++n) many->send_text(R"({"type":0,"id":"id)" + std::to_string(100000 + n) + R"("})");
  many->send_text(R"({"type":0,"id":"one-too-many"})");
  EXPECT_EQ(text(many->read()), R"({"type":0,"success":false,"msg":"Too many session ids on one connection"})");

  auto listener = client({"abcd1234"});
  auto caller = client({"caller01"});
  // Eight sessions are opened and the ninth is refused. The listener does not log the relay ids
  // in, so sessions count from the request on.
  for (int n = 0; n < 8; ++n) {
    caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
    EXPECT_NE(text(listener->read()).find("newRtcSessionId"), std::string::npos);
  }
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  EXPECT_EQ(text(caller->read()), R"({"type":5,"success":false,"msg":"Too many relay sessions"})");

  // A prober learns only a handful of ids a second are not live.
  auto prober = client({"prober01"});
  const auto start = std::chrono::steady_clock::now();
  // Each recipient id is a different one that nobody holds, so without a limit there would be 300
  // answers.
  for (int n = 0; n < 300; ++n)
    prober->send_text(R"({"type":7,"callerId":"prober01","recipientId":")" + std::to_string(10000000 + n) + R"("})");
  int answers = 0;
  while (prober->read(300ms)) ++answers;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(answers, 10);
  // Allows a burst of 20, then 10 for each second, and one for rounding: a run of 1.5 s may see 20
  // + 15 + 1 = 36 answers. The time includes the sending and the last wait of 300 ms, which makes
  // the bound a little generous.
  EXPECT_LE(answers, 20 + static_cast<int>(10 * seconds) + 1);
}

TEST(ServerLimits, ConnectionsFromOneAddressAreCappedAndOtherAddressesAreServed) {
  ServerOptions options;
  options.max_per_address = 10;
  RunningServer server(options);
  std::vector<std::unique_ptr<RawClient>> held;
  // Held in a vector because a connection counts only while it is open. The tenth must still
  // succeed and the eleventh must fail.
  for (int n = 0; n < 10; ++n) held.push_back(std::make_unique<RawClient>(server.port()));
  EXPECT_ANY_THROW(RawClient extra(server.port()));
  EXPECT_NO_THROW(RawClient other(server.port(), "127.0.0.2"));
  held.pop_back();
  // The server learns of the closed connection a little later, on its own thread. Connecting
  // before the count has dropped below 10 would be refused.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server.stats().connections >= 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_NO_THROW(RawClient again(server.port()));
}

TEST(ServerOrigin, OnlyTheSiteItselfAndConfiguredOriginsMayOpenASignalingSocket) {
  ServerOptions options;
  options.allowed_origins = {"https://share.example"};
  RunningServer server(options);
  const auto own = "http://127.0.0.1:" + std::to_string(server.port());
  // The empty string sends no Origin header at all, as programs other than browsers do. The last
  // entry shows that letter case makes no difference.
  for (const std::string allowed : {std::string(), own, std::string("https://share.example"), std::string("HTTPS://SHARE.EXAMPLE")})
    EXPECT_NO_THROW(RawClient(server.port(), "127.0.0.1", allowed)) << allowed;
  // The third begins with an allowed origin, so comparing by prefix would wrongly accept it; the
  // fourth is the server's own host on another port. Browsers send null for pages without an
  // origin of their own.
  for (const std::string refused : {"https://evil.example", "null", "https://share.example.evil", "http://127.0.0.1:1"})
    EXPECT_ANY_THROW(RawClient(server.port(), "127.0.0.1", refused)) << refused;
}

// ---- operations ----------------------------------------------------------------

TEST(ServerOps, HealthAndMetricsCountWhatPassedAndWhatWasTurnedAway) {
  RunningServer server;
  const auto health = http_get(server.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.response.body(), "ok\n");

  RelayPair relay(server.port());
  for (int i = 0; i < 3; ++i) relay.listener.send_binary(::ferryhold::server::relay(kRelayData, "caller01", relay.relay_id, "12345"));
  // Reading the three packets first makes sure that they have been relayed before the counters are
  // fetched.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay.caller.read());
  WsTestClient squatter(server.port());
  squatter.send_text(R"({"type":0,"id":"abcd1234"})");  // taken
  ASSERT_TRUE(squatter.read());
  squatter.send_text(R"({"type":0,"id":"squat001"})");
  squatter.send_binary("x");  // no relay packet
  // The bad packet gets no answer, so this wait is what shows that it has been handled and
  // counted.
  settle(squatter, "squat001");

  const auto metrics = http_get(server.port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto& body = metrics.response.body();
  // The line breaks on both sides make this match whole lines: a count of 3 is not found inside
  // 30.
  const auto has = [&](const std::string& line) { return body.find("\n" + line + "\n") != std::string::npos; };
  // The listener, the caller and the squatter. The plain HTTP requests of this test are not
  // counted.
  EXPECT_TRUE(has("ferryhold_websockets 3")) << body;
  EXPECT_TRUE(has("ferryhold_relay_sessions 1")) << body;
  EXPECT_TRUE(has("ferryhold_relayed_packets_total 3")) << body;
  // The header counts as well as the payload: 3 * (17 + 5) = 66 bytes.
  EXPECT_TRUE(has("ferryhold_relayed_bytes_total " + std::to_string(3 * (kRelayHeader + 5)))) << body;
  EXPECT_TRUE(has(R"(ferryhold_refused_total{reason="id-in-use"} 1)")) << body;
  EXPECT_TRUE(has(R"(ferryhold_dropped_total{reason="bad-packet"} 1)")) << body;
  EXPECT_TRUE(has("# TYPE ferryhold_relayed_bytes_total counter")) << body;
}

TEST(ServerOps, ADrainClosesEveryConnectionWithGoingAwayAndEnds) {
  RunningServer server;
  WsTestClient a(server.port()), b(server.port());
  a.send_text(R"({"type":0,"id":"aaaa1111"})");
  b.send_text(R"({"type":0,"id":"bbbb2222"})");
  settle(a, "aaaa1111");
  settle(b, "bbbb2222");
  server.server().drain(5s);
  ASSERT_TRUE(a.closed_by_server(2s));
  ASSERT_TRUE(b.closed_by_server(2s));
  // 1001 is the close code for an endpoint that is going away, which tells a client that the
  // server is stopping and not that it did something wrong.
  EXPECT_EQ(a.close_code(), 1001);
  EXPECT_EQ(b.close_code(), 1001);
  // The 2 seconds are less than the drain's limit of 5, so run() has to end because the
  // connections are gone and not because time ran out.
  EXPECT_TRUE(server.ended_within(2s)) << "run() returns once the connections are gone";
}

TEST(ServerOps, ADrainEndsWithinItsLimitWhenAClientNeverAnswers) {
  RunningServer server;
  RawClient silent(server.port());  // upgraded, then never reads again
  // This client reads nothing after its upgrade, so no reply can show when the server is ready
  // with it; a short sleep has to do.
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  server.server().drain(300ms);
  EXPECT_TRUE(server.ended_within(3s));
  // The wait above allows 3 seconds, and this sets the tighter bound: the drain's 300 ms and some
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(ServerOps, JsonLogLinesKeepEveryPairAsAField) {
  // The fields are the inside of a JSON object, without its braces. Words that belong to no pair
  // are gathered in msg at the end, and a real tab in a value must come out as a backslash and a
  // t.
  struct Case {
    std::string line;
    std::string fields;
  };
  for (const auto& [line, fields] : std::vector<Case>{
           {"event=login conn=3 id=abcd1234", R"("event":"login","conn":"3","id":"abcd1234")"},
           {R"(event=connection-closed conn=7 reason="End of file")", R"("event":"connection-closed","conn":"7","reason":"End of file")"},
           {R"(event=refused origin="say \"hi\"")", R"("event":"refused","origin":"say \"hi\"")"},
           {"listening on 8787 event=x", R"("event":"x","msg":"listening on 8787")"},
           {"k=a\tb", R"("k":"a\tb")"},
       })
    EXPECT_EQ(logfmt_to_json_fields(line), fields) << line;
}

// The app's "Test connection": a real server answers with its round trip; every
// other outcome is told as the user can act on it.
class ServerProbe : public ::testing::Test {
 protected:
  // OpenSSL takes its default trust store from this variable, so the test CA counts as trusted. It
  // must be set before a Bridge is made, as the last part of the test below shows.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", testing::tls_fixture("ca.pem").c_str(), 1); }

  static std::string probe(Bridge& bridge, const std::string& url, const std::string& origin) {
    std::promise<CommandResult> answer;
    bridge.test_server(url, origin, [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    auto future = answer.get_future();
    // Longer than the 10 seconds after which the bridge itself gives up on a login, so that its
    // own message arrives first. This limit only keeps a lost callback from hanging the test.
    if (future.wait_for(30s) != std::future_status::ready) return "no answer";
    const auto result = future.get();
    if (const auto* error = std::get_if<CommandError>(&result)) return error->message;
    const auto& value = std::get<json::value>(result).as_object();
    // Turns both outcomes into one string, so that success and failure fit the same table; a
    // negative round trip becomes a text that no row expects.
    return value.at("round_trip_ms").as_int64() >= 0 ? "ok " + std::string(value.at("signaling_url").as_string()) : "bad";
  }

  testing::RecordingSink events_;
};

TEST_F(ServerProbe, AFerryholdServerAnswersAndEveryFailureSaysWhy) {
  const auto options = [](const char* certificate, std::vector<std::string> origins = {}) {
    ServerOptions o;
    if (certificate) {
      o.certificate = testing::tls_fixture(std::string(certificate) + ".pem");
      o.key = testing::tls_fixture(std::string(certificate) + ".key");
    }
    o.allowed_origins = std::move(origins);
    return o;
  };
  RunningServer plain(options(nullptr));
  RunningServer tls(options("localhost", {"https://share.example.org"}));
  // Its certificate is from a fixture for another name while the test connects to it as localhost,
  // so the name is the only thing that does not fit.
  RunningServer wrong_name(options("other.example"));
  const auto p = std::to_string(plain.port()), t = std::to_string(tls.port()), w = std::to_string(wrong_name.port());

  struct Case {
    std::string url, origin, expected;
  };
  // The rows that fail before any server answers rest on port 1 having no listener and on .invalid
  // being reserved, so that it does not resolve. The last row speaks TLS to the plain port, which
  // fails in the handshake and not at the certificate.
  const Case cases[] = {
      {"ws://127.0.0.1:" + p + "/signal", "http://127.0.0.1:" + p, "ok ws://127.0.0.1:" + p + "/signal"},
      {"wss://localhost:" + t + "/signal", "https://localhost:" + t, "ok wss://localhost:" + t + "/signal"},
      {"wss://localhost:" + t + "/signal", "https://share.example.org", "ok wss://localhost:" + t + "/signal"},
      {"wss://localhost:" + t + "/signal", "https://elsewhere.example",
       "The server refuses pages from https://elsewhere.example: start it with --allow-origin https://elsewhere.example"},
      {"wss://localhost:" + w + "/signal", "", "The server's certificate is for another name, not localhost"},
      {"ws://127.0.0.1:1/signal", "", "Connection refused by 127.0.0.1:1: no server is listening there"},
      {"wss://no-such-host.invalid/signal", "", "The server's name was not found: no-such-host.invalid"},
      {"ws://127.0.0.1:" + p + "/elsewhere", "",
       "Not a Ferryhold server: 127.0.0.1:" + p + " answered HTTP 404 instead of a signaling socket"},
      {"wss://127.0.0.1:" + p + "/signal", "", "Not a Ferryhold server: 127.0.0.1:" + p + " did not complete a secure connection"},
  };
  Bridge bridge(events_);
  for (const auto& c : cases) {
    const auto answer = probe(bridge, c.url, c.origin);
    // Only the beginning is compared, so an answer may go on after the expected text; the whole
    // answer is printed when it differs.
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << c.url << " from " << c.origin << ": " << answer;
  }

  // A WebSocket server that is not ours opens the socket but never answers a login.
  testing::WsTestServer stranger;
  EXPECT_EQ(probe(bridge, stranger.url("/signal"), ""),
            "Not a Ferryhold server: 127.0.0.1:" + std::to_string(stranger.port()) + " did not answer a login within 10 seconds");

  // Without the test CA in the trust store, the same server is not trusted.
  const auto empty = std::filesystem::temp_directory_path() / "ferryhold-no-ca.pem";
  // Creates an empty file: a trust store without a single CA.
  std::ofstream(empty).close();
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  // The variable points to the empty store only while this Bridge is constructed and is put back
  // before the probe. The result therefore depends on the trust store being read at construction;
  // loading it later would find the test CA and the probe would succeed.
  Bridge untrusting(events_);
  setenv("SSL_CERT_FILE", testing::tls_fixture("ca.pem").c_str(), 1);
  EXPECT_EQ(probe(untrusting, "wss://localhost:" + t + "/signal", ""),
            "The server's certificate is not trusted (unable to get local issuer certificate): add its CA to this computer's "
            "trust store");
  std::filesystem::remove(empty);
}

}  // namespace
}  // namespace ferryhold::server
