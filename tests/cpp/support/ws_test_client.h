#pragma once
// A small WebSocket client for server tests: plain or TLS, reads with a time limit.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ferryhold::testing {

struct Frame {
  bool binary = false;
  std::string data;
};

class WsTestClient {
 public:
  // Connects to 127.0.0.1:port/signal, over TLS (trusting ca_file, host "localhost") when ca_file is set.
  explicit WsTestClient(unsigned short port, const std::string& ca_file = {}) {
    namespace ssl = boost::asio::ssl;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    if (ca_file.empty()) {
      auto ws = std::make_unique<Plain>(io_);
      boost::beast::get_lowest_layer(*ws).connect(endpoint);
      ws->handshake("127.0.0.1:" + std::to_string(port), "/signal");
      ws_ = std::move(ws);
      start_read();
    } else {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_->load_verify_file(ca_file);
      tls_->set_verify_mode(ssl::verify_peer);
      auto ws = std::make_unique<Tls>(io_, *tls_);
      ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
      SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
      boost::beast::get_lowest_layer(*ws).connect(endpoint);
      ws->next_layer().handshake(ssl::stream_base::client);
      ws->handshake("localhost:" + std::to_string(port), "/signal");
      ws_ = std::move(ws);
      start_read();
    }
  }

  void send_text(const std::string& text) {
    visit([&](auto& ws) {
      ws.text(true);
      ws.write(boost::asio::buffer(text));
    });
  }
  void send_binary(const std::string& bytes) {
    visit([&](auto& ws) {
      ws.binary(true);
      ws.write(boost::asio::buffer(bytes));
    });
  }

  // The next frame, or nothing when none arrives in time or the connection ended.
  // A read that times out leaves the connection usable.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!incoming_.empty()) {
        auto frame = std::move(incoming_.front());
        incoming_.pop_front();
        return frame;
      }
      const auto now = std::chrono::steady_clock::now();
      if (closed_ || now >= until) return std::nullopt;
      io_.restart();
      io_.run_one_for(until - now);
    }
  }

  // Whether the server ends the connection within the time (frames before that are skipped).
  bool closed_by_server(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    return closed_;
  }

  // The code of the server's close frame (after the connection ended).
  std::uint16_t close_code() {
    std::uint16_t code = 0;
    visit([&](auto& ws) { code = ws.reason().code; });
    return code;
  }

 private:
  using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Tls = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  // Reads all the time, so the server's frames queue up here until asked for.
  void start_read() {
    visit([this](auto& ws) {
      ws.async_read(buffer_, [this, &ws](boost::beast::error_code ec, std::size_t) {
        if (ec) {
          closed_ = true;
          return;
        }
        incoming_.push_back(Frame{!ws.got_text(), boost::beast::buffers_to_string(buffer_.cdata())});
        buffer_.consume(buffer_.size());
        start_read();
      });
    });
  }

  template <typename F>
  void visit(F&& f) {
    std::visit([&](auto& ws) { f(*ws); }, ws_);
  }

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<Frame> incoming_;
  bool closed_ = false;
};

}  // namespace ferryhold::testing
