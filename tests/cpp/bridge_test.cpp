// The WebSocket bridge against a real WebSocket server on loopback.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include "bridge/bridge.h"
#include "bridge/chosen_files.h"
#include "support/recorders.h"
#include "support/ws_test_server.h"

namespace ferryhold {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::LogCapture;
using testing::Received;
using testing::RecordingSink;
using testing::WsTestServer;

// "ok <json>" or "error <text>"
std::string show(const CommandResult& result) {
  // get_if gives null when the result holds the other alternative, so the std::get below is
  // reached only for a CommandError.
  if (auto* value = std::get_if<boost::json::value>(&result)) return "ok " + boost::json::serialize(*value);
  return "error " + std::get<CommandError>(result).message;
}

// Each test gets its own bridge, event sink and log capture, so generations start at 0 again. The
// helpers turn the bridge's callback commands into blocking calls that return the text made by
// show().
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenSSL's own variable: the test CA stands in for the system's trust store.
    setenv("SSL_CERT_FILE", testing::tls_fixture("ca.pem").c_str(), 1);
  }

  template <typename Start>
  std::string call(Start start) {
    // The callback shares ownership of the promise: a reply that comes after the wait has timed
    // out still finds a live promise, although this function has returned.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    start([promise](CommandResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(20s) != std::future_status::ready) return "timeout";
    return show(future.get());
  }

  std::string connect(const std::string& id, const std::string& url) {
    // Capturing by reference works because call() runs this lambda before it returns; only the
    // reply may come later.
    return call([&](Reply r) { bridge_->ws_connect(id, url, std::move(r)); });
  }
  std::string send(const std::string& id, const std::string& text) {
    return call([&](Reply r) { bridge_->ws_send(id, text, std::move(r)); });
  }
  std::string send_binary(const std::string& id, std::vector<std::uint8_t> data) {
    return call([&](Reply r) { bridge_->ws_send_binary(id, std::move(data), std::move(r)); });
  }
  std::string close(const std::string& id) {
    return call([&](Reply r) { bridge_->ws_close(id, std::move(r)); });
  }

  // Looks anywhere in the list for an exact match of kind and bytes, so it proves arrival but not
  // order or number.
  static bool has(const std::vector<Received>& all, Received::Kind kind, const std::string& data) {
    for (const auto& r : all)
      if (r.kind == kind && r.data == data) return true;
    return false;
  }

  LogCapture logs_;
  RecordingSink events_;
  // Declared last, so it is destroyed first: the bridge was given events_ by reference, and the
  // sink and the log capture must outlive its tasks.
  std::unique_ptr<Bridge> bridge_ = std::make_unique<Bridge>(events_);
};

TEST_F(BridgeTest, GenerationsCountFromZeroAcrossIdsAndAFailedConnectUsesNone) {
  WsTestServer server;
  EXPECT_EQ(connect("main", server.url()), "ok 0");
  EXPECT_EQ(connect("other", server.url()), "ok 1");
  // rfind with position 0 can match only at the start, which makes it a prefix test: 0 means the
  // text begins this way. The rest of the message is left open here.
  EXPECT_EQ(connect("main", "ws://127.0.0.1:1/").rfind("error WebSocket connect failed: ", 0), 0u);
  // The failed attempt just before used up no number, so this connection follows 1 with 2.
  EXPECT_EQ(connect("third", server.url()), "ok 2");
  ASSERT_TRUE(events_.wait_for_event("ws-open-third"));
  // Only the first connect of "main" opened anything, so its failed second attempt must not add an
  // event here.
  EXPECT_EQ(events_.named("ws-open-main"), (std::vector<Event>{{"ws-open-main", "0"}}));
  EXPECT_EQ(events_.named("ws-open-other"), (std::vector<Event>{{"ws-open-other", "1"}}));
  EXPECT_EQ(events_.named("ws-open-third"), (std::vector<Event>{{"ws-open-third", "2"}}));
}

TEST_F(BridgeTest, ConnectFailuresRejectWithTheDescriptionAndRegisterNothing) {
  WsTestServer declining({.decline_handshake = true});
  WsTestServer plain;
  struct Case {
    std::string url;
    std::string description;  // part of the text after the prefix
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/", "unsupported URL scheme: http"},
      {"ftp://example.com/", "unsupported URL scheme: ftp"},
      {"not a url", "invalid URL"},
      {"ws:///path", "URL has no host"},
      {"ws://127.0.0.1:1/", "refused"},
      {declining.url(), "answered HTTP 403 instead of a signaling socket"},
      {"ws://no-such-host.invalid/", ""},
  };
  // The same id is reused for each attempt. If one of them left an entry behind, the send after
  // the loop would list it, and if one consumed a generation, the last connect would not answer 0.
  for (const auto& c : cases) {
    const auto answer = connect("main", c.url);
    EXPECT_EQ(answer.rfind("error WebSocket connect failed: ", 0), 0u) << c.url << " -> " << answer;
    EXPECT_NE(answer.find(c.description), std::string::npos) << c.url << " -> " << answer;
  }
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(send("main", "x"), "error Connection not found. ID: main, Available: []");
  EXPECT_EQ(connect("main", plain.url()), "ok 0");
}

// The app's bridge reaches the signaling server alone: a page that ran foreign
// script could otherwise make the host open sockets anywhere.
TEST_F(BridgeTest, OnceRestrictedOnlyTheSignalingOriginIsReached) {
  WsTestServer signaling;
  WsTestServer other;
  bridge_->allow(signaling.url());
  const auto port = std::to_string(signaling.port());
  // Each URL differs from the allowed origin in one respect: the port, the scheme, the host's
  // spelling, or the missing port. "localhost" is refused although it usually names the same
  // machine, so hosts are compared as written and not by address.
  for (const auto& url : {other.url(), "wss://127.0.0.1:" + port + "/signal", "ws://localhost:" + port + "/signal",
                          std::string("ws://127.0.0.1/signal")})
    EXPECT_EQ(connect("main", url), "error WebSocket connect failed: only the signaling server may be reached") << url;
  // The refusal must come before any socket is opened; a short wait without a peer shows that no
  // connection reached this server.
  EXPECT_EQ(other.peer(0, 300ms), nullptr) << "nothing reached the other server";
  // Any path of the right origin is fine.
  EXPECT_EQ(connect("main", "ws://127.0.0.1:" + port + "/elsewhere"), "ok 0");
}

TEST_F(BridgeTest, TheOpeningHandshakeCarriesOnlyTheHeadersTheStandardRequires) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url("/signal?room=7")), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  // The raw request is read line by line. getline strips only the line feed, so each line keeps
  // its carriage return and the blank line that ends the headers reads as "\r".
  std::istringstream request(peer->request());
  std::string line;
  std::getline(request, line);
  EXPECT_EQ(line, "GET /signal?room=7 HTTP/1.1\r");
  std::set<std::string> names;
  while (std::getline(request, line) && line != "\r") {
    auto name = line.substr(0, line.find(':'));
    // Header names are case-insensitive, so they are lowered before being compared as a set.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    names.insert(name);
    if (name == "host") EXPECT_EQ(line, "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r");
  }
  // Comparing whole sets makes an extra header fail as well as a missing one, for example a
  // User-Agent or an Origin.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
}

TEST_F(BridgeTest, MessagesTravelBothWaysTaggedWithTheGeneration) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(send("main", "h\xC3\xA9llo \"quoted\""), "ok null");
  EXPECT_EQ(send_binary("main", {0, 1, 127, 128, 255}), "ok null");
  ASSERT_TRUE(peer->wait_for([](auto& all) { return all.size() >= 2; }));
  EXPECT_TRUE(has(peer->received(), Received::Text, "h\xC3\xA9llo \"quoted\""));
  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_TRUE(has(peer->received(), Received::Binary, std::string("\x00\x01\x7f\x80\xff", 5)));

  peer->send_text("line\nwith \"quotes\" and \xE2\x82\xAC");
  peer->send_binary(std::string("\x00\x0a\xff", 3));
  peer->send_binary(std::string());
  // Four events are due: the open, one text and two binary messages. Waiting for fewer could read
  // the lists below before the last message is in.
  ASSERT_TRUE(events_.wait_for([](auto& all) { return all.size() >= 4; }));
  EXPECT_EQ(events_.named("ws-message-main"),
            (std::vector<Event>{{"ws-message-main", "[0,\"line\\nwith \\\"quotes\\\" and \xE2\x82\xAC\"]"}}));
  // Binary data reaches the page as a JSON array of numbers after the generation; an empty message
  // still gives an event, with an empty array.
  EXPECT_EQ(events_.named("ws-binary-main"),
            (std::vector<Event>{{"ws-binary-main", "[0,[0,10,255]]"}, {"ws-binary-main", "[0,[]]"}}));
}

TEST_F(BridgeTest, RejectionTextsAreExact) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  ASSERT_EQ(connect("we\"ird\\id", server.url()), "ok 1");
  const auto answer = send("nobody", "x");
  // Ids are listed as JSON strings, so the quote and the backslash in the second id appear
  // escaped. Both orders are accepted, as the test does not fix the order of the listing.
  const std::string a = "\"main\"", b = "\"we\\\"ird\\\\id\"";
  EXPECT_TRUE(answer == "error Connection not found. ID: nobody, Available: [" + a + ", " + b + "]" ||
              answer == "error Connection not found. ID: nobody, Available: [" + b + ", " + a + "]")
      << answer;
  // Unlike the text command, the binary one does not name the id or list what is available.
  EXPECT_EQ(send_binary("nobody", {1}), "error Connection not found");
  // Closing an id that does not exist counts as success, so a caller may close twice without
  // handling an error.
  EXPECT_EQ(close("nobody"), "ok null");
  EXPECT_EQ(send("main", "still here"), "ok null");
}

TEST_F(BridgeTest, ReplacingAConnectionClosesTheOldOneWhoseEventsKeepTheirGeneration) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  auto first = server.peer(0);
  ASSERT_EQ(connect("main", server.url()), "ok 1");
  auto second = server.peer(1);
  ASSERT_TRUE(first && second);

  // The old connection was sent Close; the server's answer ends its reader.
  EXPECT_TRUE(first->wait_for([](auto& all) {
    // Scans the whole list, since the close need not be the only thing the old peer has received.
    for (auto& r : all)
      if (r.kind == Received::Close) return true;
    return false;
  }));
  ASSERT_TRUE(events_.wait_for_event("ws-close-main"));
  // Both connections share the event name "ws-close-main", so the payload alone tells them apart:
  // 0 is the replaced one. A listener that ignored it would take the new connection for closed.
  EXPECT_EQ(events_.named("ws-close-main"), (std::vector<Event>{{"ws-close-main", "0"}}));
  // The old writer ends after the new entry is in place. It compares its own generation, 0, with
  // the registered one, 1, and must leave the entry alone, or the send below would find nothing.
  EXPECT_TRUE(logs_.wait_for(
      "info|[WS Write] Task ending, NOT removing connection id=main - gen mismatch (ours=0, current=1)"));
  EXPECT_TRUE(logs_.contains("warn|[ws_connect] Closing existing connection id=main gen=0 before inserting new gen=1"));

  EXPECT_EQ(send("main", "to the new one"), "ok null");
  EXPECT_TRUE(second->wait_for([&](auto& all) { return has(all, Received::Text, "to the new one"); }));
  // The wait above has already seen the text arrive at the second peer, so this checks that it was
  // not sent to both.
  EXPECT_FALSE(has(first->received(), Received::Text, "to the new one"));
}

