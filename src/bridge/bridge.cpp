/*
 * Carries a page's WebSocket connections to signaling servers: commands come in by connection id,
 * and events named after that id go out. Connect, send and close commands run on one strand in the
 * order given, while a connect does its network work on a strand of its own and holds back later
 * commands for the same id. Once connected, an entry goes into a shared map, and two coroutines
 * start: a reader that turns messages into events and a writer that drains the entry's queue. A
 * generation number tells a connection from one that replaced it under the same id. A WebSocket
 * listening on loopback feeds the same queues with bulk frames, and a separate test measures one
 * round trip to a server. Where both locks are needed, the registry mutex is taken before the map
 * lock.
 */
#include "bridge/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>
#include <mutex>
#include <set>
#include <tuple>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <spdlog/spdlog.h>

#include "app/commands.h"
#include "app/event_sink.h"
#include "app/log.h"
#include "bridge/chosen_files.h"
#include "bridge/frame_limit.h"
#include "bridge/inlet_frames.h"
#include "bridge/tls_client.h"
#include "bridge/wire_format.h"
#include "bridge/ws_state.h"

namespace ferryhold {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace bridge;

namespace {

// The first limit is for a whole message, however many frames it comes in, and holds for the
// server's side and the inlet alike. The second is for a single frame and is set on server
// connections.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
// A server that accepts TCP but never completes the handshakes must not leave the
// page waiting for ever: the share window shows a clear error instead.
constexpr auto kConnectLimit = std::chrono::seconds(10);

using PlainStream = websocket::stream<FrameLimit<beast::tcp_stream>>;
using TlsStream = websocket::stream<FrameLimit<ssl::stream<beast::tcp_stream>>>;

// One connection's WebSocket, shared by its reader and its writer, which run on
// the same strand so the stream sees one read and one write at a time.
struct Socket {
  // A new Socket holds a null PlainStream pointer, so visit() may be called only after open() has
  // stored a connected stream here.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  // Set by the writer when it sends the close frame. Beast's close operation then
  // reads the peer's answer itself and the pending read ends as aborted.
  bool close_sent = false;

  // Lets the two tasks ignore whether TLS is in use. The callable must return the same type for
  // both stream kinds, which holds for the awaitables used here because they carry the same result
  // tuple.
  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, stream);
  }
};

// Must run before the handshake: the decorator and the compression offer shape the upgrade request
// itself.
template <typename Ws>
void apply_client_settings(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  // The layer right below the WebSocket is the FrameLimit wrapper for both stream types, so this
  // one call serves plain and TLS connections.
  ws.next_layer().set_frame_limit(kMaxFrame);
  // A message leaves as one frame, masked and written in 64 KiB steps: by default
  // Beast sends frames of 4 KiB, each its own write (and TLS record) and each
  // handled on its own by the server.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  // Only the headers RFC 6455 asks of a client: Beast adds a User-Agent unless told not to.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
}

// Where an attempt to reach a server stopped, told as its user can act on it.
enum class Stage { Resolve, Connect, Tls, Upgrade };

// Turns an error code plus the step it happened in into one sentence for the user. `tls` and
// `answer` may be null; `origin` is empty for a normal connect, so the advice about --allow-origin
// can appear only in a connection test.
std::string describe_failure(Stage stage, const beast::error_code& ec, const std::string& host, const std::string& port,
                             SSL* tls, const websocket::response_type* answer, std::string_view origin) {
  const std::string where = host + ":" + port;
  // Checked before the stage, because the deadline runs across connecting and both handshakes and
  // can end any of them.
  if (ec == beast::error::timeout || ec == asio::error::timed_out)
    return "Timed out: " + where + " did not answer within " + std::to_string(kConnectLimit.count()) + " seconds";
  switch (stage) {
    case Stage::Resolve:
      return "The server's name was not found: " + host;
    case Stage::Connect:
      if (ec == asio::error::connection_refused) return "Connection refused by " + where + ": no server is listening there";
      return "Could not reach " + where + " (" + ec.message() + ")";
    case Stage::Tls:
      if (tls) {
        // A handshake that failed over the certificate leaves its reason here. A wrong name is
        // told apart from an untrusted issuer because the user mends them differently; X509_V_OK
        // means the failure had nothing to do with the certificate, so the peer probably does not
        // speak TLS as expected.
        const long verify = SSL_get_verify_result(tls);
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
          return "The server's certificate is for another name, not " + host;
        if (verify != X509_V_OK)
          return std::string("The server's certificate is not trusted (") + X509_verify_cert_error_string(verify) +
                 "): add its CA to this computer's trust store";
      }
      return "Not a Ferryhold server: " + where + " did not complete a secure connection (" + ec.message() + ")";
    case Stage::Upgrade:
      // A handshake failure means an answer was read, and it was not an upgrade.
      if (answer && ec == websocket::condition::handshake_failed) {
        if (answer->result() == http::status::forbidden && !origin.empty())
          return "The server refuses pages from " + std::string(origin) + ": start it with --allow-origin " +
                 std::string(origin);
        return "Not a Ferryhold server: " + where + " answered HTTP " + std::to_string(answer->result_int()) +
               " instead of a signaling socket";
      }
      return "Not a Ferryhold server: " + where + " did not open a signaling socket (" + ec.message() + ")";
  }
  // Each Stage returns inside the switch; this line only gives the function a result on every path
  // the compiler can see.
  return ec.message();
}

// For the log only. With neither a code nor a reason the text is "absent"; otherwise it reads, for
// example, code=1000 reason="".
std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "absent";
  return "code=" + std::to_string(static_cast<unsigned>(reason.code)) + " reason=\"" +
         std::string(reason.reason.data(), reason.reason.size()) + "\"";
}


}  // namespace

