/*
 * Runs a WebSocket server on one background thread, while test threads drive it through Peer
 * handles. The accept loop takes each connection, finishes TLS first when a certificate was
 * chosen, starts a coroutine that reads the handshake and then records incoming frames, and
 * publishes the peer. Calls that send or drop are posted to the server thread, so streams and
 * write queues need no lock. What tests read back, the peer list, request text and received items,
 * crosses threads under a mutex, with condition variables to wait on.
 */
#include "support/ws_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <sstream>
#include <thread>
#include <variant>

namespace ferryhold::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string tls_fixture(const std::string& name) { return std::string(FERRYHOLD_TLS_FIXTURES) + "/" + name; }

namespace {

// One connection, over plain TCP or TLS depending on Ws. The stream, writes_ and writing_ belong
// to the server thread; request_ and received_ are shared with test threads and guarded by mutex_.
template <typename Ws>
class PeerImpl : public WsTestServer::Peer, public std::enable_shared_from_this<PeerImpl<Ws>> {
 public:
  PeerImpl(asio::io_context& io, std::unique_ptr<Ws> ws) : io_(io), ws_(std::move(ws)) {}

  asio::awaitable<void> run(bool decline) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The HTTP request is read here, not by the WebSocket layer, so that its text can be kept for
    // request() and a 403 can be sent in place of the upgrade.
    auto [ec, n] = co_await http::async_read(ws_->next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      std::ostringstream text;
      text << request.base();
      request_ = text.str();
    }
    if (decline) {
      http::response<http::string_body> refused{http::status::forbidden, request.version()};
      refused.body() = "no";
      refused.prepare_payload();
      co_await http::async_write(ws_->next_layer(), refused, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Passing the request already read matters: the overload without it would wait for a second
    // one from the client.
    std::tie(ec) = co_await ws_->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Beast runs this callback from inside a read, so control frames are recorded only while the
    // loop below is reading. Beast itself answers pings and close frames.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const auto k = kind == websocket::frame_type::ping   ? Received::Ping
                     : kind == websocket::frame_type::pong ? Received::Pong
                                                           : Received::Close;
      record({k, std::string(payload)});
    });
    beast::flat_buffer frames;
    for (;;) {
      auto [read_ec, size] = co_await ws_->async_read(frames, asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
      record({ws_->got_text() ? Received::Text : Received::Binary, beast::buffers_to_string(frames.cdata())});
      // async_read appends to the buffer, so without this the next message would be recorded with
      // the earlier ones in front of it.
      frames.consume(frames.size());
    }
  }

