#pragma once
// The signaling rules: which connection holds which id, how messages and relay
// packets are routed, and the relay's packet budget. Single-threaded: every call
// comes from the server's one event loop.

#include <boost/json/object.hpp>

#include <chrono>
#include <deque>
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
  // Closes the connection as a server going away does; the client connects again.
  virtual void go_away() = 0;
};

class Hub;

// Where an id is held: a connection of this process, another node, or nowhere.
struct Place {
  Connection* local = nullptr;
  std::string node;  // another node's name when held there
  explicit operator bool() const { return local || !node.empty(); }
};

enum class Claim { ok, taken, unavailable };

// Where ids are logged in. On one process a local map; in a cluster, ids are
// owned cluster-wide and messages for ids on other nodes travel through the
// router, which hands what other nodes send to the hub (see Hub's `from_node`).
class Router {
 public:
  virtual ~Router() = default;
  virtual void attach(Hub&) {}
  // Makes `id` this process's own; `done` runs on the hub's loop, at once or later.
  virtual void claim(const std::string& id, std::function<void(Claim)> done) = 0;
  // Binds an id this process owns to one of its connections.
  virtual void bind(const std::string& id, Connection& connection) = 0;
  // Unbinds the id and gives up owning it.
  virtual void release(const std::string& id) = 0;
  virtual Place find(std::string_view id) const = 0;
  // To another node (only where find() named one): a message as its sender sent
  // it, a text for one of its ids, a relay packet (with `ack`, the node answers
  // written() once it is on the recipient's socket or dropped), a packet written.
  virtual void route(const std::string& /*node*/, std::string_view /*message*/) {}
  virtual void tell(const std::string& /*node*/, const std::string& /*id*/, std::string_view /*text*/) {}
  virtual void pass_packet(const std::string& /*node*/, std::string_view /*packet*/, bool /*ack*/) {}
  virtual void written(const std::string& /*node*/, const std::string& /*relay_id*/) {}
  // A node sent something from one of its ids: the id is there, even before the
  // news of it has come by the router's own way.
  virtual void heard(const std::string& /*id*/, const std::string& /*node*/) {}
  // Why new logins are refused now, if they are.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
  virtual void metrics(std::string& /*out*/) const {}
};

class LocalRouter : public Router {
 public:
  void claim(const std::string&, std::function<void(Claim)> done) override { done(Claim::ok); }
  void bind(const std::string& id, Connection& connection) override { ids_[id] = &connection; }
  void release(const std::string& id) override { ids_.erase(id); }
  Place find(std::string_view id) const override {
    const auto it = ids_.find(std::string(id));
    return it == ids_.end() ? Place{} : Place{it->second, {}};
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

  // What other nodes send, through the router: a message one of their clients
  // sent (checked there), a text for a local id, a relay packet, a packet of a
  // relay session here written there, an id of theirs gone, an id of ours that
  // another node now owns.
  void from_node(const std::string& node, std::string_view message);
  void told(const std::string& id, std::string_view text);
  void packet_from_node(const std::string& node, bool ack, std::string_view packet);
  void packet_written(const std::string& relay_id) { relay_written(relay_id); }
  void left_cluster(const std::string& id);
  void lost(const std::string& id);
  // The router takes logins again: the ones refused meanwhile are taken now.
  void available();

  const Router& router() const { return *router_; }
  static bool valid_id(std::string_view id);
  std::size_t relay_count() const { return relays_.size(); }
  std::size_t bound_ids() const;
  // Relay packets (and their bytes) passed on to their recipients since start.
  std::uint64_t relayed_packets() const { return relayed_packets_; }
  std::uint64_t relayed_bytes() const { return relayed_bytes_; }

 private:
  struct Peer {
    std::uint64_t number = 0;
    std::set<std::string> ids;
    double refusal_tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
    // While a login waits for its id to be claimed, what the connection sends next waits too.
    int claiming = 0;
    std::deque<std::pair<bool, std::string>> held;  // binary?, bytes
    std::size_t held_bytes = 0;
    // Logins refused while the cluster was out of reach; clients do not ask twice.
    std::set<std::string> deferred;
  };
  struct Relay {
    Connection* owner = nullptr;  // the connection whose LOGIN claimed the relay id; null until then
    Connection* reserved_for = nullptr;
    std::string caller_id;          // the other end: the session that asked for the relay
    Connection* caller = nullptr;   // ... when it is here
    std::string caller_node;        // ... when it is on another node
    std::uint64_t received = 0;  // RELAY_DATA packets taken from this session
    std::uint64_t written = 0;   // ... and written to their recipients
    std::uint64_t granted_at = 0;
  };
  // Who sent a message: a local connection, or a session on another node.
  struct Sender {
    Connection* connection = nullptr;
    std::string node;
    std::string id;
    std::uint64_t number = 0;  // the connection's, to know it is still the same one later
  };
  // Messages for an id that wait while a relay id is claimed for it, so none overtakes the request.
  struct Waiting {
    bool claiming = false;
    std::deque<std::function<void()>> queue;
  };

  bool hold(Connection& connection, bool binary, std::string_view data);
  void replay(Connection& connection);
  void login(Connection& connection, const std::string& id);
  void logged_in(Connection& connection, const std::string& id);
  void logout(Connection& connection, const std::string& id);
  bool holds(Connection& connection, std::string_view id) const;
  void refuse(Connection& connection, int type, const std::string& why);
  void refuse(const Sender& sender, int type, const std::string& why);
  // Whether a local sender's connection is still open (a remote sender's node answers for it).
  bool present(const Sender& sender) const;
  bool may_refuse(Connection& connection);
  bool may_queue(const Connection& recipient, std::size_t bytes) const;
  std::size_t relays_asked_by(const Sender& sender) const;
  std::string new_relay_id();
  void deliver(const Sender& sender, int type, boost::json::object message, const std::string& recipient_id,
               std::size_t size);
  void deliver_packet(Connection& recipient, std::string_view packet, std::function<void()> written);
  void grant(const std::string& relay_id, Relay& relay);
  void relay_written(const std::string& relay_id);
  void gone(Connection& to, const std::string& target_id, const std::string& peer_id);
  void end_relays_of(Connection& connection, const std::string* id);
  void end_relay(const std::string& relay_id, const Relay& relay);

  HubOptions options_;
  std::unique_ptr<Router> router_;
  HubLog log_;
  std::function<std::size_t()> queued_total_;
  std::unordered_map<Connection*, Peer> bound_;  // ids by connection
  std::unordered_map<std::string, Relay> relays_;
  std::unordered_map<std::string, Waiting> waiting_;  // by recipient id
  std::random_device random_;
  std::uint64_t relayed_packets_ = 0;
  std::uint64_t relayed_bytes_ = 0;
};

}  // namespace ferryhold::server
