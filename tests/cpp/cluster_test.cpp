// ferryhold-server nodes joined through a real nats-server (JetStream on, in a
// temporary folder, on a free loopback port), each node its own process.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster.h"
#include "support/signal_helpers.h"

namespace ferryhold::server {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::WsTestClient;
namespace json = boost::json;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

unsigned short free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A child process whose output goes to a file.
class Process {
 public:
  Process(std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
    fs::remove(log_);  // a restart's log must not show the last run's lines
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  Process(const Process&) = delete;
  ~Process() { end(SIGKILL); }

  std::string output() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool says(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }
  void signal(int number) { kill(pid_, number); }
  void end(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

class NatsServer {
 public:
  // With `config`, the server reads it (its listen address and JetStream store filled in).
  explicit NatsServer(const fs::path& folder, std::string config = {})
      : folder_(folder), port_(free_port()), config_(std::move(config)) {
    start();
  }
  std::string url(const char* scheme = "nats") const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
  void start() {
    std::vector<std::string> args{FERRYHOLD_NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(port_), "-js", "-sd",
                                  (folder_ / "jetstream").string()};
    if (!config_.empty()) {
      std::ofstream(folder_ / "nats.conf") << config_;
      args.insert(args.end(), {"-c", (folder_ / "nats.conf").string()});
    }
    process_ = std::make_unique<Process>(args, folder_ / "nats.log");
    ASSERT_TRUE(process_->says("Server is ready")) << process_->output();
  }
  void stop() { process_.reset(); }

 private:
  fs::path folder_;
  unsigned short port_;
  std::string config_;
  std::unique_ptr<Process> process_;
};

// One ferryhold-server node of the cluster.
class Node {
 public:
  Node(const fs::path& folder, const std::string& nats_url, const std::string& name, std::vector<std::string> extra = {},
       bool joins = true)
      : process_(arguments(nats_url, name, std::move(extra)), folder / (name + ".log")) {
    EXPECT_TRUE(process_.says(joins ? "event=nats-connected" : "event=listening")) << process_.output();
    std::smatch match;
    const auto log = process_.output();
    if (std::regex_search(log, match, std::regex(R"(event=listening .*port=(\d+))"))) port_ = std::stoi(match[1]);
  }
  unsigned short port() const { return port_; }
  Process& process() { return process_; }
  std::string metrics() const { return http_get(port_, "GET", "/metrics").response.body(); }
  // Waits until this node knows of `count` ids held elsewhere.
  bool knows_remote_ids(int count, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] { return metrics().find("ferryhold_cluster_remote_ids " + std::to_string(count) + "\n") != std::string::npos; },
                      limit);
  }

 private:
  static std::vector<std::string> arguments(const std::string& nats_url, const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{FERRYHOLD_SERVER_BINARY, "--port", "0", "--nats", nats_url, "--node", name, "--relay-window", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Process process_;
  unsigned short port_ = 0;
};

std::unique_ptr<WsTestClient> login(const Node& node, std::initializer_list<std::string> ids) {
  auto c = std::make_unique<WsTestClient>(node.port());
  for (const auto& id : ids) c->send_text(R"({"type":0,"id":")" + id + R"("})");
  return c;
}

// Whether caller01's messages reach `holder` of abcd1234 within a few seconds (the
// nodes' maps catch up in milliseconds).
bool reaches_abcd1234(WsTestClient& caller, WsTestClient& holder) {
  return eventually([&] {
    caller.send_text(R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})");
    return text(holder.read(200ms)).find(R"("type":17)") != std::string::npos;
  }, 5s);
}

std::string gone(const std::string& target, const std::string& peer) {
  return R"({"type":19,"targetId":")" + target + R"(","peerId":")" + peer + R"("})";
}

class ClusterTest : public ::testing::Test {
 protected:
  ClusterTest() : folder_(fs::temp_directory_path() / ("ferryhold-cluster-" + std::to_string(getpid()))), nats_(make_folder()) {
    for (const char* name : {"n1", "n2", "n3"}) nodes_.push_back(std::make_unique<Node>(folder_, nats_.url(), name));
  }
  ~ClusterTest() override {
    if (HasFailure())  // what the nodes said, to see why
      for (const auto& node : nodes_) std::cerr << node->process().output() << "\n";
    nodes_.clear();
    nats_.stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& make_folder() {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    return folder_;
  }
  Node& node(int i) { return *nodes_.at(i); }

  fs::path folder_;
  NatsServer nats_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterTest, EveryCodeReachesItsRecipientOnAnotherNodeWithTheSameBytes) {
  auto listener = login(node(0), {"abcd1234"});
  auto caller = login(node(1), {"caller01"});
  settle(*listener, "abcd1234");
  settle(*caller, "caller01");
  ASSERT_TRUE(node(1).knows_remote_ids(1) && node(0).knows_remote_ids(1));
  expect_every_code_routed(*listener, *caller);
  // Order per sender holds across nodes.
  for (int i = 0; i < 50; ++i)
    caller->send_text(R"({"type":3,"candidate":{"n":)" + std::to_string(i) + R"(},"recipientId":"abcd1234","callerId":"caller01"})");
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(json::parse(text(listener->read())).at("candidate").at("n"), i);

  // An id on no node is refused on the sender's node, as on one node.
  caller->send_text(R"({"type":1,"offer":{},"recipientId":"nobody01","callerId":"caller01"})");
  EXPECT_EQ(text(caller->read()), R"({"type":1,"success":false,"msg":"Session nobody01 is not connected"})");
  // Logged out on its node: the others hear it and refuse in turn.
  listener->send_text(R"({"type":-1,"sessionId":"abcd1234"})");
  ASSERT_TRUE(node(1).knows_remote_ids(0));
  caller->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"caller01"})");
  EXPECT_EQ(text(caller->read()), R"({"type":1,"success":false,"msg":"Session abcd1234 is not connected"})");
}

TEST_F(ClusterTest, RelayPacketsAndBudgetsCrossNodesAndEachEndHearsWhenTheOtherLeaves) {
  auto listener = login(node(0), {"abcd1234"});
  auto caller = login(node(2), {"caller01"});
  settle(*listener, "abcd1234");
  settle(*caller, "caller01");
  ASSERT_TRUE(node(2).knows_remote_ids(1) && node(0).knows_remote_ids(1));

  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const auto request = json::parse(text(listener->read())).as_object();
  EXPECT_EQ(request.at("type"), 15);
  EXPECT_EQ(request.at("callerId"), "caller01");
  EXPECT_EQ(request.at("targetId"), "abcd1234");
  const std::string relay_id(request.at("newRtcSessionId").as_string());
  EXPECT_TRUE(std::regex_match(relay_id, std::regex("[a-z0-9]{8}"))) << relay_id;
  // The relay id is the listener's alone, on every node.
  ASSERT_TRUE(node(2).knows_remote_ids(2));
  auto squatter = login(node(2), {relay_id});
  EXPECT_EQ(text(squatter->read()), R"({"type":0,"success":false,"msg":"Session id )" + relay_id + R"( is already in use"})");

  listener->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  listener->send_text(R"({"type":6,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true})");
  auto budget = listener->read();
  ASSERT_TRUE(budget && budget->binary);
  EXPECT_EQ(budget->data, relay(kPacketBudget, relay_id, "", std::string("\x00\x00\x00\x08", 4)));
  EXPECT_EQ(text(caller->read()),
            R"({"type":16,"callerId":")" + relay_id + R"(","recipientId":"caller01","success":true,"targetId":"caller01"})");

  // Caller to listener and back, exact bytes.
  caller->send_binary(relay(kRelayData, relay_id, "caller01", "ack"));
  EXPECT_EQ(listener->read().value_or(Frame{}).data, relay(kPeerRelayData, relay_id, "caller01", "ack"));
  // The listener keeps to its budget; grants come as the caller's node writes what it got.
  std::int32_t left = 8;
  int sent = 0, received = 0, grants = 0;
  constexpr int total = 200;
  const std::string payload(1000, 'x');
  while (received < total) {
    while (left > 0 && sent < total) {
      listener->send_binary(relay(kRelayData, "caller01", relay_id, std::to_string(sent++) + payload));
      --left;
    }
    if (auto frame = caller->read(100ms)) {
      ASSERT_TRUE(frame->binary);
      ASSERT_EQ(frame->data, relay(kPeerRelayData, "caller01", relay_id, std::to_string(received) + payload));
      ++received;
    }
    ASSERT_NO_FATAL_FAILURE(take_grants(*listener, left, grants));
    ASSERT_TRUE(left > 0 || received < sent) << "stalled: no budget and nothing in flight";
  }
  EXPECT_GT(grants, 10);
  // The caller's connection ends on its node: the listener on the other hears it.
  caller.reset();
  Frame notice;
  do notice = listener->read().value_or(Frame{}); while (notice.binary);
  EXPECT_EQ(notice.data, gone(relay_id, "caller01"));
}

TEST_F(ClusterTest, TheListenerLeavingEndsTheRelayForTheCallerOnAnotherNode) {
  auto listener = login(node(1), {"abcd1234"});
  auto caller = login(node(0), {"caller01"});
  settle(*listener, "abcd1234");
  ASSERT_TRUE(node(0).knows_remote_ids(1));
  caller->send_text(R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  const std::string relay_id(json::parse(text(listener->read())).at("newRtcSessionId").as_string());
  listener->send_text(R"({"type":0,"id":")" + relay_id + R"("})");
  ASSERT_TRUE(listener->read().value_or(Frame{}).binary);  // its budget
  listener->send_text(R"({"type":-1,"sessionId":")" + relay_id + R"("})");
  EXPECT_EQ(text(caller->read()), gone("caller01", relay_id));
}

TEST_F(ClusterTest, AnIdIsOwnedOnceAcrossNodesAndFreedWhenItsNodeDies) {
  auto owner = login(node(0), {"abcd1234"});
  settle(*owner, "abcd1234");
  for (int i : {1, 2}) {
    auto squatter = login(node(i), {"abcd1234"});
    EXPECT_EQ(text(squatter->read()), R"({"type":0,"success":false,"msg":"Session id abcd1234 is already in use"})");
  }
  // Two connections racing for one free id on two nodes: exactly one gets it.
  auto a = login(node(1), {"race0001"});
  auto b = login(node(2), {"race0001"});
  const auto a_refused = text(a->read(1s)).find("already in use") != std::string::npos;
  const auto b_refused = text(b->read(1s)).find("already in use") != std::string::npos;
  EXPECT_NE(a_refused, b_refused);

  // The owner's node is killed: within 15 s the id is free everywhere and messages
  // for it are refused, not sent into nothing.
  auto caller = login(node(1), {"caller01"});
  settle(*caller, "caller01");
  const auto killed = std::chrono::steady_clock::now();
  node(0).process().end(SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        caller->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"caller01"})");
        return text(caller->read(200ms)).find("is not connected") != std::string::npos;
      },
      15s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
  auto heir = login(node(2), {"abcd1234"});
  settle(*heir, "abcd1234");
  ASSERT_TRUE(reaches_abcd1234(*caller, *heir));
}

TEST_F(ClusterTest, AnIdOfADeadNodeCanBeTakenAtOnce) {
  // A client whose node died connects to another at once: its id is not held for it.
  auto owner = login(node(0), {"abcd1234"});
  settle(*owner, "abcd1234");
  ASSERT_TRUE(node(1).knows_remote_ids(1));
  node(0).process().end(SIGKILL);
  auto again = login(node(1), {"abcd1234"});
  settle(*again, "abcd1234");
  EXPECT_TRUE(node(1).process().says("event=id-taken-over id=abcd1234 from-node=n1", 2s));
}

TEST_F(ClusterTest, WithoutNatsLoginsAreRefusedLocalSharesGoOnAndNewSharesWorkOnceItIsBack) {
  auto listener = login(node(0), {"abcd1234"});
  auto local_caller = login(node(0), {"caller01"});
  settle(*listener, "abcd1234");
  settle(*local_caller, "caller01");
  // A bucket that has seen some traffic: its revisions are far past where a new one starts.
  auto churn = login(node(1), {});
  for (int i = 0; i < 150; ++i) {
    churn->send_text(R"({"type":0,"id":"churn001"})");
    churn->send_text(R"({"type":-1,"sessionId":"churn001"})");
  }
  churn->send_text(R"({"type":0,"id":"churn001"})");
  settle(*churn, "churn001");
  ASSERT_TRUE(node(2).knows_remote_ids(3));
  nats_.stop();
  ASSERT_TRUE(eventually([&] { return http_get(node(0).port(), "GET", "/healthz").status == 503; }, 10s));
  EXPECT_EQ(http_get(node(0).port(), "GET", "/healthz").response.body(), "nats-disconnected\n");
  EXPECT_TRUE(node(0).process().says("event=nats-lost node=n1 logins=refused"));
  // Refused now, and taken once NATS is back: clients do not log in twice.
  auto late = login(node(0), {"late0001"});
  EXPECT_EQ(text(late->read()),
            R"({"type":0,"success":false,"msg":"The server cannot take new session ids now; it takes this one as soon as it can"})");
  local_caller->send_text(R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})");
  EXPECT_EQ(text(listener->read()), R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})");

  nats_.start();
  for (int i : {0, 1, 2})
    ASSERT_TRUE(eventually([&] { return http_get(node(i).port(), "GET", "/healthz").status == 200; }, 15s)) << i;
  auto share = login(node(1), {"share001"});
  auto recipient = login(node(2), {"recipien"});
  settle(*share, "share001");
  settle(*recipient, "recipien");
  // The ids the nodes held before are theirs again, the one refused meanwhile is
  // taken, and the new ones are known across.
  ASSERT_TRUE(node(2).knows_remote_ids(5, 10s)) << node(2).metrics();
  recipient->send_text(R"({"type":1,"offer":{},"recipientId":"share001","callerId":"recipien"})");
  EXPECT_EQ(text(share->read()), R"({"type":11,"offer":{},"recipientId":"share001","callerId":"recipien","targetId":"share001"})");
  recipient->send_text(R"({"type":1,"offer":{},"recipientId":"abcd1234","callerId":"recipien"})");
  EXPECT_EQ(text(listener->read()), R"({"type":11,"offer":{},"recipientId":"abcd1234","callerId":"recipien","targetId":"abcd1234"})");
  recipient->send_text(R"({"type":7,"callerId":"recipien","recipientId":"late0001"})");
  EXPECT_EQ(text(late->read()), R"({"type":17,"callerId":"recipien","recipientId":"late0001","targetId":"late0001"})");
  // Past the lease, the ids held before the restart are still known across (their
  // refreshes in the new bucket count as news, though its revisions start again).
  std::this_thread::sleep_for(11s);
  recipient->send_text(R"({"type":7,"callerId":"recipien","recipientId":"churn001"})");
  EXPECT_EQ(text(churn->read()), R"({"type":17,"callerId":"recipien","recipientId":"churn001","targetId":"churn001"})");
}