// The state and logic behind Bridge. It has to be created by make_shared, since posted handlers
// and coroutines take a shared_ptr to it through shared_from_this() to keep it alive while they
// run.
struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  // The strand is made from the pool, so `pool` must stay declared before `commands`: members are
  // built in declaration order, whatever the order written here.
  Impl(EventSink& sink, std::size_t threads)
      : events(sink), pool(threads), commands(asio::make_strand(pool)), tls(make_tls_client_context()) {}

  // Held by reference, so the sink must outlive the pool's threads, which the reader coroutines
  // use to emit events.
  EventSink& events;
  asio::thread_pool pool;
  asio::strand<asio::thread_pool::executor_type> commands;
  // Ids with a connect under way, each with the commands that wait for it (on `commands` only).
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting;
  ssl::context tls;
  std::mutex registry_mutex;  // the registry mutex: before any map lock
  WsState state;
  std::shared_ptr<spdlog::logger> log = app_log();

  // The event name is the prefix followed by the id: "ws-open-" and "a1" give "ws-open-a1". The
  // page therefore listens per connection id.
  void emit(std::string_view prefix, const std::string& id, std::string payload) {
    events.emit_event(std::string(prefix) + id, std::move(payload));
  }

  // ---- connect ----------------------------------------------------------

  struct Target {
    // Chooses TLS or plain TCP in open(), and the default port: 443 when true, 80 when false.
    bool secure = false;
    std::string host;       // for resolving, SNI and verification
    std::string port;
    std::string authority;  // the Host header
    std::string resource;   // path and query
  };

  // The origins ws_connect may reach once any is set ("ws"/"wss", host, port): the
  // signaling servers the user chose while the app runs, so that a share under way
  // keeps its server after the setting changes.
  using Origin = std::tuple<bool, std::string, std::string>;
  std::mutex allowed_mutex;
  // Without a value there is no restriction. A value holding an empty set is the opposite: no
  // server may be reached. allow() makes the change from the first to the second or beyond.
  std::optional<std::set<Origin>> allowed_origins;

  // Compares scheme, host and port together, so permission for a server on wss does not extend to
  // ws on the same host, nor to another port.
  bool allowed(const Target& target) {
    std::lock_guard lock(allowed_mutex);
    return !allowed_origins || allowed_origins->contains(Origin{target.secure, target.host, target.port});
  }

  // Gives either a complete Target or a message for the user. The parsed URL only points into
  // `url`, so each part is copied into a string of its own before returning.
  static std::variant<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "invalid URL: " + parsed.error().message();
    const auto& u = *parsed;
    Target target;
    const auto scheme = u.scheme();
    if (scheme == "wss") target.secure = true;
    else if (scheme != "ws") return "unsupported URL scheme: " + std::string(scheme);
    if (!u.has_authority() || u.encoded_host().empty()) return "URL has no host";
    // host_address() gives an IPv6 address without its brackets, as the resolver needs it, while
    // the authority below keeps them, as the Host header needs them.
    target.host = u.host_address();
    target.port = u.has_port() ? std::string(u.port()) : (target.secure ? "443" : "80");
    target.authority = u.encoded_host_and_port();
    target.resource = u.encoded_resource();
    // The request line needs a path that starts with a slash. An empty resource becomes "/", and
    // "?a=1" becomes "/?a=1".
    if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
    return target;
  }

  // Resolves, connects and completes the handshakes; on failure `error` says where it
  // stopped. `origin`, when given, is sent as the browser's Origin (a connection test
  // asks as the site's pages will).
  asio::awaitable<std::shared_ptr<Socket>> open(const Target& target, asio::any_io_executor executor,
                                                  std::string& error, std::string origin = {}) {
    // Either a socket is returned, or null with `error` filled in. `target` and `error` are
    // references, so the calling coroutine must keep both alive while it awaits this.
    tcp::resolver resolver(executor);
    // as_tuple hands the error code back as a value instead of throwing it, so a failed step can
    // be described by its stage.
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec || endpoints.empty()) {
      error = describe_failure(Stage::Resolve, resolve_ec, target.host, target.port, nullptr, nullptr, origin);
      co_return nullptr;
    }

    auto socket = std::make_shared<Socket>();
    beast::error_code ec;
    // Moved on just before each step begins, so that when `ec` is set it names the step that was
    // under way.
    Stage stage = Stage::Connect;
    SSL* tls_handle = nullptr;
    websocket::response_type answer;
    // A coroutine that reaches its captures through the lambda object, so the lambda is a named
    // local that outlives the await. It leaves its result in the shared `ec` and `answer`.
    const auto handshake = [&](auto& ws) -> asio::awaitable<void> {
      if (!origin.empty())
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
          // A stream keeps one decorator, so this one replaces that of apply_client_settings and
          // has to drop the User-Agent again itself.
          request.erase(beast::http::field::user_agent);
          request.set(beast::http::field::origin, origin);
        }));
      stage = Stage::Upgrade;
      std::tie(ec) = co_await ws.async_handshake(answer, target.authority, target.resource, asio::as_tuple(asio::use_awaitable));
    };
    if (!target.secure) {
      auto ws = std::make_unique<PlainStream>(executor);
      apply_client_settings(*ws);
      // One deadline of 10 seconds covers the TCP connect and the upgrade together. It starts
      // after name resolution and is not renewed between the steps.
      beast::get_lowest_layer(*ws).expires_after(kConnectLimit);
      // Every resolved address in turn, until one accepts.
      std::tie(ec, std::ignore) =
          co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await handshake(*ws);
      // Without this the deadline would stay armed and cut off the established connection after 10
      // seconds.
      beast::get_lowest_layer(*ws).expires_never();
      socket->stream = std::move(ws);
    } else {
      auto ws = std::make_unique<TlsStream>(executor, tls);
      apply_client_settings(*ws);
      // Below the WebSocket comes FrameLimit, and below that the TLS stream. The TCP stream with
      // the timer is the lowest layer.
      auto& tls_stream = ws->next_layer().next_layer();
      // The server name has to be in place before the TLS handshake, which sends it and checks the
      // certificate against it.
      if (!prepare_tls_client(tls_stream, target.host)) {
        error = "could not set the TLS server name";
        co_return nullptr;
      }
      // Here the same 10 seconds have to cover three steps: TCP connect, TLS handshake and
      // upgrade.
      beast::get_lowest_layer(*ws).expires_after(kConnectLimit);
      std::tie(ec, std::ignore) =
          co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        stage = Stage::Tls;
        // Stays null until TCP has connected, so describe_failure is given a handle only when a
        // TLS handshake was at least started.
        tls_handle = tls_stream.native_handle();
        std::tie(ec) = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      }
      if (!ec) co_await handshake(*ws);
      beast::get_lowest_layer(*ws).expires_never();
      // The stream is stored on failure too: `tls_handle` points into it and describe_failure
      // reads it below. Moving the unique_ptr leaves the stream at the same address.
      socket->stream = std::move(ws);
    }
    if (ec) {
      error = describe_failure(stage, ec, target.host, target.port, tls_handle, &answer, origin);
      co_return nullptr;
    }
    co_return socket;
  }

  // ---- connection test --------------------------------------------------------

  static std::string random_id() {
    // Four bytes give eight hex digits, the high half of each byte first: 0x3f is appended as "3"
    // and then "f".
    std::array<unsigned char, 4> bytes{};
    RAND_bytes(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (const auto b : bytes) (id += hex[b >> 4]) += hex[b & 15];
    return id;
  }

  // Logs in a throw-away id and sends from it to another that nobody holds: a
  // Ferryhold server answers with a refusal. The time to that answer is the round trip.
  template <typename Ws>
  // `where` is taken by value: the coroutine starts only when awaited.
  asio::awaitable<std::variant<long, std::string>> login_round_trip(Ws& ws, std::string where) {
    // Fresh ids for each test keep it from logging in under a name that a real page uses and from
    // reaching a real recipient.
    const auto id = random_id();
    const auto nobody = random_id();
    const auto send = [&ws](std::string text) -> asio::awaitable<beast::error_code> {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    // The common start of the failure messages, to which the cause is added in brackets or as a
    // time limit.
    const std::string silent = "Not a Ferryhold server: " + where + " did not answer a login";
    ws.text(true);
    // Replaces the expiry that open() switched off. The 10 seconds cover both writes and all reads
    // until the answer, so a server that keeps sending unrelated messages cannot prolong the test.
    beast::get_lowest_layer(ws).expires_after(kConnectLimit);
    if (auto ec = co_await send(R"({"type":0,"id":")" + id + "\"}")) co_return silent + " (" + ec.message() + ")";
    // The clock starts after the login has been written, so the result covers the second message
    // and its answer, not the connect or the handshakes.
    const auto sent = std::chrono::steady_clock::now();
    if (auto ec = co_await send(R"({"type":7,"callerId":")" + id + R"(","recipientId":")" + nobody + "\"}"))
      co_return silent + " (" + ec.message() + ")";
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return silent + (ec == beast::error::timeout ? " within " + std::to_string(kConnectLimit.count()) + " seconds"
                                                                : " (" + ec.message() + ")");
      const auto text = beast::buffers_to_string(buffer.data());
      // `text` is a copy, so the buffer can be emptied at once. Otherwise the next message would
      // be appended behind this one and parsed together with it.
      buffer.consume(buffer.size());
      boost::system::error_code parse_ec;
      const auto answer = boost::json::parse(text, parse_ec);
      const auto* object = answer.if_object();
      // Text that does not parse, is not an object or has no "success" is skipped, and the loop
      // reads on until an answer or the deadline comes.
      if (parse_ec || !object || !object->contains("success")) continue;
      const auto* type = object->if_contains("type");
      const auto* why = object->if_contains("msg");
      if (type && type->is_int64() && type->as_int64() == 0)
        co_return "The server refused the login: " + std::string(why && why->is_string() ? why->as_string().c_str() : "");
      // Type 7 answers the message sent to nobody. The value of "success" is not looked at,
      // because a refusal is the expected answer and proves the round trip just as well.
      if (!type || !type->is_int64() || type->as_int64() != 7) continue;
      // Taken before the goodbye below, so that logging out and closing do not count towards the
      // round trip.
      const auto elapsed = std::chrono::steady_clock::now() - sent;
      co_await send(R"({"type":-1,"sessionId":")" + id + "\"}");
      // The measurement is already done, so closing gets just two seconds, and the outcomes of the
      // logout and the close do not change the result.
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      co_return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }

  // Replies once on each path: a bad URL, a failed open, a failed login exchange, or the time in
  // milliseconds. It makes no map entry and no events, so a test does not disturb the page's
  // connections.
  asio::awaitable<void> test_server(std::string url, std::string origin, Reply reply) {
    auto executor = co_await asio::this_coro::executor;
    auto target = parse_target(url);
    if (auto* problem = std::get_if<std::string>(&target)) {
      reply(CommandError{*problem});
      co_return;
    }
    const auto& t = std::get<Target>(target);
    std::string error;
    auto socket = co_await open(t, executor, error, origin);
    if (!socket) {
      log->info("[test_server] {}: {}", url, error);
      reply(CommandError{error});
      co_return;
    }
    // Awaited to its end in this frame, so the stream reference given to login_round_trip stays
    // valid: `socket` is held here meanwhile.
    const auto result = co_await socket->visit(
        [&](auto& ws) { return login_round_trip(ws, t.host + ":" + t.port); });
    if (const auto* problem = std::get_if<std::string>(&result)) {
      log->info("[test_server] {}: {}", url, *problem);
      reply(CommandError{*problem});
    } else {
      reply(boost::json::object{{"round_trip_ms", std::get<long>(result)}, {"signaling_url", url}});
    }
  }

  // Runs on the command strand: the id's later commands wait until this connect ends.
  void start_connect(std::string id, std::string url, Reply reply) {
    // Creating the empty queue is what marks the id as connecting: ordered() looks only for the
    // key. It must exist before the attempt is spawned, since release() removes it at the end.
    waiting[id];
    // Each attempt gets a new strand, which later becomes the strand of the connection's reader,
    // writer and queue.
    asio::co_spawn(asio::make_strand(pool), connect(std::move(id), std::move(url), std::move(reply)), asio::detached);
  }

  // The connection attempt runs off the command strand, so a slow one holds up only its own id.
  asio::awaitable<void> connect(std::string id, std::string url, Reply reply) {
    log->info("[ws_connect] Connecting to {} with id={}", url, id);
    auto executor = co_await asio::this_coro::executor;

    std::string error;
    std::shared_ptr<Socket> socket;
    auto target = parse_target(url);
    // A forbidden target is turned into an error text, so it takes the same path as an invalid URL
    // and no name lookup takes place. The assignment destroys the Target that `t` points to, so
    // `t` must not be used afterwards.
    if (auto* t = std::get_if<Target>(&target); t && !allowed(*t))
      target = std::string("only the signaling server may be reached");
    if (auto* problem = std::get_if<std::string>(&target)) {
      error = *problem;
    } else {
      socket = co_await open(std::get<Target>(target), executor, error);
    }
    auto self = shared_from_this();
    if (!socket) {
      log->error("[ws_connect] Connection failed: {}", error);
      reply(CommandError{"WebSocket connect failed: " + error});
      // `waiting` belongs to the command strand, so release() is posted there. Commands held back
      // for the id then run and find no connection from this attempt.
      asio::post(commands, [self, id] { self->release(id); });
      co_return;
    }
    log->info("[ws_connect] Connected successfully");
    // Registering and releasing happen in one handler, in this order. Released first, a send made
    // right after the connect would look in the map too early and get "Connection not found".
    asio::post(commands, [self, id, socket, executor, reply = std::move(reply)]() mutable {
      self->register_connection(id, socket, executor, std::move(reply));
      self->release(id);
    });
  }

  // On the command strand, after the handshake: the entry, the two tasks, the open event.
  void register_connection(const std::string& id, std::shared_ptr<Socket> socket, asio::any_io_executor executor,
                           Reply reply) {
    // Commands reach the writer through this queue: the sending end goes into the map for send()
    // and close(), the receiving end to write_task.
    auto queue = std::make_shared<CommandQueue>(executor);
    auto sender = std::make_shared<QueueSender>(queue);
    QueueReceiver receiver(queue);

    std::uint64_t generation = 0;
    {
      std::lock_guard registry(registry_mutex);
      // fetch_add returns the value before the increase, so each connection gets a number of its
      // own, and a later one under the same id has a higher number.
      generation = state.next_generation->fetch_add(1);
      std::unique_lock map(state.connections->lock);
      auto& entries = state.connections->entries;
      if (auto old = entries.find(id); old != entries.end()) {
        log->warn("[ws_connect] Closing existing connection id={} gen={} before inserting new gen={}", id,
                  old->second.generation, generation);
        // The old writer gets the close command and ends by itself. Its entry is already gone by
        // then, and the generation check at its end keeps it from removing the new one.
        old->second.sender->send(CloseCommand{});
        entries.erase(old);
      }
      entries.emplace(id, WsConnection{std::move(sender), generation});
      log->info("[ws_connect] Connection id={} gen={} inserted into map", id, generation);
    }

    // The reader gets its own copy of the sender, because the first one was moved into the map. It
    // stays empty if the entry is missing, and the reader then runs without sending pongs.
    std::optional<QueueSender> pong_sender;
    {
      std::lock_guard registry(registry_mutex);
      std::shared_lock map(state.connections->lock);
      if (auto entry = state.connections->entries.find(id); entry != state.connections->entries.end())
        pong_sender.emplace(*entry->second.sender);
    }
    auto self = shared_from_this();
    // The executor is the strand the stream was created on, and the writer below gets the same
    // one. On different strands the two could touch the stream at the same time.
    asio::co_spawn(executor, self->read_task(id, generation, socket, std::move(pong_sender)), asio::detached);

    std::shared_ptr<ConnectionMap> connections;
    {
      std::lock_guard registry(registry_mutex);
      // The writer holds the map itself, so that at its end it needs only the map lock to remove
      // its entry.
      connections = state.connections;
    }
    asio::co_spawn(executor, self->write_task(id, generation, socket, std::move(receiver), std::move(connections)),
                   asio::detached);

    emit("ws-open-", id, generation_json(generation));
    log->info("[ws_connect] Emitted ws-open-{} with gen={}", id, generation);
    // The page gets the generation as the result of ws_connect. The event payloads are built with
    // the same number, so it can tell events of a replaced connection from those of the current
    // one.
    reply(boost::json::value(generation));
  }

  // ---- order ----------------------------------------------------------------
  // Every command runs on one strand in the order the page made it. While a connect
  // for an id is under way, later commands for that id wait behind it, so that
  // "connect, then send" works without the page waiting in between.

  template <typename F>
  void ordered(const std::string& id, F work) {
    // Posting, even from the strand itself, keeps the order of the calls. After "connect a, send
    // a, send b", the send for a joins a's queue while the send for b runs at once. A second
    // connect for a waits in the same way.
    asio::post(commands, [self = shared_from_this(), id, work = std::move(work)]() mutable {
      if (auto it = self->waiting.find(id); it != self->waiting.end())
        it->second.emplace_back(std::move(work));
      else
        work();
    });
  }

  // The connect for `id` has ended: run what waited for it, until another connect.
  void release(const std::string& id) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    // The queue is taken out and the key erased before anything runs, so a key found again in the
    // loop can only come from a connect that has just been started.
    auto queue = std::move(it->second);
    waiting.erase(it);
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
      // With "send 1, connect, send 2" waiting, send 1 runs, the connect creates a new queue, and
      // send 2 is moved into it instead of running too early. The new queue is still empty then,
      // because nothing else runs on the strand, so the order holds.
      if (auto again = waiting.find(id); again != waiting.end()) {
        for (auto& rest : queue) again->second.push_back(std::move(rest));
        return;
      }
    }
  }

  // ---- the two tasks ------------------------------------------------------

  asio::awaitable<void> read_task(std::string id, std::uint64_t generation, std::shared_ptr<Socket> socket,
                                  std::optional<QueueSender> pong_sender) {
    log->info("[WS Read] Task started for connection id={} gen={}", id, generation);
    auto self = shared_from_this();
    auto sender = pong_sender ? std::make_shared<QueueSender>(std::move(*pong_sender)) : nullptr;
    pong_sender.reset();
    socket->visit([&](auto& ws) {
      // Beast calls this from within a read. It puts the pong in the writer's queue rather than
      // writing here, because the writer may have a write under way and the stream takes one at a
      // time.
      ws.control_callback([self, sender](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) {
          self->log->debug("[WS Read] Received ping, sending pong");
          if (sender) sender->send(PongCommand{{payload.begin(), payload.end()}});
        } else if (kind == websocket::frame_type::pong) {
          self->log->debug("[WS Read] Received pong");
        }
      });
    });

    beast::flat_buffer buffer;
    for (;;) {
      // Gives one whole message per turn, with its frames already joined. The loop ends at the
      // first error, which is also how a close is reported.
      auto [ec, size] = co_await socket->visit(
          [&](auto& ws) { return ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
      if (!ec) {
        const auto data = buffer.cdata();
        const bool text = socket->visit([](auto& ws) { return ws.got_text(); });
        if (text) {
          const std::string_view message(static_cast<const char*>(data.data()), data.size());
          log->info("[WS Read] Received text ({} chars) gen={}", message.size(), generation);
          // `message` points into the buffer, so the payload has to be built before consume()
          // below gives those bytes up.
          emit("ws-message-", id, generation_text_json(generation, message));
        } else {
          const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
          log->info("[WS Read] Received binary ({} bytes) gen={}", bytes.size(), generation);
          emit("ws-binary-", id, generation_bytes_json(generation, bytes));
        }
        buffer.consume(buffer.size());
        continue;
      }
      // Two ways to end in an orderly way: the peer closed, or our own close operation took over
      // the reading and ended this read. Both give ws-close alone, while a failure gives ws-error
      // first and then ws-close.
      if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && socket->close_sent)) {
        const auto reason = socket->visit([](auto& ws) { return ws.reason(); });
        log->warn("[WS Read] Received close frame gen={}: {}", generation, describe_close(reason));
        emit("ws-close-", id, generation_json(generation));
      } else {
        // Aborted without a close of ours: a failed write has taken the stream down.
        const auto description = ec == asio::error::operation_aborted ? std::string("connection failed") : ec.message();
        log->error("[WS Read] Error gen={}: {} - emitting ws-error and ws-close", generation, description);
        emit("ws-error-", id, generation_text_json(generation, description));
        emit("ws-close-", id, generation_json(generation));
      }
      break;
    }
    // The callback lives in the stream, which the writer also holds, and it keeps a sender for the
    // writer's own queue. Left in place, it would keep that queue open for as long as the writer
    // waits on it.
    socket->visit([](auto& ws) { ws.control_callback(); });
    log->info("[WS Read] Task ending for connection id={} gen={}", id, generation);
  }

  asio::awaitable<void> write_task(std::string id, std::uint64_t generation, std::shared_ptr<Socket> socket,
                                   QueueReceiver receiver, std::shared_ptr<ConnectionMap> connections) {
    log->info("[WS Write] Task started for connection id={} gen={}", id, generation);
    for (;;) {
      // The command stays in this frame until the next turn, so the buffers passed to the writes
      // below remain valid until each write has ended. An empty result means that no sender is
      // left.
      auto command = co_await receiver.async_receive(asio::use_awaitable);
      if (!command) {
        log->warn("[WS Write] Channel closed (all senders dropped) for id={} gen={}", id, generation);
        break;
      }
      if (auto* text = std::get_if<TextCommand>(&*command)) {
        log->info("[WS Write] Sending text ({} chars): {}...", text->text.size(), text_preview(text->text));
        auto [ec, n] = co_await socket->visit([&](auto& ws) {
          // The stream remembers text or binary from one message to the next, so each write sets
          // it again: the two kinds can alternate in the queue.
          ws.text(true);
          return ws.async_write(asio::buffer(text->text), asio::as_tuple(asio::use_awaitable));
        });
        if (ec) {
          log->error("[WS Write] Send failed: {} - breaking loop", ec.message());
          // The error is only logged here. The page learns of it from the reader, whose pending
          // read ends when the stream fails.
          break;
        }
        log->info("[WS Write] Send completed successfully");
      } else if (auto* binary = std::get_if<BinaryCommand>(&*command)) {
        log->info("[WS Write] Sending binary: {} bytes", binary->bytes.size());
        auto [ec, n] = co_await socket->visit([&](auto& ws) {
          ws.binary(true);
          return ws.async_write(asio::buffer(binary->bytes), asio::as_tuple(asio::use_awaitable));
        });
        if (ec) {
          log->error("[WS Write] Binary send failed: {} - breaking loop", ec.message());
          break;
        }
      } else if (auto* pong = std::get_if<PongCommand>(&*command)) {
        log->debug("[WS Write] Sending pong response");
        // A control frame carries at most 125 bytes, the capacity of ping_data. A longer payload
        // is cut to that, since the constructor would throw on it.
        const websocket::ping_data payload(reinterpret_cast<const char*>(pong->payload.data()),
                                           std::min(pong->payload.size(), websocket::ping_data::static_capacity));
        auto [ec] = co_await socket->visit(
            [&](auto& ws) { return ws.async_pong(payload, asio::as_tuple(asio::use_awaitable)); });
        if (ec) {
          log->error("[WS Write] Pong send failed: {} - breaking loop", ec.message());
          break;
        }
      } else {
        log->info("[WS Write] Close command received gen={} - breaking loop", generation);
        // The close frame goes out on its own; the reader reports the peer's answer.
        socket->close_sent = true;
        // Not awaited: this task goes on to remove its entry while the close is still under way.
        // The handler holds the socket, so the stream outlives both tasks if need be.
        socket->visit([socket](auto& ws) { ws.async_close(websocket::close_reason{}, [socket](beast::error_code) {}); });
        break;
      }
    }

    {
      // Takes the map lock alone, without the registry mutex, so the rule of registry first is not
      // broken.
      std::unique_lock map(connections->lock);
      auto& entries = connections->entries;
      if (auto entry = entries.find(id); entry == entries.end()) {
        // Happens when a new connect for this id has erased the entry and its own entry has gone
        // since.
        log->info("[WS Write] Task ending, connection id={} already removed", id);
      } else if (entry->second.generation == generation) {
        log->info("[WS Write] Task ending, removing OUR connection id={} gen={}", id, generation);
        // Removed only if the entry is still this task's. If generation 4 was replaced by 5, the
        // writer of 4 finds 5 here and leaves it, as otherwise a late ending would drop the live
        // connection.
        entries.erase(entry);
      } else {
        log->info("[WS Write] Task ending, NOT removing connection id={} - gen mismatch (ours={}, current={})", id,
                  generation, entry->second.generation);
      }
    }
    // Only now does the receiving end go: while registered, the queue takes commands.
  }

  // ---- the inlet ------------------------------------------------------------
  // Relay packets are the bulk of what the page sends; through the web channel
  // each byte costs a JSON number (about four bytes of text, parsed on both
  // sides), which held the relay to a few MB/s. The page's own WebSocket to
  // loopback carries them as frames instead, in order with the bridge's commands.

  std::mutex inlet_mutex;
  // This and the three strings below are guarded by inlet_mutex. The acceptor, URL and token are
  // set once by open_inlet(); the origin comes from Bridge::accept_inlet_from().
  std::unique_ptr<tcp::acceptor> inlet_acceptor;
  std::string inlet_url;
  std::string inlet_token;
  std::string inlet_origin;

  // Opens the listener at the first call; later calls return the same URL, so several connections
  // share one port and token. A failure leaves the members as they were, and the next call tries
  // again.
  CommandResult open_inlet() {
    std::lock_guard lock(inlet_mutex);
    if (!inlet_acceptor) {
      std::array<unsigned char, 32> secret{};
      if (RAND_bytes(secret.data(), secret.size()) != 1) return CommandError{"Could not open the inlet: no randomness"};
      std::string token;
      static constexpr char kHex[] = "0123456789abcdef";
      // 32 random bytes become 64 hex digits, which fit in a URL path without escaping.
      for (const auto byte : secret) token += {kHex[byte >> 4], kHex[byte & 15]};
      auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(pool));
      // Port 0 lets the system pick a free port, which is read back below for the URL. The
      // loopback address keeps the listener out of reach of other machines.
      const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
      beast::error_code ec;
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return CommandError{"Could not open the inlet: " + ec.message()};
      inlet_token = std::move(token);
      inlet_url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/" + inlet_token;
      // The coroutine keeps a reference to the acceptor. The move on the next line passes on only
      // the pointer, so that reference stays valid.
      asio::co_spawn(acceptor->get_executor(), accept_inlet(*acceptor), asio::detached);
      inlet_acceptor = std::move(acceptor);
      log->info("[inlet] Listening on 127.0.0.1:{}", inlet_acceptor->local_endpoint().port());
    }
    boost::json::object answer;
    answer["url"] = inlet_url;
    return boost::json::value(std::move(answer));
  }

  asio::awaitable<void> accept_inlet(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    for (;;) {
      // Each accepted connection gets a strand of its own, so a busy one does not hold up the
      // accepting or the others.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(pool), asio::as_tuple(asio::use_awaitable));
      // Reported when the pending accept is cancelled, as when the acceptor is closed; other
      // errors are treated as passing.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(socket.get_executor(), serve_inlet(std::move(socket)), asio::detached);
    }
  }

  // "/<token>/<id>" with the right token: the connection id; anything else: nothing.
  std::optional<std::string> inlet_target(std::string_view target) {
    std::string token;
    {
      // Copied under the lock, so that the comparisons below run without holding it.
      std::lock_guard lock(inlet_mutex);
      token = inlet_token;
    }
    // With a token of 64 digits, the shortest valid target has 67 characters: a slash, the token,
    // a slash and one character of id. The length is tested first so that the indexing and the
    // comparison stay within the text.
    if (target.size() < token.size() + 3 || target.front() != '/' || target[token.size() + 1] != '/') return std::nullopt;
    // Takes the same time wherever the first difference lies, so the answer's timing does not show
    // how much of a guessed token was right.
    if (CRYPTO_memcmp(target.data() + 1, token.data(), token.size()) != 0) return std::nullopt;
    const auto id = target.substr(token.size() + 2);
    // A "?", "%" or further "/" is refused too, so the id needs no decoding. The cast is needed
    // because isalnum is undefined for negative char values.
    for (const char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
    return std::string(id);
  }

  // Serves one page connection: reads the upgrade request itself to check path and origin, then
  // passes on messages until a read or write fails.
  asio::awaitable<void> serve_inlet(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Covers reading the request and also the refusal or the upgrade, and is lifted once the
    // upgrade is done.
    stream.expires_after(kConnectLimit);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [read_ec, ignored] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    auto request = parser.release();
    const auto id = inlet_target(request.target());
    std::string origin;
    {
      std::lock_guard lock(inlet_mutex);
      origin = inlet_origin;
    }
    // Until accept_inlet_from() has set an origin, each request is refused. Path and origin both
    // have to match, so knowing the token is not enough for a page from elsewhere.
    if (!websocket::is_upgrade(request) || !id || origin.empty() || request[http::field::origin] != origin) {
      log->warn("[inlet] Refused a connection (wrong path or origin)");
      http::response<http::empty_body> refusal{http::status::forbidden, request.version()};
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, asio::as_tuple(asio::use_awaitable));
      co_return;
    }

    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.read_message_max(kMaxMessage);
    websocket::permessage_deflate no_compression;
    ws.set_option(no_compression);
    // The request has already been read from the stream, so it is handed over instead of being
    // waited for again.
    auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(ws).expires_never();
    if (accept_ec) co_return;
    log->info("[inlet] Page connected for id={}", *id);

    // Messages are read straight into the vector that goes on to the server's
    // connection, sized like the one before (packets come alike): no copy, and no
    // regrowth as a packet arrives.
    std::size_t expected = 0;
    inlet::Keys keys;
    for (;;) {
      // A new vector each turn, because the one before may have been moved into a queued command.
      std::vector<std::uint8_t> message;
      message.reserve(expected);
      auto buffer = asio::dynamic_buffer(message);
      auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Reading may have prepared more room than it filled; this cuts the vector back to the bytes
      // received.
      message.resize(buffer.size());
      // Messages marked for the host are dealt with here and not forwarded as they are. They skip
      // the size hint below, so a short request does not shrink the room reserved for the next
      // packet.
      if (ws.got_binary() && inlet::is_host_message(message)) {
        auto outcome = inlet::handle(message, keys, chosen_files());
        // A packet made by the host goes the same way as one sent by the page, and so keeps its
        // place among the commands for this id.
        if (outcome.packet)
          ordered(*id, [self, id = *id, frame = std::move(*outcome.packet)]() mutable {
            self->send_binary(id, std::move(frame));
          });
        beast::error_code write_ec;
        // Text goes out before binary. The next message is read only after both writes have ended,
        // so answers leave in the order of the requests.
        if (outcome.text) {
          ws.text(true);
          std::tie(write_ec, std::ignore) =
              co_await ws.async_write(asio::buffer(*outcome.text), asio::as_tuple(asio::use_awaitable));
        }
        if (outcome.binary && !write_ec) {
          ws.binary(true);
          std::tie(write_ec, std::ignore) =
              co_await ws.async_write(asio::buffer(*outcome.binary), asio::as_tuple(asio::use_awaitable));
        }
        if (write_ec) break;
        continue;
      }
      // Taken before the move below empties the vector. After a packet of 65536 bytes, the next
      // vector starts with room for as many.
      expected = message.size();
      if (ws.got_binary()) {
        // Goes through ordered(), so a frame that arrives while the connect is under way waits for
        // it. The result is not reported back: the inlet has no reply for each frame.
        ordered(*id, [self, id = *id, frame = std::move(message)]() mutable { self->send_binary(id, std::move(frame)); });
      } else {
        ordered(*id, [self, id = *id, text = std::string(message.begin(), message.end())]() mutable {
          self->send(id, std::move(text));
        });
      }
    }
    // Each way out of the loop leads here, so the keys are overwritten before their memory is
    // given back. OPENSSL_cleanse is used because a plain fill just before release may be
    // optimised away.
    for (auto& [unused, key] : keys) OPENSSL_cleanse(key.data(), key.size());
    log->info("[inlet] Page went for id={}", *id);
  }

  // ---- the queueing commands ------------------------------------------------

  std::vector<std::string> ids_locked() const {
    // The caller has to hold the map lock. The ids are used for the log and for the "Available"
    // part of an error.
    std::vector<std::string> ids;
    for (const auto& [key, value] : state.connections->entries) ids.push_back(key);
    return ids;
  }

  // Success means the message is in the writer's queue, not that it has been sent. A later write
  // failure shows up as events from the reader.
  CommandResult send(const std::string& id, std::string message) {
    log->info("[ws_send] Looking for connection id={}", id);
    std::lock_guard registry(registry_mutex);
    // A shared lock is enough, since queueing a command leaves the map itself unchanged. Holding
    // it also keeps the entry in place while its sender is used.
    std::shared_lock map(state.connections->lock);
    const auto ids = id_list(ids_locked());
    log->info("[ws_send] Available connections: {}", ids);
    const auto entry = state.connections->entries.find(id);
    if (entry == state.connections->entries.end()) {
      log->error("[ws_send] Connection not found for id={}, available: {}", id, ids);
      return CommandError{"Connection not found. ID: " + id + ", Available: " + ids};
    }
    log->info("[ws_send] Found connection gen={}, sending {} chars", entry->second.generation, message.size());
    // Fails when the receiving end is gone, so a found entry does not yet mean a live connection.
    if (!entry->second.sender->send(TextCommand{std::move(message)})) {
      log->error("[ws_send] Channel send failed: {}", "SendError { receiver gone }");
      return CommandError{"Connection closed"};
    }
    return boost::json::value(nullptr);
  }

  // Like send(), but without listing ids or logging, as it runs for each relay packet.
  CommandResult send_binary(const std::string& id, std::vector<std::uint8_t> data) {
    std::lock_guard registry(registry_mutex);
    std::shared_lock map(state.connections->lock);
    const auto entry = state.connections->entries.find(id);
    if (entry == state.connections->entries.end()) return CommandError{"Connection not found"};
    if (!entry->second.sender->send(BinaryCommand{std::move(data)})) return CommandError{"Connection closed"};
    return boost::json::value(nullptr);
  }

  // Succeeds for an unknown id too, so closing twice does no harm. The entry is not erased here:
  // the writer does that once it has taken the command.
  CommandResult close(const std::string& id) {
    std::lock_guard registry(registry_mutex);
    std::shared_lock map(state.connections->lock);
    if (const auto entry = state.connections->entries.find(id); entry != state.connections->entries.end())
      entry->second.sender->send(CloseCommand{});
    return boost::json::value(nullptr);
  }

};

