// Load test of ferryhold-server, run on demand; it stops by itself.
//   cmake --build build --target server_load ferryhold-server
//   build/tests/bench/server_load build/server/ferryhold-server [/usr/sbin/nats-server]
// 1. 1,000 connections log in as 500 caller/listener pairs and exchange 100,000
//    messages; every message must arrive once and in order.
// 2. 1 GiB through the relay in 512 KiB packets to a deliberately slow recipient,
//    the sender honouring its budget; nothing lost or reordered, and the server's
//    peak memory (VmHWM) must stay bounded.
// 3. An attacker's relay sessions toward recipients that never read, the budget
//    ignored: the server's memory stays under its queue caps and is given back.
// With a nats-server given, 1. and 2. run again on three nodes joined through it: 3,000
// connections spread over the nodes, two thirds of the pairs across nodes, and
// the relay stream from a listener on one node to a recipient on another.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

// A server (or nats-server) process; ready once a line of its log holds `ready`.
struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;  // from its "event=listening ... port=N" line

  ServerProcess(std::vector<std::string> args, const std::string& ready) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line, log;
    char c;
    for (;;) {
      line.clear();
      ssize_t got = 0;
      while ((got = read(out[0], &c, 1)) == 1 && c != '\n') line += c;
      log += line + "\n";
      if (got <= 0) throw std::runtime_error("did not start: " + log);
      if (const auto at = line.find("event=listening"); at != std::string::npos)
        port = static_cast<unsigned short>(std::stoi(line.substr(line.find("port=", at) + 5)));
      if (line.find(ready) != std::string::npos) break;
    }
    // Keep draining its log so it never blocks on a full pipe.
    if (fork() == 0) {
      char buffer[4096];
      while (read(out[0], buffer, sizeof buffer) > 0) {
      }
      _exit(0);
    }
    close(out[0]);
  }
  explicit ServerProcess(const char* binary, std::vector<std::string> extra = {}, const std::string& ready = "event=listening")
      : ServerProcess(with(binary, std::move(extra)), ready) {}
  static std::vector<std::string> with(const char* binary, std::vector<std::string> extra) {
    // One address opens all the test's connections.
    std::vector<std::string> args{binary, "--port", "0", "--max-per-address", "4000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ServerProcess(const ServerProcess&) = delete;
  ~ServerProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  long peak_kib() const { return status_kib("VmHWM:"); }
  long rss_kib() const { return status_kib("VmRSS:"); }
  long status_kib(const std::string& wanted) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == wanted) {
        status >> value;
        return value;
      }
    }
    return -1;
  }
};

asio::awaitable<std::unique_ptr<Ws>> open(unsigned short port) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  ws->read_message_max(8 * 1024 * 1024);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/signal", asio::use_awaitable);
  co_return ws;
}

asio::awaitable<void> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

std::string id_of(const char* prefix, int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%06d", prefix, n);
  return buffer;
}

// How many ids a node knows to be held on other nodes (its /metrics); -1 on one node.
long remote_ids(unsigned short port) {
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  const auto& body = response.body();
  const auto at = body.find("\nferryhold_cluster_remote_ids ");
  return at == std::string::npos ? -1 : std::stol(body.substr(at + 30));
}

// Waits until the node on `port` knows `count` ids held elsewhere (at once on one node).
asio::awaitable<void> knows(unsigned short port, long count) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (long known = remote_ids(port); known >= 0 && known < count; known = remote_ids(port)) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
  }
}

// ---- 1. many connections ---------------------------------------------------------

struct ManyResult {
  long expected = 0;
  long delivered = 0;
  long out_of_order = 0;
  int listening = 0;  // listeners logged in
  bool go = false;    // every node knows every listener: callers may start
  std::chrono::steady_clock::time_point went;
};

asio::awaitable<void> pair(unsigned short listener_port, unsigned short caller_port, int n, int messages, ManyResult& result) {
  auto listener = co_await open(listener_port);
  const auto listener_id = id_of("l", n), caller_id = id_of("c", n);
  co_await send_text(*listener, R"({"type":0,"id":")" + listener_id + R"("})");
  {
    // The server's answer about an unknown recipient shows the listener's login is through.
    co_await send_text(*listener, R"({"type":1,"recipientId":"nobody","callerId":")" + listener_id + R"("})");
    beast::flat_buffer probe;
    co_await listener->async_read(probe, asio::use_awaitable);
  }
  ++result.listening;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (!result.go) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  auto caller = co_await open(caller_port);
  co_await send_text(*caller, R"({"type":0,"id":")" + caller_id + R"("})");
  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (int expected = 0; expected < messages; ++expected) {
      buffer.consume(buffer.size());
      co_await listener->async_read(buffer, asio::use_awaitable);
      const auto text = beast::buffers_to_string(buffer.cdata());
      const auto at = text.find("\"seq\":");
      if (at == std::string::npos || std::stoi(text.substr(at + 6)) != expected) ++result.out_of_order;
      ++result.delivered;
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
  for (int i = 0; i < messages; ++i)
    co_await send_text(*caller, R"({"type":3,"candidate":{"candidate":"x"},"seq":)" + std::to_string(i) +
                                    R"(,"recipientId":")" + listener_id + R"(","callerId":")" + caller_id + R"("})");
  // Hold the connections until every pair has delivered everything (at most a minute).
  for (int spins = 0; spins < 6000; ++spins) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
    if (result.delivered >= result.expected) break;
  }
}

