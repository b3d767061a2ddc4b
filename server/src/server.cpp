#include "server.h"

#include "cluster.h"
#include "send_progress.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/host_name.hpp>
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

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <unordered_map>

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

// With this token co_await returns the error code as the first part of a tuple instead of
// throwing. A lost connection is an ordinary event here, so callers test the code themselves.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

// Descriptors kept free for what is not a client: site files, the acceptor, logs.
constexpr std::size_t kReservedDescriptors = 64;
// A read buffer larger than this is given back after its message.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// Compares without regard to ASCII case, as schemes and host names in origins need. The
// four-iterator form of std::equal makes texts of different length unequal instead of reading past
// the shorter one.
bool same_text(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Forward secrecy and AEAD only; TLS 1.3's suites all are.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Builds a complete context or throws. At start-up the exception ends construction; in reload_tls
// it is caught and the old context stays in use.
std::shared_ptr<ssl::context> make_tls(const fs::path& certificate, const fs::path& key) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                   ssl::context::single_dh_use | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  // This list governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately. The call
  // fails when none of the named suites is available.
  if (SSL_CTX_set_cipher_list(tls->native_handle(), kTls12Ciphers) != 1)
    throw std::runtime_error("no usable TLS 1.2 cipher suite");
  tls->use_certificate_chain_file(certificate.string());
  // Loaded after the certificate, so OpenSSL can compare the two and a key that does not belong to
  // the certificate fails here.
  tls->use_private_key_file(key.string(), ssl::context::pem);
  return tls;
}

// The match is case-sensitive. Responses carry nosniff, so browsers will not guess a better type:
// a script whose extension is missing here would go out as application/octet-stream and not run.
// serve_file also uses the result to tell pages from other files.
std::string content_type(const fs::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  return "application/octet-stream";
}

// The site file for a request path, or nothing. Only plain segments are
// accepted, so no request can leave the site folder.
std::optional<fs::path> site_file(const fs::path& root, std::string_view target) {
  // Takes a path with an optional query. The segments come out percent-decoded, so the checks
  // below see "%2e%2e" as ".." and an encoded slash as a real one.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  fs::path relative;
  for (const auto segment : url->segments()) {
    // Doubled and trailing slashes leave empty segments; skipping them makes "/a//b/" the same as
    // "/a/b".
    if (segment.empty()) continue;
    // No dot-segments and no dot-files (".git", ".env").
    if (segment.front() == '.' || segment.find_first_of("/\\\0"sv) != std::string::npos) return std::nullopt;
    relative /= segment;
  }
  // The first candidate that is a regular file wins. For "/docs" these are docs, docs.html and
  // docs/index.html; a folder named docs fails the file test and the search goes on.
  std::vector<fs::path> candidates;
  if (relative.empty()) {
    candidates.push_back(root / "index.html");
  } else {
    candidates.push_back(root / relative);
    candidates.push_back(root / (relative.string() + ".html"));
    candidates.push_back(root / relative / "index.html");
  }
  // A symbolic link may point anywhere; only what really lies under the root is served.
  std::error_code ec;
  // The root itself may be reached through a link, so it is resolved too before the comparison. If
  // it does not exist, the request ends as not found.
  const auto real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  for (const auto& candidate : candidates) {
    // fs::canonical fails for a path that does not exist, which is how missing candidates are
    // passed over.
    const auto real = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(real, ec)) continue;
    // Compares path components, not characters: with the root /srv/site, the file /srv/site2/a is
    // outside, though a string prefix test would let it in.
    const auto inside = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end()).first == real_root.end();
    if (inside) return real;
  }
  return std::nullopt;
}

// A split deployment's signaling URL, told to the page's scripts in its head. The
// value is checked at start-up (ws or wss, no characters an attribute could end on).
std::string with_signaling_meta(const std::string& html, const std::string& url) {
  const std::string meta = "<meta name=\"ferryhold-signaling\" content=\"" + url + "\">";
  // Looks for the exact text "<head>", 6 characters long, and inserts right after it so that the
  // tag precedes the page's scripts. Without a match the tag goes in front of the document.
  const auto head = html.find("<head>");
  if (head == std::string::npos) return meta + html;
  return std::string(html).insert(head + 6, meta);
}