TEST_F(BridgeTest, AfterThePeerClosesOneCloseEventThenSendsFindNothing) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  peer->close(1000, "bye");
  ASSERT_TRUE(events_.wait_for_event("ws-close-main"));
  EXPECT_TRUE(logs_.wait_for("warn|[WS Read] Received close frame gen=0: code=1000 reason=\"bye\""));

  // The entry stays until the writer tries: this send is queued, fails, and unregisters.
  EXPECT_EQ(send("main", "too late"), "ok null");
  std::string answer;
  // When the writer fails and unregisters is a matter of timing, so sends are repeated until one
  // is rejected. 200 tries with 10 ms pauses bound the loop at about two seconds plus the calls
  // themselves.
  for (int i = 0; i < 200 && answer.rfind("error", 0) != 0; ++i) {
    answer = send("main", "too late");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer, "error Connection not found. ID: main, Available: []");
  EXPECT_TRUE(logs_.contains("info|[WS Write] Task ending, removing OUR connection id=main gen=0"));
  // Gives a second close event time to show up before the count is taken; without the pause a late
  // duplicate would go unnoticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.named("ws-close-main").size(), 1u);
  // A close made by the peer is an orderly end and must not be reported as an error too.
  EXPECT_TRUE(events_.named("ws-error-main").empty());
}

TEST_F(BridgeTest, ACloseRequestSendsACloseFrameAndNothingQueuedBehindIt) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(send("main", "before"), "ok null");
  EXPECT_EQ(close("main"), "ok null");
  const auto after = send("main", "after");
  // Both answers are valid: the writer may or may not have removed the entry by the time this send
  // is looked up. What must hold either way is that "after" never reaches the peer, which is
  // checked below.
  EXPECT_TRUE(after == "ok null" || after.rfind("error Connection not found", 0) == 0) << after;

  ASSERT_TRUE(events_.wait_for_event("ws-close-main"));  // the server answered our close frame
  EXPECT_EQ(events_.named("ws-close-main"), (std::vector<Event>{{"ws-close-main", "0"}}));
  EXPECT_TRUE(has(peer->received(), Received::Text, "before"));
  EXPECT_FALSE(has(peer->received(), Received::Text, "after"));
  EXPECT_TRUE(has(peer->received(), Received::Close, ""));  // no status code, no reason
  EXPECT_TRUE(logs_.contains("info|[WS Write] Close command received gen=0 - breaking loop"));
  // By the time the close event is out the entry must be gone, so this send has just one permitted
  // answer, unlike the one right after the close.
  EXPECT_EQ(send("main", "x"), "error Connection not found. ID: main, Available: []");
}

TEST_F(BridgeTest, APingIsAnsweredWithItsPayload) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  peer->ping("are you there?");
  // The payload must come back unchanged, since a WebSocket pong carries the data of the ping it
  // answers.
  EXPECT_TRUE(peer->wait_for([](auto& all) { return has(all, Received::Pong, "are you there?"); }));
  EXPECT_TRUE(logs_.wait_for("debug|[WS Read] Received ping, sending pong"));
  EXPECT_TRUE(logs_.wait_for("debug|[WS Write] Sending pong response"));
}