TEST_F(ClusterTest, ANodeThatComesBackToFindItsIdTakenClosesTheConnectionThatHeldIt) {
  auto stale = login(node(0), {"abcd1234"});
  settle(*stale, "abcd1234");
  // n1 is frozen while NATS restarts empty; the id's client logs in again on n2 meanwhile.
  node(0).process().signal(SIGSTOP);
  nats_.stop();
  nats_.start();
  ASSERT_TRUE(eventually([&] { return http_get(node(1).port(), "GET", "/healthz").status == 200; }, 15s));
  auto moved = login(node(1), {"abcd1234"});
  settle(*moved, "abcd1234");
  node(0).process().signal(SIGCONT);
  // n1 claims its ids again, finds this one taken, and sends its old holder away.
  ASSERT_TRUE(stale->closed_by_server(15s));
  EXPECT_EQ(stale->close_code(), 1001);
  EXPECT_TRUE(node(0).process().says("event=id-lost conn=1 id=abcd1234"));
  auto caller = login(node(2), {"caller01"});
  settle(*caller, "caller01");
  ASSERT_TRUE(reaches_abcd1234(*caller, *moved));
}

TEST_F(ClusterTest, ASecondNodeOfTheSameNameDoesNotStart) {
  Process twin({FERRYHOLD_SERVER_BINARY, "--port", "0", "--nats", nats_.url(), "--node", "n2"}, folder_ / "twin.log");
  EXPECT_TRUE(twin.says("another node of this cluster is named n2")) << twin.output();
}

