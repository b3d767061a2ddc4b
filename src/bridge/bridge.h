#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"

namespace ferryhold {

class Dispatcher;
class EventSink;

// The page's WebSocket bridge: connections it opens, writes and closes by
// command, each served by a reader and a writer task on a small thread pool.
// Events leave through the sink as "ws-open-", "ws-message-", "ws-binary-",
// "ws-error-" and "ws-close-" followed by the connection id.
class Bridge {
 public:
  explicit Bridge(EventSink& events, std::size_t threads = 2);
  ~Bridge();  // stops every task; sockets close with the pool
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ws_connect, ws_send, ws_send_binary, ws_close and ws_inlet, outside the permission list.
  void register_commands(Dispatcher& dispatcher);

  // From the first call on, ws_connect opens only URLs of the origins (scheme, host
  // and port) allowed so far; every other is refused.
  void allow(std::string_view url);

  // The inlet: a WebSocket on loopback through which the page hands frames to a
  // bridge connection without the web channel's JSON. The path names a secret token
  // and the connection id ("/<token>/<id>"); only a browser page of `origin` is let in.
  void accept_inlet_from(std::string origin);
  // Opens the inlet on first use and answers {"url": "ws://127.0.0.1:<port>/<token>"}.
  void ws_inlet(Reply reply);

  // Connects as the site's pages would (with `origin`, when given), logs in a
  // throw-away id and answers {"round_trip_ms", "signaling_url"}, or the reason it
  // could not, as its user can act on it. Not bound by allow().
  void test_server(std::string signaling_url, std::string origin, Reply reply);

  void ws_connect(std::string id, std::string url, Reply reply);
  void ws_send(std::string id, std::string message, Reply reply);
  void ws_send_binary(std::string id, std::vector<std::uint8_t> data, Reply reply);
  void ws_close(std::string id, Reply reply);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferryhold
