// Load test of ferryhold-server, run on demand; it stops by itself.
//   cmake --build build --target server_load ferryhold-server
//   build/tests/bench/server_load build/server/ferryhold-server
// 1. 1,000 connections log in as 500 caller/listener pairs and exchange 100,000
//    messages; every message must arrive once and in order.
// 2. 1 GiB through the relay in 512 KiB packets to a deliberately slow recipient,
//    the sender honouring its budget; nothing lost or reordered, and the server's
//    peak memory (VmHWM) must stay bounded.
// 3. An attacker's relay sessions toward recipients that never read, the budget
//    ignored: the server's memory stays under its queue caps and is given back.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;

  explicit ServerProcess(const char* binary) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      // One address opens all the test's connections.
      execl(binary, binary, "--port", "0", "--max-per-address", "2000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The first line names the port: "... event=listening address=... port=N ...".
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const auto at = line.find("port=");
    if (at == std::string::npos) throw std::runtime_error("server did not start: " + line);
    port = static_cast<unsigned short>(std::stoi(line.substr(at + 5)));
    // Keep draining its log so it never blocks on a full pipe.
    if (fork() == 0) {
      char buffer[4096];
      while (read(out[0], buffer, sizeof buffer) > 0) {
      }
      _exit(0);
    }
    close(out[0]);
  }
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

// ---- 1. many connections ---------------------------------------------------------

struct ManyResult {
  long delivered = 0;
  long out_of_order = 0;
};

asio::awaitable<void> pair(unsigned short port, int n, int messages, ManyResult& result) {
  auto listener = co_await open(port);
  auto caller = co_await open(port);
  const auto listener_id = id_of("l", n), caller_id = id_of("c", n);
  co_await send_text(*listener, R"({"type":0,"id":")" + listener_id + R"("})");
  co_await send_text(*caller, R"({"type":0,"id":")" + caller_id + R"("})");
  {
    // The server's answer about an unknown recipient shows the listener's login is through.
    co_await send_text(*listener, R"({"type":1,"recipientId":"nobody","callerId":")" + listener_id + R"("})");
    beast::flat_buffer probe;
    co_await listener->async_read(probe, asio::use_awaitable);
  }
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
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (int spins = 0; spins < 6000; ++spins) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
    if (result.delivered >= 100000) break;
  }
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

asio::awaitable<void> relay_stream(unsigned short port, std::uint64_t total_bytes, std::size_t packet_size,
                                   RelayResult& result) {
  auto listener = co_await open(port);
  auto caller = co_await open(port);
  co_await send_text(*listener, R"({"type":0,"id":"abcd1234"})");
  {
    // The server's answer about an unknown recipient shows the login is through.
    co_await send_text(*listener, R"({"type":1,"recipientId":"nobody","callerId":"abcd1234"})");
    beast::flat_buffer buffer;
    co_await listener->async_read(buffer, asio::use_awaitable);
  }
  co_await send_text(*caller, R"({"type":0,"id":"caller01"})");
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

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: server_load <path to ferryhold-server>\n");
    return 2;
  }
  int failures = 0;
  {
    ServerProcess server(argv[1]);
    asio::io_context io;
    ManyResult many;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 500; ++n) asio::co_spawn(io, pair(server.port, n, 200, many), asio::detached);
    io.run_for(std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("1000 connections, 100000 messages: delivered %ld, out of order %ld, %.2f s (%.0f msg/s incl. set-up), server peak %ld KiB\n",
                many.delivered, many.out_of_order, seconds, many.delivered / seconds, server.peak_kib());
    if (many.delivered != 100000 || many.out_of_order != 0) ++failures;
  }
  {
    ServerProcess server(argv[1]);
    const long idle_peak = server.peak_kib();
    asio::io_context io;
    RelayResult relay;
    constexpr std::uint64_t total = 1ull << 30;
    constexpr std::size_t size = 512 * 1024;
    asio::co_spawn(io, relay_stream(server.port, total, size, relay), asio::detached);
    io.run_for(std::chrono::minutes(5));
    const long peak = server.peak_kib();
    std::printf("relay 1 GiB in %zu KiB packets to a slow recipient: received %llu of %llu, out of order %llu, "
                "%.2f s (%.0f MB/s), server peak %ld KiB (idle %ld KiB)\n",
                size / 1024, static_cast<unsigned long long>(relay.received),
                static_cast<unsigned long long>(total / size), static_cast<unsigned long long>(relay.out_of_order),
                relay.seconds, total / 1048576.0 / relay.seconds, peak, idle_peak);
    // Bounded: a window of 64 packets of 512 KiB, plus what the sockets hold.
    if (relay.received != total / size || relay.out_of_order != 0 || peak - idle_peak > 160 * 1024) ++failures;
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