// make_shared is required, because Impl calls shared_from_this().
Bridge::Bridge(EventSink& events, std::size_t threads) : impl_(std::make_shared<Impl>(events, threads)) {}

// stop() keeps further handlers from starting, and join() waits for those already running. After
// that no pool thread can reach the event sink or the state.
Bridge::~Bridge() {
  impl_->pool.stop();
  impl_->pool.join();
}

// Adds to the servers allowed so far and takes none away. The first call also switches from no
// restriction to a list.
void Bridge::allow(std::string_view url) {
  auto target = Impl::parse_target(std::string(url));
  std::lock_guard lock(impl_->allowed_mutex);
  auto& allowed = impl_->allowed_origins;
  if (!allowed) allowed.emplace();
  // An unusable setting adds nothing, yet ends "anything goes".
  if (auto* t = std::get_if<Impl::Target>(&target)) allowed->emplace(t->secure, t->host, t->port);
}

// Replaces the one accepted origin. It affects upgrade requests checked from now on; pages already
// connected stay.
void Bridge::accept_inlet_from(std::string origin) {
  std::lock_guard lock(impl_->inlet_mutex);
  impl_->inlet_origin = std::move(origin);
}

// Runs on a strand of its own and outside ordered(), so a slow test does not delay the page's
// commands.
void Bridge::test_server(std::string signaling_url, std::string origin, Reply reply) {
  asio::co_spawn(asio::make_strand(impl_->pool),
                 impl_->test_server(std::move(signaling_url), std::move(origin), reply_once(std::move(reply))),
                 asio::detached);
}