TEST_F(BridgeTest, ReadErrorsGiveAnErrorEventThenACloseEventAndNothingAfter) {
  struct Case {
    const char* what;
    std::function<void(WsTestServer::Peer&)> provoke;
  };
  // The two size cases are one byte over their limit: 67,108,865 bytes for a message and
  // 16,777,217 for a frame. The second is far below the message limit, so only the frame limit can
  // reject it.
  const Case cases[] = {
      {"connection dropped", [](auto& peer) { peer.drop(); }},
      {"message over 64 MiB", [](auto& peer) { peer.send_binary(std::string(64 * 1024 * 1024 + 1, 'x'), false); }},
      {"frame over 16 MiB", [](auto& peer) { peer.send_binary(std::string(16 * 1024 * 1024 + 1, 'x'), true); }},
  };
  // Counts along with the bridge, which lives through all cases while each case has its own
  // server; every successful connect must answer with this number.
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    WsTestServer server;
    // A new id per case keeps the events apart, because events_ still holds those of the earlier
    // cases.
    const auto id = "conn" + std::to_string(generation);
    ASSERT_EQ(connect(id, server.url()), "ok " + std::to_string(generation)) << c.what;
    auto peer = server.peer(0);
    ASSERT_TRUE(peer);
    c.provoke(*peer);
    ASSERT_TRUE(events_.wait_for_event("ws-close-" + id, 30s)) << c.what;
    // Leaves room for a stray third event, which the exact count below would then catch.
    std::this_thread::sleep_for(100ms);
    std::vector<Event> ending;
    // Picks this connection's events by their "-conn0" style ending and leaves out the open. The
    // order of arrival is kept, so index 0 must be the error and index 1 the close.
    for (const auto& e : events_.events())
      if (e.name.ends_with("-" + id) && e.name != "ws-open-" + id) ending.push_back(e);
    ASSERT_EQ(ending.size(), 2u) << c.what;
    EXPECT_EQ(ending[0].name, "ws-error-" + id) << c.what;
    // For generation 0 the payload must start with [0," which is an array of the generation and a
    // text. The text itself is not fixed, as it differs between the causes.
    EXPECT_EQ(ending[0].payload.rfind("[" + std::to_string(generation) + ",\"", 0), 0u) << ending[0].payload;
    EXPECT_EQ(ending[1], (Event{"ws-close-" + id, std::to_string(generation)})) << c.what;
    ++generation;
  }
}