TEST_F(ClusterTest, MetricsShowTheLinkToNats) {
  const auto metrics = node(0).metrics();
  EXPECT_NE(metrics.find("ferryhold_nats_connected 1\n"), std::string::npos) << metrics;
  EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(ferryhold_nats_rtt_seconds (NaN|[0-9.]+)\n)"))) << metrics;
  EXPECT_EQ(http_get(node(0).port(), "GET", "/healthz").response.body(), "ok\n");
}

// NATS that speaks only TLS and asks every client for a certificate from the test CA.
TEST(ClusterTls, NodesWithACertificateJoinAndOneWithoutIsKeptOut) {
  const fs::path folder = fs::temp_directory_path() / ("ferryhold-cluster-tls-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string tls = FERRYHOLD_TLS_FIXTURES;
  {
    NatsServer nats(folder, "tls {\n  cert_file: \"" + tls + "/localhost.pem\"\n  key_file: \"" + tls +
                                "/localhost.key\"\n  ca_file: \"" + tls + "/ca.pem\"\n  verify: true\n}\n");
    const std::vector<std::string> credentials{"--nats-ca", tls + "/ca.pem", "--nats-cert", tls + "/node-client.pem",
                                               "--nats-key", tls + "/node-client.key"};
    Node one(folder, nats.url("tls"), "t1", credentials);
    Node two(folder, nats.url("tls"), "t2", credentials);
    auto listener = login(one, {"abcd1234"});
    auto caller = login(two, {"caller01"});
    settle(*listener, "abcd1234");
    ASSERT_TRUE(two.knows_remote_ids(1));
    caller->send_text(R"({"type":7,"callerId":"caller01","recipientId":"abcd1234"})");
    EXPECT_EQ(text(listener->read()), R"({"type":17,"callerId":"caller01","recipientId":"abcd1234","targetId":"abcd1234"})");

    // Trusting the CA without a certificate of its own: NATS turns it away, so it takes no logins.
    Node stranger(folder, nats.url("tls"), "t3", {"--nats-ca", tls + "/ca.pem"}, false);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stranger.process().output().find("event=nats-connected"), std::string::npos);
    EXPECT_EQ(http_get(stranger.port(), "GET", "/healthz").status, 503u);
    auto refused = login(stranger, {"late0001"});
    EXPECT_NE(text(refused->read()).find("cannot take new session ids"), std::string::npos);
  }
  fs::remove_all(folder);
}

TEST(ClusterLogs, NatsUrlsAreLoggedWithoutTheirCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@nats.example:4222", "nats://nats.example:4222"},
      {"tls://token@a:1,nats://b:2,nats://u:p@c:3", "tls://a:1,nats://b:2,nats://c:3"},
      {"u:p@host:4222", "host:4222"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(without_credentials(url), logged) << url;
}

}  // namespace
}  // namespace ferryhold::server