// Runs on the caller's thread and replies before it returns, as opening a loopback listener waits
// for no peer.
void Bridge::ws_inlet(Reply reply) { reply(impl_->open_inlet()); }

void Bridge::ws_connect(std::string id, std::string url, Reply reply) {
  // A plain pointer is enough in the work itself: ordered() holds a shared_ptr in the handler it
  // posts, and work that has to wait is stored inside Impl.
  impl_->ordered(id, [impl = impl_.get(), id, url = std::move(url), reply = reply_once(std::move(reply))]() mutable {
    impl->start_connect(id, std::move(url), std::move(reply));
  });
}

void Bridge::ws_send(std::string id, std::string message, Reply reply) {
  impl_->ordered(id, [impl = impl_.get(), id, message = std::move(message), reply = std::move(reply)]() mutable {
    reply(impl->send(id, std::move(message)));
  });
}

// For calls through the web channel. The inlet reaches the same send_binary() without passing
// through here.
void Bridge::ws_send_binary(std::string id, std::vector<std::uint8_t> data, Reply reply) {
  impl_->ordered(id, [impl = impl_.get(), id, data = std::move(data), reply = std::move(reply)]() mutable {
    reply(impl->send_binary(id, std::move(data)));
  });
}

void Bridge::ws_close(std::string id, Reply reply) {
  impl_->ordered(id, [impl = impl_.get(), id, reply = std::move(reply)] { reply(impl->close(id)); });
}