// `pairs` listener/caller pairs over the nodes on `ports`, `total` messages in all.
// With three nodes, two pairs in three have their ends on different nodes.
void many(const std::vector<unsigned short>& ports, int pairs, long total, ManyResult& result) {
  asio::io_context io;
  result.expected = total;
  const auto nodes = static_cast<int>(ports.size());
  std::vector<long> remote(ports.size(), 0);  // listeners each node must know of
  for (int n = 0; n < pairs; ++n) {
    const int listener_node = n % nodes, caller_node = (n + (n % 3 ? 1 : 0)) % nodes;
    for (int k = 0; k < nodes; ++k) remote[k] += k != listener_node;
    const int messages = static_cast<int>(total / pairs + (n < total % pairs));
    asio::co_spawn(io, pair(ports[listener_node], ports[caller_node], n, messages, result), asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(io);
    while (result.listening < pairs) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
    for (std::size_t k = 0; k < ports.size(); ++k) co_await knows(ports[k], remote[k]);
    result.went = std::chrono::steady_clock::now();
    result.go = true;
  }, asio::detached);
  io.run_for(std::chrono::minutes(5));
}

// ---- 2. a relay stream to a slow recipient ----------------------------------------

std::string packet(std::int8_t code, const std::string& to, const std::string& from, std::size_t payload,
                   std::uint64_t sequence) {
  std::string p(17 + payload, 'x');
  std::memset(p.data(), 0, 17);
  p[0] = static_cast<char>(code);
  std::memcpy(&p[1], to.data(), std::min<std::size_t>(8, to.size()));
  std::memcpy(&p[9], from.data(), std::min<std::size_t>(8, from.size()));
  std::memcpy(&p[17], &sequence, sizeof sequence);
  return p;
}

struct RelayResult {
  std::uint64_t received = 0;
  std::uint64_t out_of_order = 0;
  double seconds = 0;
};

asio::awaitable<void> relay_stream(unsigned short listener_port, unsigned short caller_port, std::uint64_t total_bytes,
                                   std::size_t packet_size, RelayResult& result) {
  auto listener = co_await open(listener_port);
  auto caller = co_await open(caller_port);
  co_await send_text(*listener, R"({"type":0,"id":"abcd1234"})");
  {
    // The server's answer about an unknown recipient shows the login is through.
    co_await send_text(*listener, R"({"type":1,"recipientId":"nobody","callerId":"abcd1234"})");
    beast::flat_buffer buffer;
    co_await listener->async_read(buffer, asio::use_awaitable);
  }
  co_await knows(caller_port, 1);
  co_await send_text(*caller, R"({"type":0,"id":"caller01"})");
  {
    beast::flat_buffer buffer;
    co_await send_text(*caller, R"({"type":1,"recipientId":"nobody","callerId":"caller01"})");
    co_await caller->async_read(buffer, asio::use_awaitable);
  }
  co_await knows(listener_port, 1);
  co_await send_text(*caller, R"({"type":5,"recipientId":"abcd1234","callerId":"caller01"})");
  std::string relay_id;
  {
    beast::flat_buffer buffer;
    co_await listener->async_read(buffer, asio::use_awaitable);
    const auto text = beast::buffers_to_string(buffer.cdata());
    const auto at = text.find("\"newRtcSessionId\":\"");
    relay_id = text.substr(at + 19, 8);
  }
  co_await send_text(*listener, R"({"type":0,"id":")" + relay_id + R"("})");

  const std::uint64_t packets = total_bytes / packet_size;
  std::int32_t budget = INT32_MAX;  // unlimited until the first grant, as the page does
  auto grants = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await listener->async_read(buffer, use);
      if (ec) co_return;
      const auto* b = static_cast<const unsigned char*>(buffer.cdata().data());
      if (buffer.size() >= 21 && b[0] == 99)
        budget = std::int32_t((std::uint32_t(b[17]) << 24) | (std::uint32_t(b[18]) << 16) | (std::uint32_t(b[19]) << 8) | b[20]);
      buffer.consume(buffer.size());
    }
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, grants(), asio::detached);

  auto slow_reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    asio::steady_timer pause(executor);
    for (std::uint64_t expected = 0; expected < packets; ++expected) {
      co_await caller->async_read(buffer, asio::use_awaitable);
      std::uint64_t sequence = 0;
      std::memcpy(&sequence, static_cast<const char*>(buffer.cdata().data()) + 17, sizeof sequence);
      if (sequence != expected) ++result.out_of_order;
      ++result.received;
      buffer.consume(buffer.size());
      pause.expires_after(std::chrono::milliseconds(2));  // the slow part: at most ~250 MB/s
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(executor, slow_reader(), asio::detached);

  asio::steady_timer wait(executor);
  listener->binary(true);
  for (std::uint64_t i = 0; i < packets; ++i) {
    while (budget <= 0) {
      wait.expires_after(std::chrono::milliseconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    }
    --budget;
    const auto p = packet(4, "caller01", relay_id, packet_size - 17, i);
    co_await listener->async_write(asio::buffer(p), asio::use_awaitable);
  }
  while (result.received < packets) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  beast::get_lowest_layer(*listener).close();
  beast::get_lowest_layer(*caller).close();
}

// ---- 3. relay sessions toward recipients that never read --------------------------

// What an attacker holding both ends can make the server keep: sessions whose
// sender ignores its budget, toward connections that read nothing.
// Reads and drops everything until the connection ends.
asio::awaitable<void> drain(std::shared_ptr<Ws> ws) {
  beast::flat_buffer ignored;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(ignored, use);
    if (ec) co_return;
    ignored.consume(ignored.size());
  }
}