TEST_F(BridgeTest, TlsWithATrustedCaConnectsAndAForeignHostNameIsRefused) {
  // Accepted because SetUpTestSuite pointed OpenSSL at the test CA before any bridge was created.
  WsTestServer good({.certificate = WsTestServer::Certificate::Localhost});
  ASSERT_EQ(connect("main", good.url()), "ok 0");
  auto peer = good.peer(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(send("main", "over tls"), "ok null");
  EXPECT_TRUE(peer->wait_for([](auto& all) { return has(all, Received::Text, "over tls"); }));
  peer->send_text("back");
  EXPECT_TRUE(events_.wait_for_event("ws-message-main"));

  // The refusal text blames the name and not the issuer, so the chain was accepted and the host
  // name check is what stops the connection.
  WsTestServer wrong_name({.certificate = WsTestServer::Certificate::OtherHost});
  const auto refused = connect("other", wrong_name.url());
  EXPECT_EQ(refused.rfind("error WebSocket connect failed: ", 0), 0u) << refused;
  EXPECT_EQ(refused, "error WebSocket connect failed: The server's certificate is for another name, not localhost");
  // Speaking plain WebSocket to the TLS port must fail as a normal rejection too, without hanging.
  EXPECT_EQ(connect("plain-to-tls", "ws://localhost:" + std::to_string(good.port()) + "/").rfind("error", 0), 0u);
}

TEST_F(BridgeTest, CommandsWriteTheirLogLines) {
  WsTestServer server;
  const auto url = server.url();
  ASSERT_EQ(connect("main", url), "ok 0");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 10 characters, 20 bytes
  EXPECT_EQ(send("main", accents), "ok null");
  EXPECT_EQ(send("ghost", "x"), "error Connection not found. ID: ghost, Available: [\"main\"]");
  // 79 ASCII bytes then a two-byte character: the preview stops before it.
  const std::string long_text = std::string(79, 'a') + "\xC3\xA9" + "tail";
  // The text has 79 + 2 + 4 = 85 bytes, the "85 chars" expected in the log below: the lines count
  // bytes. A cut after 80 bytes would fall inside the two-byte character, so the preview keeps 79.
  EXPECT_EQ(send("main", long_text), "ok null");
  ASSERT_TRUE(peer->wait_for([&](auto& all) { return has(all, Received::Text, long_text); }));
  peer->send_text("hi");
  ASSERT_TRUE(events_.wait_for_event("ws-message-main"));
  // Waiting for the reader's line here, after the writer's text has reached the peer, lets most of
  // the lines below be looked up without waiting.
  ASSERT_TRUE(logs_.wait_for("info|[WS Read] Received text (2 chars) gen=0"));

  // The accented text is logged as 20 chars, its length in bytes, and is shown whole. The dots are
  // added even when nothing was cut off.
  for (const std::string line : {
           "info|[ws_connect] Connecting to " + url + " with id=main",
           std::string("info|[ws_connect] Connected successfully"),
           std::string("info|[ws_connect] Connection id=main gen=0 inserted into map"),
           std::string("info|[ws_connect] Emitted ws-open-main with gen=0"),
           std::string("info|[ws_send] Looking for connection id=main"),
           std::string("info|[ws_send] Available connections: [\"main\"]"),
           std::string("info|[ws_send] Found connection gen=0, sending 20 chars"),
           std::string("error|[ws_send] Connection not found for id=ghost, available: [\"main\"]"),
           std::string("info|[WS Read] Task started for connection id=main gen=0"),
           std::string("info|[WS Write] Task started for connection id=main gen=0"),
           "info|[WS Write] Sending text (20 chars): " + accents + "...",
           "info|[WS Write] Sending text (85 chars): " + std::string(79, 'a') + "...",
           std::string("info|[WS Write] Send completed successfully"),
       }) {
    EXPECT_TRUE(logs_.contains(line)) << line;
  }
  EXPECT_EQ(connect("bad", "ws://127.0.0.1:1/").rfind("error", 0), 0u);
  bool failure_logged = false;
  // Only the start of the line is compared, since the reason after it comes from the failed
  // connect.
  for (const auto& line : logs_.lines()) failure_logged |= line.rfind("error|[ws_connect] Connection failed: ", 0) == 0;
  EXPECT_TRUE(failure_logged);
}

// The page fires commands without waiting for their answers; they must take
// effect in the order they were made, the connect included.
TEST_F(BridgeTest, UnawaitedCommandsOnOneConnectionTakeEffectInTheOrderMade) {
  WsTestServer server;
  constexpr int kMessages = 3000;
  // Replies do not run on the test's thread when it waits for them, so the list they fill needs a
  // lock.
  std::mutex mutex;
  std::vector<std::string> answers;
  const auto record = [&](CommandResult result) {
    std::lock_guard lock(mutex);
    answers.push_back(show(result));
  };
  bridge_->ws_connect("main", server.url(), record);
  for (int i = 0; i < kMessages; ++i) {
    // Every third message is binary and carries its index in two bytes, high byte first: 2999
    // becomes 11 and 183, as 11 * 256 + 183 = 2999. Mixing the kinds shows that texts and binaries
    // share one order.
    if (i % 3 == 2)
      bridge_->ws_send_binary("main", {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, record);
    else
      bridge_->ws_send("main", std::to_string(i), record);
  }
  bridge_->ws_close("main", record);
  // Made after the close, so it must be answered without ever reaching the server.
  bridge_->ws_send("main", "after close", record);

  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  // The close frame is the last thing the server should see, so its arrival means the messages
  // before it are complete.
  ASSERT_TRUE(peer->wait_for([](auto& all) { return !all.empty() && all.back().kind == Received::Close; }, 30s));
  const auto received = peer->received();
  // The extra one is the close frame. A message lost, doubled or written after the close changes
  // the count.
  ASSERT_EQ(received.size(), std::size_t(kMessages) + 1);
  for (int i = 0; i < kMessages; ++i) {
    const auto expected = i % 3 == 2 ? Received{Received::Binary, std::string{char(i >> 8), char(i & 0xff)}}
                                     : Received{Received::Text, std::to_string(i)};
    ASSERT_EQ(received[i].kind, expected.kind) << "message " << i;
    ASSERT_EQ(received[i].data, expected.data) << "message " << i;
  }

  std::lock_guard lock(mutex);
  // 3,000 messages plus the connect, the close and the send behind it make 3,003 answers.
  ASSERT_EQ(answers.size(), std::size_t(kMessages) + 3);
  EXPECT_EQ(answers.front(), "ok 0");  // the connect answers before anything queued behind it
  // Everything else is queued, the send behind the close too, which is never written.
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok null") << i;
}

TEST_F(BridgeTest, ConnectingHasATimeLimitAndHoldsUpNoOtherId) {
  // Accepts TCP and never answers the WebSocket handshake.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. No accept is called: the listening socket's backlog is
  // enough for the TCP connect to succeed, so the client is left waiting for the handshake answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  WsTestServer server;
  ASSERT_EQ(connect("other", server.url()), "ok 0");

  auto stalled = std::make_shared<std::promise<CommandResult>>();
  const auto started = std::chrono::steady_clock::now();
  // Started directly and not through call(), which would block until the answer and leave no
  // chance to use the other connection meanwhile.
  bridge_->ws_connect("slow", "ws://127.0.0.1:" + std::to_string(port) + "/",
                      [stalled](CommandResult result) { stalled->set_value(std::move(result)); });
  // Meanwhile the other connection works as usual.
  EXPECT_EQ(send("other", "not held up"), "ok null");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for([](auto& all) { return all.size() == 1; }));

  auto answer = stalled->get_future();
  // The wait is longer than the 15 seconds allowed below, so a limit that is merely too long fails
  // with a measured time and not as a missing answer.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(show(answer.get()).rfind("error WebSocket connect failed: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // A connect that timed out must leave no entry behind.
  EXPECT_EQ(send("slow", "x").rfind("error Connection not found", 0), 0u);
}

TEST_F(BridgeTest, ShuttingDownWithOpenConnectionsEndsCleanly) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  ASSERT_EQ(send("main", "x"), "ok null");
  // Destroys the bridge while events_ and logs_ still exist, so tasks that are ending can still
  // report to them.
  bridge_.reset();  // must not hang or crash with tasks still running
  SUCCEED();
}