// A NATS subject token: no dots, spaces or wildcards.
std::string default_node_name(std::uint16_t port) {
  // The port keeps two nodes on one host apart. Host "web.1" on port 8787 gives "web_1-8787".
  auto name = asio::ip::host_name() + "-" + std::to_string(port);
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return name;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  // The hint tells Asio to expect a single thread running this context, the same assumption the
  // unlocked members depend on.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::shared_ptr<ssl::context> tls;  // replaced on reload; each connection keeps the one it started with
  std::shared_ptr<spdlog::logger> log;
  std::size_t queued_total = 0;  // bytes waiting in every connection's queue
  // Counts the live Slots, so plain HTTP requests and unfinished TLS handshakes are included.
  std::size_t connections = 0;
  // An address is erased when its count falls to 0, so the map holds just the addresses that are
  // connected now.
  std::unordered_map<std::string, std::size_t> per_address;
  // Lets accept_loop log at most one refusal a second; the refusals between are still counted.
  std::chrono::steady_clock::time_point last_refusal_log{};
  // Drops and refusals since start, by event ("dropped", "refused") and reason: /metrics.
  std::map<std::pair<std::string, std::string>, std::uint64_t> turned_away;
  // How to tell each open WebSocket that the server is going away.
  std::unordered_map<std::uint64_t, std::function<void()>> going_away;
  bool draining = false;
  asio::steady_timer drain_timer{io};
  // Does not own the router, and stays null without a NATS URL.
  ClusterRouter* cluster = nullptr;  // in cluster mode, the hub's router
  Hub hub;
  std::uint64_t next_connection = 1;

  // Runs while the constructor is still initializing hub. It only builds the router; the cluster
  // is started at the end of the constructor, when the port is bound and a default node name can
  // be formed.
  std::unique_ptr<Router> make_router() {
    if (options.nats_url.empty()) return std::make_unique<LocalRouter>();
    ClusterOptions cluster_options;
    cluster_options.url = options.nats_url;
    cluster_options.ca_file = options.nats_ca.string();
    cluster_options.cert_file = options.nats_cert.string();
    cluster_options.key_file = options.nats_key.string();
    cluster_options.max_message = options.hub.max_message;
    auto router = std::make_unique<ClusterRouter>(io, cluster_options, log);
    // The plain pointer is kept before ownership passes to the caller, as ClusterRouter's start is
    // called through it later.
    cluster = router.get();
    return router;
  }

  // Fed by the hub's log callback and directly by the refusals in this class. From "reason=origin"
  // it takes the 7 characters "reason=" off and keeps the text up to the next space or the end,
  // here "origin". Other events, and details without a reason, are ignored.
  void count(std::string_view event, std::string_view details) {
    if (event != "dropped" && event != "refused") return;
    const auto at = details.find("reason=");
    if (at == std::string_view::npos) return;
    auto reason = details.substr(at + 7);
    reason = reason.substr(0, reason.find(' '));
    ++turned_away[{std::string(event), std::string(reason)}];
  }

  // Loads TLS, lowers the connection cap, binds and starts the cluster, in that order; a failure
  // throws and no server exists. The hub receives two callbacks: one logs its events, the other
  // lets it read the bytes queued for all connections together.
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        log(spdlog::default_logger()),
        hub(
            options.hub, make_router(),
            [this](HubLevel level, std::string_view event, std::string_view details) {
              // Counting comes before logging, so events hidden by the log level still reach the
              // metrics.
              count(event, details);
              log->log(level == HubLevel::debug ? spdlog::level::debug : spdlog::level::info, "event={} {}", event, details);
            },
            [this] { return queued_total; }) {
    if (!options.certificate.empty()) tls = make_tls(options.certificate, options.key);
    // Connections stop short of the descriptor limit, so accept() keeps working.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      // A limit of 1024 leaves 960 connections. At 128 or less, half is used instead, so 100 gives
      // 50; subtracting the reserve from a limit below 64 would wrap around.
      const std::size_t usable = files.rlim_cur > kReservedDescriptors * 2 ? files.rlim_cur - kReservedDescriptors : files.rlim_cur / 2;
      if (options.max_connections > usable) {
        log->warn("event=connection-cap-lowered from={} to={} descriptor-limit={}", options.max_connections, usable, files.rlim_cur);
        options.max_connections = usable;
      }
    }
    // make_address reads numeric addresses only and throws on a host name.
    const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    if (cluster) {
      // Asks the acceptor for the port because options.port may be 0. This is why the name is
      // formed after bind.
      if (options.node_name.empty()) options.node_name = default_node_name(acceptor.local_endpoint().port());
      cluster->start(options.node_name);
    }
  }

  template <typename Stream>
  class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection<Stream>> {
   public:
    WsConnection(Impl& server, std::uint64_t number, Stream stream)
        : server_(server), number_(number), ws_(std::move(stream)), watch_timer_(server.io) {}

    std::uint64_t number() const override { return number_; }
    std::size_t queued_bytes() const override { return queued_bytes_; }
    void send_text(std::string text) override { enqueue({std::move(text), false, nullptr}); }
    // The callback runs after the last piece of the message has been written. It is dropped
    // without a call if the write fails or the message is discarded on close.
    void send_binary(std::string bytes, std::function<void()> written) override {
      enqueue({std::move(bytes), true, std::move(written)});
    }

    asio::awaitable<void> run(http::request<http::string_body> request) {
      // Liveness is ours (watch below): Beast's idle timer would count only what arrives.
      websocket::stream_base::timeout timeouts{server_.options.header_timeout, websocket::stream_base::none(), false};
      ws_.set_option(timeouts);
      // Nothing larger is ever routed; a larger message closes the connection with 1009.
      ws_.read_message_max(server_.options.hub.max_message);
      // One frame per written piece: Beast would cut each into 4 KiB frames, and a
      // browser handles every frame on its own (a relay packet cost it 64 of them).
      ws_.auto_fragment(false);
      auto [ec] = co_await ws_.async_accept(request, use);
      if (ec) co_return;
      server_.log->info("event=connection-opened conn={}", number_);
      server_.hub.opened(*this);
      server_.going_away[number_] = [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->go_away();
      };
      if (server_.draining) go_away();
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
        if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      }
      closed_ = true;
      watch_timer_.cancel();
      ws_.control_callback();
      server_.hub.closed(*this);
      const auto left = queued_bytes_;
      outgoing_.clear();
      release(queued_bytes_);
      // What a reader left queued can lie below memory still in use, where the heap
      // gives none of it back to the system by itself.
      if (left >= kTrimAfter) malloc_trim(0);
      server_.going_away.erase(number_);
      if (server_.draining && server_.going_away.empty()) server_.io.stop();
    }

    // The client hears the server is going away (1001) and connects again, maybe to
    // another node: on shutdown, or when its id now belongs to another node.
    void go_away() override {
      // A WebSocket may be closed only once, while a drain and the hub could both ask for it.
      if (closed_ || closing_) return;
      closing_ = true;
      // Cleanup is not done here: the read loop goes on until the closing handshake ends it. The
      // captured pointer keeps the object alive until the handler has run.
      ws_.async_close(websocket::close_code::going_away, [self = this->shared_from_this()](beast::error_code) {});
    }

   private:
    struct Outgoing {
      std::string data;
      bool binary;
      std::function<void()> written;
    };

    // Puts a message at the end of the queue and returns at once. Beast allows one data write at a
    // time, so a single drain coroutine does the writing and a new one starts only if none is
    // active; this also keeps the messages in order.
    void enqueue(Outgoing item) {
      if (closed_) return;
      // The size is counted before the move below empties the item.
      queued_bytes_ += item.data.size();
      server_.queued_total += item.data.size();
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
        // One frame: a browser handles each frame on its own, and a relay packet
        // sent as four frames of 64 KiB cost Chromium's network service and page
        // about an eighth of the relay's rate.
        auto [ec, written] = co_await ws_.async_write(asio::buffer(item.data), use);
        if (ec) failed = true;
        else alive();  // the peer's side took the bytes: it is reading
        release(item.data.size());
        if (!failed && item.written) item.written();
      }
      writing_ = false;
    }

    void release(std::size_t bytes) {
      // Guards against counting twice. If a connection closes with 5000 bytes being written and
      // 2000 waiting, run releases all 7000; when drain then releases its 5000, the minimum is 0.
      // Without it the unsigned totals would wrap around.
      bytes = std::min(bytes, queued_bytes_);
      queued_bytes_ -= bytes;
      server_.queued_total -= bytes;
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
        // A slow reader, over one long frame or what the socket's buffers hold,
        // acknowledges what it reads as it goes. A ping is acknowledged too, read or
        // not, but leaves nothing waiting behind it: only bytes acknowledged while
        // more of ours wait count.
        const auto progress = send_progress(beast::get_lowest_layer(ws_).socket().native_handle());
        if (progress.acked > acked_ && progress.waiting > 0) alive();
        acked_ = progress.acked;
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

    static constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;

    Impl& server_;
    std::uint64_t number_;
    websocket::stream<Stream> ws_;
    asio::steady_timer watch_timer_;
    std::chrono::steady_clock::time_point last_alive_;
    std::deque<Outgoing> outgoing_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool pinging_ = false;
    std::uint64_t acked_ = 0;
    bool closed_ = false;
    // Set once a close has been started, while closed_ means that the read loop has ended.
    bool closing_ = false;
  };

  template <typename Stream>
  asio::awaitable<void> serve_file(Stream& stream, const http::request<http::string_body>& request) {
    // Methods other than GET and HEAD never reach the file system; they get 405 below, and a
    // missing file gets 404.
    const auto file = request.method() == http::verb::get || request.method() == http::verb::head
                          ? site_file(options.site, request.target())
                          : std::nullopt;
    http::response<http::string_body> response;
    response.version(request.version());
    // One request per connection: handle reads no second one.
    response.keep_alive(false);
    set_security_headers(response, request);
    if (!file) {
      response.result(request.method() == http::verb::get || request.method() == http::verb::head
                          ? http::status::not_found
                          : http::status::method_not_allowed);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "Not found\n";
    } else {
      // The file is read whole on each request, so a changed site is served without a restart.
      std::ifstream in(*file, std::ios::binary);
      response.result(http::status::ok);
      response.set(http::field::content_type, content_type(*file));
      // The share pages are read with a key in their fragment: nothing of them is kept.
      const bool page = content_type(*file).starts_with("text/html");
      // A file sent with no-cache may be stored, but the browser has to ask the server before
      // using it again.
      response.set(http::field::cache_control, page ? "no-store" : "no-cache");
      response.body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (page && !options.signaling_url.empty()) response.body() = with_signaling_meta(response.body(), options.signaling_url);
    }
    // Sets Content-Length from the body, so it comes after the meta tag is inserted and before a
    // HEAD response is emptied. HEAD thus reports the length that GET would send.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    co_await http::async_write(stream, response, use);
  }

  // For operators: GET /healthz is 200 while the server takes connections (503 while
  // it drains), GET /metrics the counters below in Prometheus' text format.
  template <typename Stream>
  asio::awaitable<void> serve_status(Stream& stream, const http::request<http::string_body>& request, const std::string& body,
                                     bool unavailable) {
    http::response<http::string_body> response;
    response.version(request.version());
    response.result(unavailable ? http::status::service_unavailable : http::status::ok);
    response.keep_alive(false);
    set_security_headers(response, request);
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = body;
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    co_await http::async_write(stream, response, use);
  }

  // Not ready while draining or, in cluster mode, while NATS is out of reach.
  std::optional<std::string> unready() const {
    // The text returned here becomes the body of a failing /healthz.
    if (draining) return "draining";
    return hub.router().unavailable();
  }

  std::string metrics() const {
    std::string out;
    const auto gauge = [&](const char* name, const char* help, std::uint64_t value, const char* type = "gauge") {
      // Writes three lines per metric, its HELP, its TYPE and its value; 12 open connections end
      // in "ferryhold_connections 12".
      out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
    };
    gauge("ferryhold_connections", "Open connections (WebSocket and HTTP).", connections);
    // Each WebSocket is in this map from its accepted handshake to its cleanup, so the size is the
    // number open.
    gauge("ferryhold_websockets", "Open signaling WebSockets.", going_away.size());
    gauge("ferryhold_bound_ids", "Session ids logged in.", hub.bound_ids());
    gauge("ferryhold_relay_sessions", "Relay sessions under way.", hub.relay_count());
    gauge("ferryhold_queued_bytes", "Bytes waiting to be written to clients.", queued_total);
    gauge("ferryhold_relayed_packets_total", "Relay packets passed on.", hub.relayed_packets(), "counter");
    gauge("ferryhold_relayed_bytes_total", "Bytes of relay packets passed on.", hub.relayed_bytes(), "counter");
    for (const auto* event : {"dropped", "refused"}) {
      out += fmt::format("# HELP ferryhold_{0}_total Messages or connections {0}, by reason.\n# TYPE ferryhold_{0}_total counter\n", event);
      // HELP and TYPE may appear once per metric name, so they are written before this loop, which
      // adds one line per reason, such as ferryhold_refused_total{reason="origin"} 3.
      for (const auto& [key, value] : turned_away)
        if (key.first == event) out += fmt::format("ferryhold_{}_total{{reason=\"{}\"}} {}\n", event, key.second, value);
    }
    hub.router().metrics(out);
    return out;
  }

  // The page may run only its own scripts and styles, talk only to its server, and
  // never be framed; the link (with its key) is never sent on as a referrer.
  void set_security_headers(http::response<http::string_body>& response, const http::request<http::string_body>& request) {
    const std::string host(request[http::field::host]);
    std::string connect = "'self'";
    // Names the WebSocket form of the page's own host as well, because not every browser lets
    // 'self' cover ws and wss.
    if (!host.empty()) connect += (tls ? " wss://" : " ws://") + host;
    if (!options.signaling_url.empty()) connect += " " + options.signaling_url;
    for (const auto& origin : options.connect_origins) connect += " " + origin;
    response.set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src " + connect +
                     // The service worker streams downloads into a hidden frame of the site.
                     "; worker-src 'self'; frame-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    // Sent only when this server speaks TLS itself; max-age is in seconds and makes one year.
    if (tls) response.set(http::field::strict_transport_security, "max-age=31536000");
  }

  // Browsers always say where a page came from; only the site's own pages and the
  // origins configured may open a signaling socket. Non-browser clients send none.
  bool origin_allowed(const http::request<http::string_body>& request) const {
    const auto origin = request[http::field::origin];
    if (origin.empty()) return true;
    // Built from the Host header and this server's own scheme. Behind a proxy that ends TLS the
    // scheme here is http, so the public https origin has to be among the allowed ones.
    const std::string own = std::string(tls ? "https://" : "http://") + std::string(request[http::field::host]);
    if (same_text(origin, own)) return true;
    return std::any_of(options.allowed_origins.begin(), options.allowed_origins.end(),
                       [&](const std::string& allowed) { return same_text(origin, allowed); });
  }

  template <typename Stream>
  asio::awaitable<void> refuse_request(Stream& stream, const http::request<http::string_body>& request, http::status status) {
    http::response<http::string_body> response{status, request.version()};
    response.keep_alive(false);
    set_security_headers(response, request);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.prepare_payload();
    co_await http::async_write(stream, response, use);
  }

  // One client connection's place under the caps; given back when the connection ends.
  class Slot {
   public:
    // Both counts rise in the constructor, which accept_loop runs before it accepts again, so the
    // next check already sees this connection.
    Slot(Impl& server, std::string address) : server_(&server), address_(std::move(address)) {
      ++server_->connections;
      ++server_->per_address[address_];
    }
    // Slots are moved into coroutine frames. The source loses its server pointer, so its
    // destructor gives nothing back and the place is returned once.
    Slot(Slot&& other) noexcept : server_(std::exchange(other.server_, nullptr)), address_(std::move(other.address_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (!server_) return;
      --server_->connections;
      if (const auto it = server_->per_address.find(address_); it != server_->per_address.end() && --it->second == 0)
        server_->per_address.erase(it);
    }

   private:
    Impl* server_;
    std::string address_;
  };

  // Serves one connection from its request to its end. The slot parameter lives in this
  // coroutine's frame, so the place under the caps is held through a whole WebSocket session and
  // freed on each return.
  template <typename Stream>
  asio::awaitable<void> handle(Stream stream, Slot slot) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A client that does not finish its request in this time is cut off.
    beast::get_lowest_layer(stream).expires_after(options.header_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use);
    if (ec) co_return;
    // The stream's own timer must be off before the WebSocket takes over, since that sets its own
    // limits.
    beast::get_lowest_layer(stream).expires_never();
    // Cuts off the query, so "/signal?x=1" is still "/signal"; without a question mark the whole
    // target remains.
    const auto path = request.target().substr(0, request.target().find('?'));
    // A request for /signal that is no upgrade falls through to the site files.
    if (websocket::is_upgrade(request) && path == "/signal") {
      if (!origin_allowed(request)) {
        log->info("event=refused reason=origin origin=\"{}\"", std::string(request[http::field::origin]));
        count("refused", "reason=origin");
        co_await refuse_request(stream, request, http::status::forbidden);
        co_return;
      }
      auto connection = std::make_shared<WsConnection<Stream>>(*this, next_connection++, std::move(stream));
      co_await connection->run(std::move(request));
      co_return;
    }
    if (path == "/healthz" || path == "/metrics") {
      // Computed apart: GCC's coroutines mishandle temporaries of a conditional inside co_await.
      const bool healthz = path == "/healthz";
      std::string body;
      const auto why = unready();
      // Only /healthz turns to 503; /metrics keeps answering 200 during a drain.
      const bool unavailable = healthz && why.has_value();
      if (!healthz) body = metrics();
      else if (why) body = *why + "\n";
      else body = "ok\n";
      co_await serve_status(stream, request, body, unavailable);
    } else {
      co_await serve_file(stream, request);
    }
    beast::error_code ignored;
    // Tells the client that the response is complete; the socket closes when the stream is
    // destroyed.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // drain and stop close the acceptor, which completes this wait with operation_aborted and
      // ends the loop.
      auto [ec, socket] = co_await acceptor.async_accept(use);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or memory: accepting again at once would fail again at
        // once, so wait for connections to end instead of spinning.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          log->warn("event=accept-paused reason=\"{}\"", ec.message());
          accept_pause.expires_after(100ms);
          auto [wait_ec] = co_await accept_pause.async_wait(use);
          // The pause is cut short when drain or stop cancels the timer; with the acceptor closed
          // there is nothing left to accept.
          if (wait_ec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
        }
        continue;
      }
      beast::error_code peer_ec;
      const auto address = socket.remote_endpoint(peer_ec).address().to_string();
      // The lookup fails if the client is already gone, and then there is no address to count it
      // under.
      if (peer_ec) continue;
      // Looks the address up without operator[], which would leave an entry behind for each
      // refused address.
      const auto from_address = per_address.contains(address) ? per_address.at(address) : 0;
      if (connections >= options.max_connections || from_address >= options.max_per_address) {
        // If both caps are reached, the reason given is server-full. The count is made for each
        // refusal, unlike the log line below.
        count("refused", connections >= options.max_connections ? "reason=server-full" : "reason=address-full");
        const auto now = std::chrono::steady_clock::now();
        if (now - last_refusal_log >= 1s) {
          last_refusal_log = now;
          log->warn("event=connection-refused reason={} address={}",
                    connections >= options.max_connections ? "server-full" : "address-full", address);
        }
        continue;  // the socket closes as it leaves scope
      }
      Slot slot(*this, address);
      if (!tls) {
        asio::co_spawn(io, handle(beast::tcp_stream(std::move(socket)), std::move(slot)), asio::detached);
        continue;
      }
      asio::co_spawn(io, handle_tls(std::move(socket), tls, std::move(slot)), asio::detached);
    }
  }

  // The context parameter keeps this connection's certificate alive in the frame when reload_tls
  // replaces the shared one.
  asio::awaitable<void> handle_tls(tcp::socket socket, std::shared_ptr<ssl::context> context, Slot slot) {
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
    // The handshake gets header_timeout for itself; handle starts it afresh for the request.
    beast::get_lowest_layer(stream).expires_after(options.header_timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    co_await handle(std::move(stream), std::move(slot));
  }

  // Certificates are renewed on disk; SIGHUP loads them for new connections.
  void reload_tls() {
    if (!tls) return;
    try {
      // Assigned only if make_tls returns, so a broken file leaves the previous certificate in
      // service. Open connections keep their own context.
      tls = make_tls(options.certificate, options.key);
      log->info("event=tls-reloaded");
    } catch (const std::exception& e) {
      log->error("event=tls-reload-failed reason=\"{}\"", e.what());
    }
  }
};