  // Writes go one after another on the server's thread and never block it, so a
  // client that stops reading cannot stall the server.
  void send_text(std::string text) override {
    // The text is shared because the closure must be copyable and the bytes must stay in place
    // until the asynchronous write ends.
    enqueue([this, data = std::make_shared<std::string>(std::move(text))] { return write(data, true, false); });
  }
  void send_binary(std::string bytes, bool one_frame) override {
    enqueue([this, data = std::make_shared<std::string>(std::move(bytes)), one_frame] {
      return write(data, false, one_frame);
    });
  }
  void ping(std::string payload) override {
    enqueue([this, payload] { return ping_frame(payload); });
  }
  void close(std::uint16_t code, std::string reason) override {
    enqueue([this, code, reason] { return close_frame(code, reason); });
  }
  // Skips the write queue, so it takes effect even while a write is stuck. Closing the TCP socket
  // makes the pending read fail, which ends run().
  void drop() override {
    on_server([this] {
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }
  std::string request() const override {
    std::lock_guard lock(mutex_);
    return request_;
  }
  std::vector<Received> received() const override {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The predicate runs with mutex_ held, so it must not call received() or request(), which lock
  // the same mutex. Returns false if the predicate still fails at the timeout.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(received_); });
  }

 private:
  using Write = std::function<asio::awaitable<void>()>;

  // Returns once the write is queued, not once it is sent. Beast allows one write at a time, so
  // writing_ lets a single drain() run: of three quick sends, the first starts it and the others
  // just join the queue.
  void enqueue(Write op) {
    on_server([this, op = std::move(op)] {
      writes_.push_back(op);
      if (writing_) return;
      writing_ = true;
      asio::co_spawn(io_, drain(this->shared_from_this()), asio::detached);
    });
  }
  // The unused-looking parameter keeps the peer alive while the coroutine is suspended. A failed
  // write is ignored and the next one is tried. No suspension lies between finding the queue empty
  // and clearing writing_, so no write can be left behind.
  asio::awaitable<void> drain(std::shared_ptr<Peer> keep) {
    while (!writes_.empty()) {
      auto op = std::move(writes_.front());
      writes_.pop_front();
      co_await op();
    }
    writing_ = false;
  }
  asio::awaitable<void> write(std::shared_ptr<std::string> data, bool text, bool one_frame) {
    // Both settings belong to the stream and not to one message, so they are set again before each
    // write; the one-at-a-time queue keeps them from changing in the middle of one.
    ws_->text(text);
    ws_->auto_fragment(!one_frame);
    co_await ws_->async_write(asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> ping_frame(std::string payload) {
    co_await ws_->async_ping(websocket::ping_data(payload.c_str()), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> close_frame(std::uint16_t code, std::string reason) {
    co_await ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                              asio::as_tuple(asio::use_awaitable));
  }

  // Runs f on the server thread and waits for it, which is why capturing by reference works. Call
  // it from another thread while the server runs: on the server thread the wait would block the
  // very handler it waits for.
  template <typename F>
  void on_server(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  void record(Received item) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  asio::io_context& io_;
  std::unique_ptr<Ws> ws_;
  std::deque<Write> writes_;
  bool writing_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string request_;
  std::vector<Received> received_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace

struct WsTestServer::Impl {
  Options options;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket is bound and listening once constructed,
  // so port() works before the thread starts.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ssl::context tls{ssl::context::tls_server};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Peer>> peers;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::shared_ptr<Peer> peer;
      if (options.certificate == Certificate::None) {
        auto p = std::make_shared<PeerImpl<PlainWs>>(io, std::make_unique<PlainWs>(std::move(socket)));
        // Capturing p keeps the peer alive until run() ends, even if no test asks for it.
        asio::co_spawn(io, [p, this]() -> asio::awaitable<void> { co_await p->run(options.decline_handshake); },
                       asio::detached);
        peer = p;
      } else {
        auto ws = std::make_unique<TlsWs>(std::move(socket), tls);
        auto [hs] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A client whose TLS handshake fails is never listed, so index 0 is the first one to
        // complete it.
        if (hs) continue;
        auto p = std::make_shared<PeerImpl<TlsWs>>(io, std::move(ws));
        asio::co_spawn(io, [p, this]() -> asio::awaitable<void> { co_await p->run(options.decline_handshake); },
                       asio::detached);
        peer = p;
      }
      {
        std::lock_guard lock(mutex);
        // Listed before its HTTP request has necessarily been read, so request() may still be
        // empty when peer() returns.
        peers.push_back(peer);
      }
      changed.notify_all();
    }
  }
};

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.certificate != Certificate::None) {
    const std::string name = options.certificate == Certificate::Localhost ? "localhost" : "other.example";
    impl_->tls.use_certificate_chain_file(tls_fixture(name + ".pem"));
    impl_->tls.use_private_key_file(tls_fixture(name + ".key"), ssl::context::pem);
  }
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsTestServer::~WsTestServer() {
  // The accept loop always has work pending, so run() returns only after stop(). Joining next
  // ensures that no handler is running when the members are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url(const std::string& resource) const {
  if (impl_->options.certificate == Certificate::None)
    return "ws://127.0.0.1:" + std::to_string(port()) + resource;
  return "wss://localhost:" + std::to_string(port()) + resource;
}

std::shared_ptr<WsTestServer::Peer> WsTestServer::peer(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Peers are numbered from 0 in the order they were listed, so index 1 waits for two of them.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->peers.size() > index; })) return nullptr;
  return impl_->peers[index];
}

}  // namespace ferryhold::testing
