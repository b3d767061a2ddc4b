#pragma once
// The signaling server and sharing site on one port: WebSocket upgrades on
// /signal go to the hub, every other GET is a file of the site folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hub.h"

namespace ferryhold::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8787;
  std::filesystem::path site;
  std::filesystem::path certificate;  // TLS when both are given
  std::filesystem::path key;
  std::chrono::milliseconds idle_timeout{15000};  // no answer to pings for this long closes
  std::chrono::milliseconds header_timeout{10000};  // for a request's head and the TLS handshake
  std::size_t max_connections = 10000;  // lowered to what the descriptor limit allows
  std::size_t max_per_address = 100;
  // Browser origins allowed on /signal besides the server's own; clients that send
  // no Origin (the app's host) are not browsers and are let in.
  std::vector<std::string> allowed_origins;
  std::vector<std::string> connect_origins;  // where the site's pages may connect besides their own host
  // Where the site's pages find the signaling server when it is not this one (a split
  // deployment); empty: /signal on the host that served the page.
  std::string signaling_url;
  std::chrono::milliseconds drain_limit{5000};  // how long SIGTERM waits for connections to close
  HubOptions hub;
  // Cluster mode: the NATS server(s) the nodes share, and this node's name there
  // (by default host name and port).
  std::string nats_url;
  std::string node_name;
  std::filesystem::path nats_ca;    // TLS to NATS, trusting this CA
  std::filesystem::path nats_cert;  // and this node's client certificate, where NATS asks for one
  std::filesystem::path nats_key;
};

struct ServerStats {
  std::size_t connections = 0;
  std::size_t queued_bytes = 0;
  std::size_t relays = 0;
  std::size_t bound_ids = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  std::uint16_t port() const;  // the bound port (useful with port 0)
  // Until stop(); when asked, SIGINT and SIGTERM drain it (drain_limit at most).
  void run(bool stop_on_signals = false);
  void stop();                 // from any thread or a signal handler's loop
  // Stops taking connections, closes every open one with 1001 ("going away") and
  // returns from run() once they are gone, or after `limit` whatever is left.
  void drain(std::chrono::milliseconds limit);
  ServerStats stats();         // from any thread while run() runs

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferryhold::server