// The page's side of the inlet: a plain WebSocket client that says where it comes from.
class InletClient {
 public:
  // Throws when the handshake is refused.
  InletClient(const std::string& url, const std::string& origin) : ws_(io_) {
    const auto rest = url.substr(std::string("ws://").size());
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    const auto port = static_cast<unsigned short>(std::stoi(rest.substr(colon + 1, slash - colon - 1)));
    boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](auto& request) {
      if (!origin.empty()) request.set(boost::beast::http::field::origin, origin);
    }));
    ws_.handshake(rest.substr(0, slash), rest.substr(slash));
  }
  void send(bool binary, const std::string& data) {
    ws_.binary(binary);
    ws_.write(boost::asio::buffer(data));
  }
  std::string read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  // Must stay above ws_, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Adds the page's local entrance to the bridge fixture: the tests still connect to a server
// through the bridge, then send frames through a separate socket opened at the inlet's URL.
class InletTest : public BridgeTest {
 protected:
  // Runs before each test body, so the permitted origin is set before any inlet is asked for.
  void SetUp() override { bridge_->accept_inlet_from("ferryhold://app"); }
  std::string inlet_url() {
    const auto answer = call([&](Reply r) { bridge_->ws_inlet(std::move(r)); });
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    // The answer is "ok " followed by JSON, so the three leading characters are dropped before
    // parsing. An error answer would make the parse throw and end the test.
    return std::string(boost::json::parse(answer.substr(3)).at("url").as_string());
  }
};

TEST_F(InletTest, FramesFromThePageLeaveOnTheirConnectionInOrderAndUnchanged) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  const auto url = inlet_url();
  EXPECT_EQ(url, inlet_url());  // one inlet per run
  EXPECT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u);

  InletClient page(url + "/main", "ferryhold://app");
  std::vector<Received> sent;
  for (int i = 0; i < 600; ++i) {
    // Sizes from empty to a full mebibyte, every byte value, and text frames between.
    const std::size_t size = i == 300 ? 1024 * 1024 : (i * 7919) % 70000;
    std::string bytes(size, '\0');
    for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((b * 31 + i) & 0xff);
    // A relay packet starts with its code; the bytes of the host's own messages are never one.
    if (size > 0 && static_cast<std::uint8_t>(bytes[0]) >= 0xFC && static_cast<std::uint8_t>(bytes[0]) <= 0xFE) bytes[0] = 4;
    const bool text = i % 50 == 49;
    if (text) bytes = "{\"type\":-1,\"sessionId\":\"" + std::to_string(i) + "\"}";
    page.send(!text, bytes);
    sent.push_back({text ? Received::Text : Received::Binary, bytes});
  }
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for([&](auto& all) { return all.size() >= sent.size(); }, 30s));
  const auto received = peer->received();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(received[i].kind, sent[i].kind) << "frame " << i;
    ASSERT_EQ(received[i].data, sent[i].data) << "frame " << i;
  }
}