asio::awaitable<void> relay_flood(unsigned short port, int sinks, int sessions_each, std::uint64_t bytes_each,
                                  std::vector<std::shared_ptr<Ws>>& held) {
  std::shared_ptr<Ws> attacker = co_await open(port);
  co_await send_text(*attacker, R"({"type":0,"id":"abcd1234"})");
  std::vector<std::pair<std::string, std::string>> sessions;  // relay id, sink id
  beast::flat_buffer buffer;
  for (int s = 0; s < sinks; ++s) {
    auto sink = co_await open(port);
    const auto sink_id = id_of("s", s);
    co_await send_text(*sink, R"({"type":0,"id":")" + sink_id + R"("})");
    for (int k = 0; k < sessions_each; ++k) {
      co_await send_text(*sink, R"({"type":5,"recipientId":"abcd1234","callerId":")" + sink_id + R"("})");
      std::string text;
      while (text.find("newRtcSessionId") == std::string::npos) {
        buffer.consume(buffer.size());
        co_await attacker->async_read(buffer, asio::use_awaitable);
        text = beast::buffers_to_string(buffer.cdata());
      }
      const auto relay_id = text.substr(text.find("\"newRtcSessionId\":\"") + 19, 8);
      co_await send_text(*attacker, R"({"type":0,"id":")" + relay_id + R"("})");
      sessions.emplace_back(relay_id, sink_id);
    }
    held.push_back(std::move(sink));  // never read
  }
  asio::co_spawn(co_await asio::this_coro::executor, drain(attacker), asio::detached);  // the budgets it ignores
  constexpr std::size_t kPacket = 1024 * 1024 - 64;
  attacker->binary(true);
  for (std::uint64_t sent = 0; sent < bytes_each; sent += kPacket)
    for (const auto& [relay_id, sink_id] : sessions) {
      const auto p = packet(4, sink_id, relay_id, kPacket - 17, sent);
      co_await attacker->async_write(asio::buffer(p), asio::use_awaitable);
    }
  held.push_back(attacker);
}

}  // namespace

// Three nodes joined through a nats-server of their own.
struct Cluster {
  std::string store = "/tmp/ferryhold-load-nats-" + std::to_string(getpid());
  std::unique_ptr<ServerProcess> nats;
  std::vector<std::unique_ptr<ServerProcess>> nodes;