// Only queues the accept loop; it starts when run drives the io_context.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

Server::~Server() = default;

// Gives the port really bound, already before run. It throws once drain or stop has closed the
// acceptor.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run(bool stop_on_signals) {
  asio::signal_set signals(impl_->io);
  asio::signal_set reload(impl_->io);
  // A signal wait fires once, so the handler arms the next one by calling this function again. The
  // handlers refer to these locals, which live until io.run below returns.
  std::function<void()> wait_reload = [&] {
    reload.async_wait([&](const beast::error_code& ec, int) {
      if (ec) return;
      impl_->reload_tls();
      wait_reload();
    });
  };
  if (stop_on_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    // Waits for a single signal. A second SIGINT or SIGTERM during the drain is still caught by
    // the set and has no effect.
    signals.async_wait([this, &reload](const beast::error_code& ec, int number) {
      if (ec) return;
      impl_->log->info("event=shutdown signal={}", number);
      beast::error_code ignored;
      // The cancelled wait returns an error, so it is not armed again and SIGHUP reloads nothing
      // during the drain.
      reload.cancel(ignored);
      drain(impl_->options.drain_limit);
    });
    reload.add(SIGHUP);
    wait_reload();
  }
  impl_->io.run();
}

ServerStats Server::stats() {
  // Reads the counters on the io thread and blocks until they arrive. It therefore needs run to be
  // active on another thread; called from the io thread, it would wait for itself.
  std::promise<ServerStats> answer;
  asio::post(impl_->io, [&] {
    answer.set_value({impl_->connections, impl_->queued_total, impl_->hub.relay_count(), impl_->hub.bound_ids()});
  });
  return answer.get_future().get();
}

