#pragma once
// The signaling server and sharing site on one port: WebSocket upgrades on
// /signal go to the hub, every other GET is a file of the site folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "hub.h"

namespace ferryhold::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8787;
  std::filesystem::path site;
  std::filesystem::path certificate;  // TLS when both are given
  std::filesystem::path key;
  std::chrono::milliseconds idle_timeout{15000};  // no answer to pings for this long closes
  HubOptions hub;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  std::uint16_t port() const;  // the bound port (useful with port 0)
  void run(bool stop_on_signals = false);  // until stop(), or SIGINT/SIGTERM when asked
  void stop();                 // from any thread or a signal handler's loop

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferryhold::server
