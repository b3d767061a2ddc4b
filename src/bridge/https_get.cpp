/*
 * Fetches an https URL with blocking calls and hands the body to a callback piece by piece,
 * following redirects up to a limit. The outer loop checks each URL and makes one request per hop
 * on a fresh connection. A hop ends in an error, a redirect target or a delivered body, and only a
 * 200 answer reaches the callback. No value returned means success; otherwise the text says what
 * failed. Since pieces are passed on as they arrive, a late failure can follow data already
 * delivered.
 */
#include "bridge/https_get.h"
#include "bridge/tls_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace ferryhold {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// With both members empty the body was fully delivered; the caller tests error before it follows
// redirect.
struct Hop {
  std::optional<std::string> error;
  std::string redirect;  // the Location of a redirect, else empty
};

Hop get_once(const boost::urls::url_view& url, const std::function<bool(std::string_view)>& sink,
             const HttpsGetLimits& limits) {
  asio::io_context io;
  auto tls = make_tls_client_context();

  const std::string host(url.host_name().empty() ? url.host() : url.host_name());
  const std::string port = url.has_port() ? std::string(url.port()) : "443";
  // An empty path must become a slash to form a valid request line: a URL with no path and the
  // query x=1 gives "/?x=1". The fragment is left out, as it is never sent to a server.
  std::string target(url.encoded_path().empty() ? "/" : url.encoded_path());
  if (url.has_query()) target += "?" + std::string(url.encoded_query());

  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return {"cannot resolve " + host + ": " + ec.message(), {}};
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(limits.step_timeout);
  socket.connect(endpoints, ec);
  if (ec) return {"cannot connect to " + host + ": " + ec.message(), {}};

  // This has to come before the handshake, because the server name travels in the first TLS
  // message.
  if (!prepare_tls_client(stream, host)) return {"cannot set the TLS server name", {}};
  socket.expires_after(limits.step_timeout);
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return {"TLS handshake with " + host + " failed: " + ec.message(), {}};

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, url.has_port() ? host + ":" + port : host);
  request.set(http::field::user_agent, "Ferryhold updater");
  request.set(http::field::connection, "close");
  socket.expires_after(limits.step_timeout);
  http::write(stream, request, ec);
  if (ec) return {"cannot send the request: " + ec.message(), {}};

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Set before the header is read, so the limit holds for the whole response; a larger body makes
  // a read fail instead of reaching its end.
  parser.body_limit(limits.max_body);
  socket.expires_after(limits.step_timeout);
  http::read_header(stream, buffer, parser, ec);
  if (ec) return {"cannot read the response: " + ec.message(), {}};
  const auto status = parser.get().result_int();
  if (status >= 300 && status < 400) {
    const auto location = parser.get()[http::field::location];
    if (location.empty()) return {"redirect without a location", {}};
    // The redirect's own body is neither read nor passed to the sink; the connection is dropped on
    // return.
    return {std::nullopt, std::string(location)};
  }
  if (status != 200) return {"the server answered " + std::to_string(status), {}};

  std::array<char, 64 * 1024> piece;
  while (!parser.is_done()) {
    // The parser moves these fields as it writes, so both are reset to the whole array before each
    // read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    socket.expires_after(limits.step_timeout);
    http::read(stream, buffer, parser, ec);
    // need_buffer only says that the piece is full while more body remains, so it is cleared and
    // the loop goes on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return {"cannot read the response body: " + ec.message(), {}};
    // After the read, size holds the unused space: 64536 left of 65536 means 1000 bytes arrived.
    // The view passed to the sink is valid only during the call, as the next read overwrites the
    // array.
    const auto got = piece.size() - parser.get().body().size;
    if (got > 0 && !sink(std::string_view(piece.data(), got))) return {"stopped", {}};
  }
  // The body is complete; a peer slow to answer the close is not waited for long.
  socket.expires_after(std::chrono::seconds(2));
  stream.shutdown(ec);
  return {};
}

}  // namespace

std::optional<std::string> https_get(std::string_view url_text, const std::function<bool(std::string_view)>& sink,
                                     const HttpsGetLimits& limits) {
  std::string current(url_text);
  // The first request is not a redirect, hence the <=: with max_redirects at 3, up to four
  // requests are made, and a redirect from the fourth ends the loop.
  for (int hop = 0; hop <= limits.max_redirects; ++hop) {
    auto parsed = boost::urls::parse_uri(current);
    // Checked on every hop, so a redirect to plain http is refused too.
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) return "not an https URL: " + current;
    Hop result;
    try {
      result = get_once(*parsed, sink, limits);
    } catch (const std::exception& e) {
      // Exceptions thrown by the sink also end up here as error text.
      return std::string("fetch failed: ") + e.what();
    }
    if (result.error || result.redirect.empty()) return result.error;
    // A relative Location is resolved against the URL that gave it.
    boost::urls::url next(*parsed);
    auto location = boost::urls::parse_uri_reference(result.redirect);
    if (!location) return "redirect to an unusable location";
    // For example, "c" against the path /a/b gives /a/c, while an absolute Location replaces the
    // whole URL.
    next.resolve(*location);
    current = std::string(next.buffer());
  }
  return "too many redirects";
}

}  // namespace ferryhold