void Server::drain(std::chrono::milliseconds limit) {
  asio::post(impl_->io, [this, limit] {
    auto& impl = *impl_;
    // A repeated call changes nothing, and the first limit stays.
    if (impl.draining) return;
    impl.draining = true;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.accept_pause.cancel();
    impl.log->info("event=draining connections={}", impl.going_away.size());
    // Only WebSockets are waited for. With none open the loop stops at once, even if an HTTP
    // response is still being written.
    if (impl.going_away.empty()) return impl.io.stop();
    // Goes through a copy, so that entries removed from the map meanwhile cannot invalidate the
    // iteration.
    for (const auto& [number, close] : std::unordered_map(impl.going_away)) close();
    impl.drain_timer.expires_after(limit);
    // Reached only if some WebSocket is still open at the limit; otherwise the last one to close
    // has already stopped the loop.
    impl.drain_timer.async_wait([&impl](const beast::error_code& ec) {
      if (ec) return;
      impl.log->warn("event=drain-limit connections={}", impl.going_away.size());
      impl.io.stop();
    });
  });
}

// Ends run without telling the clients, unlike drain. The work is posted so that the acceptor and
// the timer are touched on the io thread only.
void Server::stop() {
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_pause.cancel();
    impl_->io.stop();
  });
}

}  // namespace ferryhold::server
