// Throughput of the WebSocket bridge against a plain Beast client, both talking to
// the same loopback server. Run on demand:
//   cmake --build build --target bridge_bench && build/tests/bench/bridge_bench
// Reports MB/s and CPU milliseconds per MB for each direction and message size.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/event_sink.h"
#include "bridge/bridge.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace ferryhold;

namespace {

// The far end. First message is an order: "sink N" (read N messages, answer
// "done") or "blast N SIZE text|binary" (send N messages of SIZE bytes).
class BenchServer {
 public:
  BenchServer() {
    // Spawned before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchServer() {
    // Makes run() return although coroutines are still waiting; the join then ensures that the
    // thread has left io_ before the members are destroyed.
    io_.stop();
    thread_.join();
  }
  // The acceptor binds to port 0, which lets the system choose a free one, so the real port is
  // read back here. baseline() relies on the closing slash when it cuts the port out.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, and they all share the server's single
      // thread.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.read_message_max(64 * 1024 * 1024);
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      std::istringstream order(beast::buffers_to_string(buffer.cdata()));
      // async_read() appends to the buffer, so what was read must be consumed or the next message
      // would be joined to it.
      buffer.consume(buffer.size());
      std::string verb;
      std::size_t count = 0, size = 0;
      std::string kind;
      // Missing fields keep their defaults: "sink 1000" fills verb and count and leaves size at 0
      // and kind empty.
      order >> verb >> count >> size >> kind;
      if (verb == "sink") {
        for (std::size_t i = 0; i < count; ++i) {
          std::tie(read_ec, n) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          if (read_ec) co_return;
          buffer.consume(buffer.size());
        }
        // The answer goes out only after the last message has been read, which is what lets a
        // sender time the whole transfer and not just its own writes.
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("done")), asio::as_tuple(asio::use_awaitable));
      } else if (verb == "blast") {
        const std::string payload(size, 'x');
        ws.text(kind == "text");
        for (std::size_t i = 0; i < count; ++i)
          co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// User and system time of the whole process, so the server thread's share is part of the figures
// for the bridge and for the baseline alike.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double mb_per_s;
  double cpu_ms_per_mb;
};

template <typename F>
Figures measure(std::size_t bytes, F run) {
  const double cpu = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = double(bytes) / (1024 * 1024);
  return {mb / wall, (cpu_seconds() - cpu) * 1000 / mb};
}

// ---- the baseline: a plain Beast client -------------------------------------

Figures baseline(const std::string& url, bool outbound, bool text, std::size_t size, std::size_t count) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ws.read_message_max(64 * 1024 * 1024);
  const auto port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  tcp::resolver resolver(io);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", port));
  ws.handshake("127.0.0.1", "/");
  const std::string payload(size, 'x');
  beast::flat_buffer buffer;
  // Connecting and the handshake are done by now and stay out of the measured time; the short
  // order message is inside it.
  auto figures = measure(size * count, [&] {
    if (outbound) {
      ws.text(true);
      ws.write(asio::buffer("sink " + std::to_string(count)));
      ws.text(text);
      for (std::size_t i = 0; i < count; ++i) ws.write(asio::buffer(payload));
      // Writes can return while data still sits in socket buffers, so the clock runs until the
      // server confirms that it has read everything.
      ws.read(buffer);  // "done"
    } else {
      ws.text(true);
      ws.write(asio::buffer("blast " + std::to_string(count) + " " + std::to_string(size) + (text ? " text" : " binary")));
      for (std::size_t i = 0; i < count; ++i) {
        ws.read(buffer);
        buffer.consume(buffer.size());
      }
    }
  });
  ws.close(websocket::close_code::normal);
  return figures;
}

// ---- through the bridge, as the page uses it -------------------------------------

class CountingSink : public EventSink {
 public:
  void emit_event(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event.starts_with("ws-message-") || event.starts_with("ws-binary-")) {
      ++messages_;
      payload_bytes_ += payload.size();
      // The quotes are part of the search, so it matches the server's answer as a JSON string;
      // payloads made of x alone cannot contain it.
      if (payload.find("\"done\"") != std::string::npos) done_ = true;
    }
    // Other events wake the waiters as well, which then check their condition again and go back to
    // sleep.
    changed_.notify_all();
  }
  void wait_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return messages_ >= count; });
  }
  void wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    messages_ = 0;
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t messages_ = 0;
  std::size_t payload_bytes_ = 0;
  bool done_ = false;
};

