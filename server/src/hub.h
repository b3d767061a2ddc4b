#pragma once
// The signaling rules: which connection holds which id, how messages and relay
// packets are routed, and the relay's packet budget. Single-threaded: every call
// comes from the server's one event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ferryhold::server {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::uint64_t number() const = 0;
  virtual void send_text(std::string text) = 0;
  // `written` runs once the bytes are on the socket (not if the connection dies first).
  virtual void send_binary(std::string bytes, std::function<void()> written) = 0;
  virtual std::size_t queued_bytes() const = 0;
};

// Where an id is logged in. A local map now; routing across several server
// processes would put a message bus behind the same interface.
class Router {
 public:
  virtual ~Router() = default;
  virtual void bind(const std::string& id, Connection& connection) = 0;
  virtual void unbind(const std::string& id) = 0;
  virtual Connection* find(std::string_view id) const = 0;
};

class LocalRouter : public Router {
 public:
  void bind(const std::string& id, Connection& connection) override { ids_[id] = &connection; }
  void unbind(const std::string& id) override { ids_.erase(id); }
  Connection* find(std::string_view id) const override {
    const auto it = ids_.find(std::string(id));
    return it == ids_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string, Connection*> ids_;
};

struct HubOptions {
  std::int32_t relay_window = 64;                  // packets per relay session held by the server
  std::size_t max_message = 1024 * 1024;           // larger messages close the connection (1009)
  std::size_t max_queue = 64 * 1024 * 1024;        // bytes waiting for one connection, relay packets included
  std::size_t max_total_queue = 512 * 1024 * 1024; // bytes waiting for all connections together
  std::size_t max_ids = 16;                        // ids one connection may hold
  std::size_t max_relays = 4096;                   // relay sessions in the whole server
  std::size_t max_relays_per_connection = 8;       // relay sessions one connection may have asked for
  double refusals_per_second = 10;                 // "not connected" answers per connection (burst twice that)
};

enum class HubLevel { info, debug };
// One structured line per event; never a payload. What strangers can cause in
// bulk (probes, drops) is debug.
using HubLog = std::function<void(HubLevel level, std::string_view event, std::string_view details)>;

class Hub {
 public:
  // `queued_total` tells what waits for every connection together.
  Hub(HubOptions options, std::unique_ptr<Router> router, HubLog log, std::function<std::size_t()> queued_total);

  void opened(Connection& connection);
  void closed(Connection& connection);
  void on_text(Connection& connection, std::string_view text);
  void on_binary(Connection& connection, std::string_view packet);

  static bool valid_id(std::string_view id);
  std::size_t relay_count() const { return relays_.size(); }
  std::size_t bound_ids() const;
  // Relay packets (and their bytes) passed on to their recipients since start.
  std::uint64_t relayed_packets() const { return relayed_packets_; }
  std::uint64_t relayed_bytes() const { return relayed_bytes_; }

 private:
  struct Peer {
    std::set<std::string> ids;
    double refusal_tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
  };
  struct Relay {
    Connection* owner = nullptr;  // the connection whose LOGIN claimed the relay id; null until then
    Connection* reserved_for = nullptr;
    std::string caller_id;          // the other end: the session that asked for the relay
    Connection* caller = nullptr;
    std::uint64_t received = 0;  // RELAY_DATA packets taken from this session
    std::uint64_t written = 0;   // ... and written to their recipients
    std::uint64_t granted_at = 0;
  };

  void login(Connection& connection, const std::string& id);
  void logout(Connection& connection, const std::string& id);
  bool holds(Connection& connection, std::string_view id) const;
  void refuse(Connection& connection, int type, const std::string& why);
  bool may_refuse(Connection& connection);
  bool may_queue(const Connection& recipient, std::size_t bytes) const;
  std::size_t relays_asked_by(const Connection& connection) const;
  std::string new_relay_id();
  void grant(const std::string& relay_id, Relay& relay);
  void relay_written(const std::string& relay_id);
  void gone(Connection& to, const std::string& target_id, const std::string& peer_id);
  void end_relays_of(Connection& connection, const std::string* id);

  HubOptions options_;
  std::unique_ptr<Router> router_;
  HubLog log_;
  std::function<std::size_t()> queued_total_;
  std::unordered_map<Connection*, Peer> bound_;  // ids by connection
  std::unordered_map<std::string, Relay> relays_;
  std::random_device random_;
  std::uint64_t relayed_packets_ = 0;
  std::uint64_t relayed_bytes_ = 0;
};

}  // namespace ferryhold::server