TEST_F(InletTest, AFileSealedByTheHostLeavesInTurnAndOnlyItsAnswerComesBack) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  const auto path = std::filesystem::temp_directory_path() / ("ferryhold-inlet-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "file bytes";
  chosen_files().add(path);
  struct stat st {};
  ::stat(path.c_str(), &st);
  const auto handle = chosen_files().find(path.filename().string(), 10, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  ASSERT_TRUE(handle);

  InletClient page(inlet_url() + "/main", "ferryhold://app");
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  page.send(true, std::string("\xFD") + be32(1) + std::string(32, 'k'));
  page.send(true, "before");
  std::string seal = std::string("\xFE") + "recipi01sender01" + be32(1) + be32(5) + '\x01';
  seal += std::string(1, '\0') + be32(2) + "<<" + '\x01' + be32(*handle) + std::string(8, '\0') + be32(10);
  page.send(true, seal);
  page.send(true, "after");
  EXPECT_EQ(page.read(), R"({"sealed":5})");

  auto peer = server.peer(0);
  ASSERT_TRUE(peer->wait_for([](auto& all) { return all.size() >= 3; }));
  const auto received = peer->received();
  ASSERT_EQ(received.size(), 3u);  // the key stays in the host
  EXPECT_EQ(received[0].data, "before");
  EXPECT_EQ(received[1].data.size(), 1 + 16 + 12 + 12 + 16u);
  EXPECT_EQ(received[1].data.substr(0, 17), "\x04recipi01sender01");
  EXPECT_EQ(received[2].data, "after");
  std::filesystem::remove(path);
}

TEST_F(InletTest, OnlyThePageWithTheTokenGetsIn) {
  WsTestServer server;
  ASSERT_EQ(connect("main", server.url()), "ok 0");
  const auto url = inlet_url();
  // The URL ends in the token, so cutting after the last slash separates the address from it and
  // lets the cases below put the parts together wrongly.
  const auto base = url.substr(0, url.rfind('/') + 1);
  const auto token = url.substr(url.rfind('/') + 1);
  auto wrong = token;
  // Changes a single character and always to a different one, whatever was there, so the token
  // keeps its length and is still wrong.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  // Each attempt spoils one thing, the path or the origin, and keeps the rest valid, so a refusal
  // can be traced to that one check.
  const struct {
    const char* what;
    std::string url;
    std::string origin;
  } refused[] = {
      {"a wrong token", base + wrong + "/main", "ferryhold://app"},
      {"no token", base + "main", "ferryhold://app"},
      {"no connection id", url, "ferryhold://app"},
      {"an id with a path in it", url + "/../main", "ferryhold://app"},
      {"a web site's page", url + "/main", "https://attacker.example"},
      {"no origin (not a browser page)", url + "/main", ""},
  };
  for (const auto& attempt : refused)
    EXPECT_THROW(InletClient(attempt.url, attempt.origin), boost::system::system_error) << attempt.what;
  // The correct URL and origin still work after the refusals, so a failed attempt does not use up
  // or lock the token.
  InletClient page(url + "/main", "ferryhold://app");
  page.send(false, "after the refusals");
  auto peer = server.peer(0);
  ASSERT_TRUE(peer->wait_for([](auto& all) { return !all.empty(); }));
  // Only the accepted page's text may have been passed on to the server.
  EXPECT_EQ(peer->received().size(), 1u);
  EXPECT_TRUE(logs_.contains("warn|[inlet] Refused a connection (wrong path or origin)"));
}

}  // namespace
}  // namespace ferryhold