// Turns an asynchronous command into a blocking one. The promise can be captured by reference
// because this function does not return before the reply has come. A value and an error both end
// the wait.
void wait(const std::function<void(Reply)>& start) {
  std::promise<void> done;
  start([&](CommandResult) { done.set_value(); });
  done.get_future().wait();
}

Figures through_bridge(const std::string& url, bool outbound, bool text, std::size_t size, std::size_t count) {
  // Declared before the bridge, so it is destroyed after it and the bridge's reference stays
  // valid. A new sink for each run also starts the message count at zero.
  CountingSink sink;
  Bridge bridge(sink);
  Dispatcher dispatcher("bench://", "main");
  bridge.register_commands(dispatcher);
  // Same origin and label as the dispatcher was given above.
  const Caller page{"bench://", "main", true};
  const auto call = [&](std::string_view name, const std::string& args) {
    wait([&](Reply reply) { dispatcher.dispatch(page, name, args, std::move(reply)); });
  };
  call("ws_connect", R"({"id":"main","url":")" + url + R"("})");

  // What the page hands over: the JSON arguments, binary data as an array of numbers.
  std::string args;
  // The arguments are built once, before the clock starts, so the figures cover handling them and
  // not putting them together.
  if (text) {
    args = R"({"id":"main","message":")" + std::string(size, 'x') + R"("})";
  } else {
    args = R"({"id":"main","data":[)";
    // 120 is the character code of x, so both kinds carry the same bytes: a size of 3 gives
    // [120,120,120]. The list takes 4 * size - 1 characters between its brackets, nearly four
    // times the payload.
    for (std::size_t i = 0; i < size; ++i) args += i ? ",120" : "120";
    args += "]}";
  }
  auto figures = measure(size * count, [&] {
    if (outbound) {
      call("ws_send", R"({"id":"main","message":"sink )" + std::to_string(count) + R"("})");
      // Each call waits for its reply before the next one starts, so at most one send is under way
      // at a time.
      for (std::size_t i = 0; i < count; ++i) call(text ? "ws_send" : "ws_send_binary", args);
      sink.wait_done();
    } else {
      call("ws_send", R"({"id":"main","message":"blast )" + std::to_string(count) + " " + std::to_string(size) +
                          (text ? " text" : " binary") + R"("})");
      // The reply to ws_send does not mean that the blast has arrived, so the clock runs until the
      // sink has counted the messages in.
      sink.wait_messages(count);
    }
  });
  call("ws_close", R"({"id":"main"})");
  return figures;
}

}  // namespace

int main() {
  BenchServer server;
  struct Size {
    const char* name;
    std::size_t bytes;
    std::size_t count;
  };
  // Larger messages get fewer rounds, yet the total still grows: about 19.5, 62.5 and 100 MB per
  // run.
  const Size sizes[] = {{"1 KiB", 1024, 20000}, {"64 KiB", 64 * 1024, 1000}, {"1 MiB", 1024 * 1024, 100}};
  std::printf("%-9s %-7s %-6s | %12s %14s | %12s %14s\n", "direction", "kind", "size", "bridge MB/s",
              "bridge CPU/MB", "beast MB/s", "beast CPU/MB");
  for (const bool outbound : {true, false}) {
    for (const bool text : {true, false}) {
      for (const auto& size : sizes) {
        // The two runs follow one another and never overlap, since the CPU time is that of the
        // whole process and would otherwise mix.
        const auto bridge = through_bridge(server.url(), outbound, text, size.bytes, size.count);
        const auto plain = baseline(server.url(), outbound, text, size.bytes, size.count);
        std::printf("%-9s %-7s %-6s | %12.1f %11.2f ms | %12.1f %11.2f ms\n", outbound ? "to peer" : "to page",
                    text ? "text" : "binary", size.name, bridge.mb_per_s, bridge.cpu_ms_per_mb, plain.mb_per_s,
                    plain.cpu_ms_per_mb);
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
      }
    }
  }
}
