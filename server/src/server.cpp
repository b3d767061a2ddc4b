#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <spdlog/spdlog.h>

#include <deque>
#include <fstream>

namespace ferryhold::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using namespace std::string_view_literals;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::string content_type(const fs::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The site file for a request path, or nothing. Only plain segments are
// accepted, so no request can leave the site folder.
std::optional<fs::path> site_file(const fs::path& root, std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  fs::path relative;
  for (const auto segment : url->segments()) {
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find_first_of("/\\\0"sv) != std::string::npos)
      return std::nullopt;
    relative /= segment;
  }
  std::vector<fs::path> candidates;
  if (relative.empty()) {
    candidates.push_back(root / "index.html");
  } else {
    candidates.push_back(root / relative);
    candidates.push_back(root / (relative.string() + ".html"));
    candidates.push_back(root / relative / "index.html");
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::shared_ptr<spdlog::logger> log;
  Hub hub;
  std::uint64_t next_connection = 1;

  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        log(spdlog::default_logger()),
        hub(options.hub, std::make_unique<LocalRouter>(),
            [this](std::string_view event, std::string_view details) { log->info("event={} {}", event, details); }) {
    if (!options.certificate.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.certificate.string());
      tls->use_private_key_file(options.key.string(), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  template <typename Stream>
  class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection<Stream>> {
   public:
    WsConnection(Impl& server, std::uint64_t number, Stream stream)
        : server_(server), number_(number), ws_(std::move(stream)), watch_timer_(server.io) {}

    std::uint64_t number() const override { return number_; }
    std::size_t queued_bytes() const override { return queued_bytes_; }
    void send_text(std::string text) override { enqueue({std::move(text), false, nullptr}); }
    void send_binary(std::string bytes, std::function<void()> written) override {
      enqueue({std::move(bytes), true, std::move(written)});
    }

    asio::awaitable<void> run(http::request<http::string_body> request) {
      // Liveness is ours (watch below): Beast's idle timer would count only what arrives.
      websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
      ws_.set_option(timeouts);
      // Larger than any message the hub keeps: those it drops itself, and the connection stays.
      ws_.read_message_max(64 * 1024 * 1024);
      auto [ec] = co_await ws_.async_accept(request, use);
      if (ec) co_return;
      server_.log->info("event=connection-opened conn={}", number_);
      server_.hub.opened(*this);
      alive();
      ws_.control_callback([this](websocket::frame_type, beast::string_view) { alive(); });
      asio::co_spawn(server_.io, watch(this->shared_from_this()), asio::detached);
      beast::flat_buffer buffer;
      for (;;) {
        auto [read_ec, size] = co_await ws_.async_read(buffer, use);
        if (read_ec) {
          server_.log->info("event=connection-closed conn={} reason=\"{}\"", number_, read_ec.message());
          break;
        }
        alive();
        const std::string_view data(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        if (ws_.got_text())
          server_.hub.on_text(*this, data);
        else
          server_.hub.on_binary(*this, data);
        buffer.consume(buffer.size());
      }
      closed_ = true;
      watch_timer_.cancel();
      ws_.control_callback();
      server_.hub.closed(*this);
      outgoing_.clear();
      queued_bytes_ = 0;
    }

   private:
    struct Outgoing {
      std::string data;
      bool binary;
      std::function<void()> written;
    };

    void enqueue(Outgoing item) {
      if (closed_) return;
      queued_bytes_ += item.data.size();
      outgoing_.push_back(std::move(item));
      if (writing_) return;
      writing_ = true;
      asio::co_spawn(server_.io, drain(this->shared_from_this()), asio::detached);
    }

    asio::awaitable<void> drain(std::shared_ptr<WsConnection> self) {
      bool failed = false;
      while (!outgoing_.empty() && !closed_ && !failed) {
        auto item = std::move(outgoing_.front());
        outgoing_.pop_front();
        ws_.binary(item.binary);
        // In pieces, so that a ping can go out between them to a slow reader.
        std::size_t offset = 0;
        do {
          const auto n = std::min(kWritePiece, item.data.size() - offset);
          const bool last = offset + n == item.data.size();
          auto [ec, written] = co_await ws_.async_write_some(last, asio::buffer(item.data.data() + offset, n), use);
          if (ec) {
            failed = true;
            break;
          }
          offset += n;
          alive();  // the peer's side took the bytes: it is reading
        } while (offset < item.data.size());
        queued_bytes_ -= std::min(queued_bytes_, item.data.size());
        if (!failed && item.written) item.written();
      }
      writing_ = false;
    }

    void alive() { last_alive_ = std::chrono::steady_clock::now(); }

    // Idle means no answer: a ping goes out after a third of the idle time without
    // a sign of life, and a connection that shows none for the whole idle time is
    // closed. Every client answers pings by itself, so one that only receives lives.
    asio::awaitable<void> watch(std::shared_ptr<WsConnection> self) {
      const auto idle = server_.options.idle_timeout;
      const auto step = std::max<std::chrono::milliseconds>(idle / 3, std::chrono::milliseconds(1));
      while (!closed_) {
        watch_timer_.expires_after(step);
        auto [ec] = co_await watch_timer_.async_wait(use);
        if (closed_) break;
        const auto quiet = std::chrono::steady_clock::now() - last_alive_;
        if (quiet >= idle) {
          server_.log->info("event=idle-close conn={}", number_);
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
          break;
        }
        if (quiet >= step && !pinging_) {
          pinging_ = true;
          ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
        }
      }
    }

    static constexpr std::size_t kWritePiece = 64 * 1024;

    Impl& server_;
    std::uint64_t number_;
    websocket::stream<Stream> ws_;
    asio::steady_timer watch_timer_;
    std::chrono::steady_clock::time_point last_alive_;
    std::deque<Outgoing> outgoing_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool pinging_ = false;
    bool closed_ = false;
  };

  template <typename Stream>
  asio::awaitable<void> serve_file(Stream& stream, const http::request<http::string_body>& request) {
    const auto file = request.method() == http::verb::get || request.method() == http::verb::head
                          ? site_file(options.site, request.target())
                          : std::nullopt;
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    if (!file) {
      response.result(request.method() == http::verb::get || request.method() == http::verb::head
                          ? http::status::not_found
                          : http::status::method_not_allowed);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "Not found\n";
    } else {
      std::ifstream in(*file, std::ios::binary);
      response.result(http::status::ok);
      response.set(http::field::content_type, content_type(*file));
      response.set(http::field::cache_control, "no-cache");
      response.set("X-Content-Type-Options", "nosniff");
      response.body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    co_await http::async_write(stream, response, use);
  }

  template <typename Stream>
  asio::awaitable<void> handle(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    const auto path = request.target().substr(0, request.target().find('?'));
    if (websocket::is_upgrade(request) && path == "/signal") {
      auto connection = std::make_shared<WsConnection<Stream>>(*this, next_connection++, std::move(stream));
      co_await connection->run(std::move(request));
      co_return;
    }
    co_await serve_file(stream, request);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (!tls) {
        asio::co_spawn(io, handle(beast::tcp_stream(std::move(socket))), asio::detached);
        continue;
      }
      asio::co_spawn(io, handle_tls(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> handle_tls(tcp::socket socket) {
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    co_await handle(std::move(stream));
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run(bool stop_on_signals) {
  asio::signal_set signals(impl_->io);
  if (stop_on_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.async_wait([this](const beast::error_code& ec, int number) {
      if (ec) return;
      impl_->log->info("event=shutdown signal={}", number);
      stop();
    });
  }
  impl_->io.run();
}

void Server::stop() {
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->io.stop();
  });
}

}  // namespace ferryhold::server