  Cluster(const char* server, const char* nats_server) {
    const std::string port = std::to_string(4222 + getpid() % 1000);
    nats = std::make_unique<ServerProcess>(
        std::vector<std::string>{nats_server, "-a", "127.0.0.1", "-p", port, "-js", "-sd", store}, "Server is ready");
    for (const char* name : {"n1", "n2", "n3"})
      nodes.push_back(std::make_unique<ServerProcess>(
          server, std::vector<std::string>{"--nats", "nats://127.0.0.1:" + port, "--node", name}, "event=nats-connected"));
  }
  ~Cluster() {
    nodes.clear();
    nats.reset();
    std::filesystem::remove_all(store);
  }
  std::vector<unsigned short> ports() const {
    std::vector<unsigned short> out;
    for (const auto& node : nodes) out.push_back(node->port);
    return out;
  }
  std::string peaks() const {
    std::string out;
    for (const auto& node : nodes) out += std::to_string(node->peak_kib()) + " ";
    return out + "KiB, nats-server " + std::to_string(nats->peak_kib()) + " KiB";
  }
};

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: server_load <path to ferryhold-server> [<path to nats-server>]\n");
    return 2;
  }
  int failures = 0;
  constexpr long kMessages = 100000;
  const auto report_many = [&](const char* what, const ManyResult& many, double seconds, const std::string& memory) {
    const double sending = std::chrono::duration<double>(std::chrono::steady_clock::now() - many.went).count();
    std::printf("%s, %ld messages: delivered %ld, out of order %ld, %.2f s (%.0f msg/s incl. set-up, %.0f msg/s sending), "
                "peak %s\n",
                what, kMessages, many.delivered, many.out_of_order, seconds, many.delivered / seconds, many.delivered / sending,
                memory.c_str());
    if (many.delivered != kMessages || many.out_of_order != 0) ++failures;
  };
  {
    ServerProcess server(argv[1]);
    ManyResult many;
    const auto start = std::chrono::steady_clock::now();
    ::many({server.port}, 500, kMessages, many);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report_many("1 node, 1000 connections", many, seconds, "server " + std::to_string(server.peak_kib()) + " KiB");
  }
  // Bounded: a window of 64 packets of 512 KiB, plus what the sockets hold.
  constexpr std::uint64_t kTotal = 1ull << 30;
  constexpr std::size_t kSize = 512 * 1024;
  const auto report_relay = [&](const char* what, const RelayResult& relay, const std::string& memory) {
    std::printf("%s: relay 1 GiB in %zu KiB packets to a slow recipient: received %llu of %llu, out of order %llu, "
                "%.2f s (%.0f MB/s), peak %s\n",
                what, kSize / 1024, static_cast<unsigned long long>(relay.received),
                static_cast<unsigned long long>(kTotal / kSize), static_cast<unsigned long long>(relay.out_of_order),
                relay.seconds, kTotal / 1048576.0 / relay.seconds, memory.c_str());
    if (relay.received != kTotal / kSize || relay.out_of_order != 0) ++failures;
  };
  {
    ServerProcess server(argv[1]);
    const long idle_peak = server.peak_kib();
    asio::io_context io;
    RelayResult relay;
    asio::co_spawn(io, relay_stream(server.port, server.port, kTotal, kSize, relay), asio::detached);
    io.run_for(std::chrono::minutes(5));
    const long peak = server.peak_kib();
    report_relay("1 node", relay, "server " + std::to_string(peak) + " KiB (idle " + std::to_string(idle_peak) + " KiB)");
    if (peak - idle_peak > 160 * 1024) ++failures;
  }
  if (argc == 3) {
    {
      Cluster cluster(argv[1], argv[2]);
      ManyResult many;
      const auto start = std::chrono::steady_clock::now();
      ::many(cluster.ports(), 1500, kMessages, many);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      report_many("3 nodes, 3000 connections, 2/3 of pairs across nodes", many, seconds, "nodes " + cluster.peaks());
    }
    {
      Cluster cluster(argv[1], argv[2]);
      asio::io_context io;
      RelayResult relay;
      asio::co_spawn(io, relay_stream(cluster.nodes[0]->port, cluster.nodes[1]->port, kTotal, kSize, relay), asio::detached);
      io.run_for(std::chrono::minutes(5));
      report_relay("3 nodes, listener and recipient on different nodes", relay, "nodes " + cluster.peaks());
    }
  }
  {
    // 2 recipients that never read, 2 relay sessions each, 256 MiB pushed through each session.
    ServerProcess server(argv[1]);
    const long idle = server.rss_kib();
    asio::io_context io;
    std::vector<std::shared_ptr<Ws>> held;
    asio::co_spawn(io, relay_flood(server.port, 2, 2, 256ull << 20, held), asio::detached);
    io.run_for(std::chrono::minutes(2));
    const long peak = server.peak_kib();
    for (auto& ws : held) beast::get_lowest_layer(*ws).close();  // every connection ends
    io.run_for(std::chrono::seconds(2));
    const long after = server.rss_kib();
    std::printf("1 GiB of budget-ignoring relay packets toward 2 recipients that never read: server peak %ld KiB, "
                "%ld KiB once they closed (idle %ld KiB)\n",
                peak, after, idle);
    // Each recipient's queue is capped at 64 MiB; what is queued goes back when they close.
    if (peak - idle > 2 * 64 * 1024 + 48 * 1024 || after - idle > 16 * 1024) ++failures;
  }
  std::printf("%s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