// The handlers capture `this`, so the Bridge has to outlive the dispatcher's use of them.
void Bridge::register_commands(Dispatcher& dispatcher) {
  const auto text = [](const boost::json::object& args, const char* key) {
    // get_string() does not check the kind of value, so this relies on the argument having been
    // found to be a string, as the ArgType in each command declares.
    return std::string(args.at(key).get_string());
  };
  dispatcher.add_command("ws_connect", Command{{{"id", ArgType::String}, {"url", ArgType::String}},
                                              [this, text](const boost::json::object& args, Reply reply) {
                                                ws_connect(text(args, "id"), text(args, "url"), std::move(reply));
                                              }});
  dispatcher.add_command("ws_send", Command{{{"id", ArgType::String}, {"message", ArgType::String}},
                                           [this, text](const boost::json::object& args, Reply reply) {
                                             ws_send(text(args, "id"), text(args, "message"), std::move(reply));
                                           }});
  Command send_binary{{{"id", ArgType::String}, {"data", ArgType::Bytes}}, nullptr};
  // Works on the raw argument text instead of a parsed object, so a large byte array need not be
  // built up as JSON values first.
  send_binary.run_raw = [this](std::string_view args, Reply reply) {
    auto parsed = parse_send_binary_args(args, "ws_send_binary");
    if (auto* problem = std::get_if<std::string>(&parsed)) return reply(CommandError{std::move(*problem)});
    auto& call = std::get<SendBinaryArgs>(parsed);
    ws_send_binary(std::move(call.id), std::move(call.data), std::move(reply));
  };
  dispatcher.add_command("ws_send_binary", std::move(send_binary));
  dispatcher.add_command("ws_inlet", Command{{}, [this](const boost::json::object&, Reply reply) { ws_inlet(std::move(reply)); }});
  // [{path, size, modified}] of the page's files: the handle of each that the host
  // can read itself (see ChosenFiles), or null.
  dispatcher.add_command("ws_find_files", Command{{{"files", ArgType::Array}}, [impl = impl_](const boost::json::object& args, Reply reply) {
    // Gets one element per file in the order asked, null included, so the page can match results
    // to files by position.
    boost::json::array handles;
    std::size_t found = 0;
    for (const auto& entry : args.at("files").get_array()) {
      // An entry that is not an object or lacks a field of the right kind yields null for that
      // file alone; the others are still looked up.
      const auto* file = entry.if_object();
      const auto* path = file ? file->if_contains("path") : nullptr;
      const auto* size = file ? file->if_contains("size") : nullptr;
      const auto* modified = file ? file->if_contains("modified") : nullptr;
      std::optional<std::uint32_t> handle;
      if (path && path->is_string() && size && size->is_number() && modified && modified->is_number()) {
        boost::system::error_code size_ec, modified_ec;
        // A number that does not fit exactly sets the error code: a size of -1 or 1.5 gives null
        // rather than a wrongly converted value. The time is signed, so it may be negative.
        const auto bytes = size->to_number<std::uint64_t>(size_ec);
        const auto ms = modified->to_number<std::int64_t>(modified_ec);
        if (!size_ec && !modified_ec) handle = chosen_files().find(path->get_string(), bytes, ms);
      }
      found += handle ? 1 : 0;
      handles.push_back(handle ? boost::json::value(*handle) : boost::json::value(nullptr));
    }
    impl->log->info("[files] The host reads {} of {} files itself", found, handles.size());
    reply(boost::json::value(std::move(handles)));
  }});
  dispatcher.add_command("ws_close", Command{{{"id", ArgType::String}}, [this, text](const boost::json::object& args, Reply reply) {
                                              ws_close(text(args, "id"), std::move(reply));
                                            }});
}

}  // namespace ferryhold
