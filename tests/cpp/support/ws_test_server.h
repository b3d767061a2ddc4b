#pragma once
// A real WebSocket server on loopback for the bridge tests (Beast, its own thread).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ferryhold::testing {

struct Received {
  enum Kind { Text, Binary, Ping, Pong, Close } kind;
  std::string data;
};

class WsTestServer {
 public:
  enum class Certificate { None, Localhost, OtherHost };
  struct Options {
    Certificate certificate = Certificate::None;
    bool decline_handshake = false;  // answer 403 instead of 101
  };

  class Peer {
   public:
    virtual ~Peer() = default;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes, bool one_frame = true) = 0;
    virtual void ping(std::string payload) = 0;
    virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    virtual void drop() = 0;  // TCP gone, no close frame
    virtual std::string request() const = 0;  // the opening handshake as received
    virtual std::vector<Received> received() const = 0;
    // Waits until the predicate holds over what was received.
    virtual bool wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const = 0;
  };

  WsTestServer() : WsTestServer(Options{}) {}
  explicit WsTestServer(Options options);
  ~WsTestServer();

  std::string url(const std::string& resource = "/") const;  // ws://127.0.0.1:P or wss://localhost:P
  unsigned short port() const;
  std::shared_ptr<Peer> peer(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where the test CA and certificates live.
std::string tls_fixture(const std::string& name);

}  // namespace ferryhold::testing
