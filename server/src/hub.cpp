#include "hub.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "relay_packet.h"

namespace ferryhold::server {

namespace json = boost::json;

namespace {

constexpr int kLogout = -1;
constexpr int kLogin = 0;
constexpr int kAnswer = 2;
constexpr int kFallbackRequest = 5;
constexpr int kPeerGone = 19;
// Answers to relay packets for ids that are gone stop once this much waits for the sender.
constexpr std::size_t kGoneAnswerBacklog = 64 * 1024;

// The codes a peer may address to another session, and the field that names the sender.
const char* sender_field(int type) {
  switch (type) {
    case 1: case 3: case 5: case 6: case 7: case 8: return "callerId";
    case kAnswer: return "sessionId";
    default: return nullptr;
  }
}

std::string connection_label(const Connection& connection) { return "conn=" + std::to_string(connection.number()); }

std::string gone_text(const std::string& target_id, const std::string& peer_id) {
  json::object message;
  message["type"] = kPeerGone;
  message["targetId"] = target_id;
  message["peerId"] = peer_id;
  return json::serialize(message);
}

std::string refusal_text(int type, const std::string& why) {
  json::object answer;
  answer["type"] = type;
  answer["success"] = false;
  answer["msg"] = why;
  return json::serialize(answer);
}

// What one connection may send while its login waits for the cluster.
constexpr std::size_t kHeldLimit = 4 * 1024 * 1024;

constexpr const char* kNoClaimsNow = "The server cannot take new session ids now; it takes this one as soon as it can";

}  // namespace

Hub::Hub(HubOptions options, std::unique_ptr<Router> router, HubLog log, std::function<std::size_t()> queued_total)
    : options_(options), router_(std::move(router)), log_(std::move(log)), queued_total_(std::move(queued_total)) {
  router_->attach(*this);
}

std::size_t Hub::bound_ids() const {
  std::size_t n = 0;
  for (const auto& [connection, peer] : bound_) n += peer.ids.size();
  return n;
}

bool Hub::valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

void Hub::opened(Connection& connection) {
  auto& peer = bound_[&connection];
  peer.number = connection.number();
  peer.refusal_tokens = 2 * options_.refusals_per_second;
  peer.refilled = std::chrono::steady_clock::now();
}

void Hub::closed(Connection& connection) {
  if (const auto it = bound_.find(&connection); it != bound_.end()) {
    for (const auto& id : it->second.ids) {
      router_->release(id);
      log_(HubLevel::info, "unbound", connection_label(connection) + " id=" + id);
    }
    bound_.erase(it);
  }
  end_relays_of(connection, nullptr);
}

// Tells a session that its partner has left the server.
void Hub::gone(Connection& to, const std::string& target_id, const std::string& peer_id) {
  to.send_text(gone_text(target_id, peer_id));
}

// The relays that `connection` is an end of (all of them, or only those of `id`)
// end, and the other end of each hears of it at once.
void Hub::end_relays_of(Connection& connection, const std::string* id) {
  for (auto it = relays_.begin(); it != relays_.end();) {
    const auto& [relay_id, relay] = *it;
    const bool listener_side = (relay.owner == &connection || relay.reserved_for == &connection) &&
                               (!id || *id == relay_id);
    const bool caller_side = relay.caller == &connection && (!id || *id == relay.caller_id);
    if (!listener_side && !caller_side) {
      ++it;
      continue;
    }
    if (listener_side && relay.caller && relay.caller != &connection && holds(*relay.caller, relay.caller_id))
      gone(*relay.caller, relay.caller_id, relay_id);
    if (listener_side && !relay.caller_node.empty())
      router_->tell(relay.caller_node, relay.caller_id, gone_text(relay.caller_id, relay_id));
    if (caller_side && relay.owner && relay.owner != &connection && holds(*relay.owner, relay_id))
      gone(*relay.owner, relay_id, relay.caller_id);
    log_(HubLevel::info, "relay-end", connection_label(connection) + " relay=" + relay_id);
    end_relay(relay_id, relay);
    it = relays_.erase(it);
  }
}

// A relay id reserved but never logged in is still owned by this process.
void Hub::end_relay(const std::string& relay_id, const Relay& relay) {
  if (!relay.owner) router_->release(relay_id);
}

// A session on another node left: relays it asked for here end, and their senders hear it.
void Hub::left_cluster(const std::string& id) {
  for (auto it = relays_.begin(); it != relays_.end();) {
    const auto& [relay_id, relay] = *it;
    if (relay.caller_node.empty() || relay.caller_id != id) {
      ++it;
      continue;
    }
    if (relay.owner && holds(*relay.owner, relay_id)) gone(*relay.owner, relay_id, relay.caller_id);
    log_(HubLevel::info, "relay-end", "relay=" + relay_id + " reason=caller-left");
    end_relay(relay_id, relay);
    it = relays_.erase(it);
  }
}

// Another node owns an id this process held (it was out of touch long enough for
// the id to lapse): the connection that held it is closed, so its client connects
// and logs in again wherever it lands.
void Hub::lost(const std::string& id) {
  for (auto& [connection, peer] : bound_) {
    if (!peer.ids.contains(id)) continue;
    log_(HubLevel::info, "id-lost", connection_label(*connection) + " id=" + id);
    connection->go_away();
    return;
  }
}

void Hub::available() {
  std::vector<std::pair<Connection*, std::string>> waiting;
  for (auto& [connection, peer] : bound_) {
    for (const auto& id : peer.deferred) waiting.emplace_back(connection, id);
    peer.deferred.clear();
  }
  for (const auto& [connection, id] : waiting) login(*connection, id);
}

bool Hub::holds(Connection& connection, std::string_view id) const {
  const auto it = bound_.find(&connection);
  return it != bound_.end() && it->second.ids.contains(std::string(id));
}

// Answers to messages for ids nobody holds tell a prober which ids are live, so
// each connection gets only a few a second; past that they go unanswered.
bool Hub::may_refuse(Connection& connection) {
  auto& peer = bound_[&connection];
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - peer.refilled).count();
  peer.refilled = now;
  peer.refusal_tokens = std::min(2 * options_.refusals_per_second, peer.refusal_tokens + elapsed * options_.refusals_per_second);
  if (peer.refusal_tokens < 1) return false;
  peer.refusal_tokens -= 1;
  return true;
}

bool Hub::may_queue(const Connection& recipient, std::size_t bytes) const {
  if (recipient.queued_bytes() + bytes > options_.max_queue) return false;
  return !queued_total_ || queued_total_() + bytes <= options_.max_total_queue;
}

std::size_t Hub::relays_asked_by(const Sender& sender) const {
  std::size_t n = 0;
  for (const auto& [id, relay] : relays_)
    n += sender.connection ? relay.caller == sender.connection
                           : relay.caller_node == sender.node && relay.caller_id == sender.id;
  return n;
}

void Hub::refuse(Connection& connection, int type, const std::string& why) {
  connection.send_text(refusal_text(type, why));
}

bool Hub::present(const Sender& sender) const {
  if (!sender.connection) return true;
  const auto it = bound_.find(sender.connection);
  return it != bound_.end() && it->second.number == sender.number;
}

void Hub::refuse(const Sender& sender, int type, const std::string& why) {
  if (!present(sender)) return;
  if (sender.connection)
    refuse(*sender.connection, type, why);
  else
    router_->tell(sender.node, sender.id, refusal_text(type, why));
}

// Keeps what a connection sends while one of its logins is being claimed, to be
// handled in order once it is.
bool Hub::hold(Connection& connection, bool binary, std::string_view data) {
  const auto it = bound_.find(&connection);
  if (it == bound_.end() || it->second.claiming == 0) return false;
  auto& peer = it->second;
  if (peer.held_bytes + data.size() > kHeldLimit) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=login-pending");
    return true;
  }
  peer.held_bytes += data.size();
  peer.held.emplace_back(binary, std::string(data));
  return true;
}

void Hub::replay(Connection& connection) {
  for (;;) {
    const auto it = bound_.find(&connection);
    if (it == bound_.end() || it->second.claiming > 0 || it->second.held.empty()) return;
    auto [binary, data] = std::move(it->second.held.front());
    it->second.held.pop_front();
    it->second.held_bytes -= data.size();
    if (binary)
      on_binary(connection, data);
    else
      on_text(connection, data);
  }
}

void Hub::login(Connection& connection, const std::string& id) {
  if (!valid_id(id)) {
    log_(HubLevel::info, "refused", connection_label(connection) + " reason=invalid-id");
    return refuse(connection, kLogin, "Invalid session id");
  }
  // Held on another node: the claim below decides, since that node may be gone.
  if (const auto holder = router_->find(id); holder.local && holder.local != &connection) {
    log_(HubLevel::info, "refused", connection_label(connection) + " reason=id-in-use id=" + id);
    return refuse(connection, kLogin, "Session id " + id + " is already in use");
  }
  auto relay = relays_.find(id);
  if (relay != relays_.end() && relay->second.reserved_for != &connection) {
    log_(HubLevel::info, "refused", connection_label(connection) + " reason=relay-id-reserved id=" + id);
    return refuse(connection, kLogin, "Session id " + id + " is already in use");
  }
  auto& peer = bound_[&connection];
  if (peer.ids.contains(id)) return logged_in(connection, id);
  if (peer.ids.size() + peer.claiming + peer.deferred.size() >= options_.max_ids) {
    log_(HubLevel::info, "refused", connection_label(connection) + " reason=too-many-ids");
    return refuse(connection, kLogin, "Too many session ids on one connection");
  }
  // A relay id was claimed when it was made.
  if (relay != relays_.end()) return logged_in(connection, id);
  if (const auto why = router_->unavailable()) {
    log_(HubLevel::info, "refused", connection_label(connection) + " reason=cluster-unavailable id=" + id);
    peer.deferred.insert(id);
    return refuse(connection, kLogin, kNoClaimsNow);
  }
  ++peer.claiming;
  router_->claim(id, [this, &connection, number = peer.number, id](Claim result) {
    const auto it = bound_.find(&connection);
    if (it == bound_.end() || it->second.number != number) {
      if (result == Claim::ok) router_->release(id);  // the connection closed meanwhile
      return;
    }
    --it->second.claiming;
    if (result == Claim::ok) {
      logged_in(connection, id);
    } else if (result == Claim::taken) {
      log_(HubLevel::info, "refused", connection_label(connection) + " reason=id-in-use id=" + id);
      refuse(connection, kLogin, "Session id " + id + " is already in use");
    } else {
      log_(HubLevel::info, "refused", connection_label(connection) + " reason=cluster-unavailable id=" + id);
      it->second.deferred.insert(id);
      refuse(connection, kLogin, kNoClaimsNow);
    }
    replay(connection);
  });
}

void Hub::logged_in(Connection& connection, const std::string& id) {
  router_->bind(id, connection);
  bound_[&connection].ids.insert(id);
  log_(HubLevel::info, "login", connection_label(connection) + " id=" + id);
  const auto relay = relays_.find(id);
  if (relay != relays_.end() && !relay->second.owner) {
    relay->second.owner = &connection;
    log_(HubLevel::info, "relay-start", connection_label(connection) + " relay=" + id);
    grant(id, relay->second);
  }
}

void Hub::logout(Connection& connection, const std::string& id) {
  if (const auto it = bound_.find(&connection); it != bound_.end()) it->second.deferred.erase(id);
  if (!holds(connection, id)) return;
  router_->release(id);
  bound_[&connection].ids.erase(id);
  end_relays_of(connection, &id);
  log_(HubLevel::info, "logout", connection_label(connection) + " id=" + id);
}

std::string Hub::new_relay_id() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  for (;;) {
    std::string id(8, ' ');
    for (auto& c : id) c = alphabet[pick(random_)];
    if (!router_->find(id) && !relays_.contains(id)) return id;
  }
}

void Hub::on_text(Connection& connection, std::string_view text) {
  if (text == ".") return;  // keep-alive: its arrival is all that counts
  if (hold(connection, false, text)) return;
  json::error_code ec;
  auto parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=not-json");
    return;
  }
  auto& message = parsed.as_object();
  const auto* type_value = message.if_contains("type");
  if (!type_value || !type_value->is_int64()) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=no-type");
    return;
  }
  const int type = static_cast<int>(type_value->as_int64());
  const auto text_field = [&](const char* key) -> std::optional<std::string> {
    const auto* value = message.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };

  if (type == kLogin) {
    if (auto id = text_field("id")) login(connection, *id);
    return;
  }
  if (type == kLogout) {
    if (auto id = text_field("sessionId")) logout(connection, *id);
    return;
  }
  const char* sender_key = sender_field(type);
  if (!sender_key) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=unknown-code code=" + std::to_string(type));
    return;
  }
  const auto sender = text_field(sender_key);
  if (!sender || !holds(connection, *sender)) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=sender-not-bound");
    return;
  }
  const auto recipient_id = text_field("recipientId");
  if (!recipient_id) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=no-recipient");
    return;
  }
  const Place recipient = router_->find(*recipient_id);
  if (!recipient) {
    if (!may_refuse(connection)) return;
    log_(HubLevel::debug, "refused", connection_label(connection) + " reason=recipient-unknown id=" + *recipient_id);
    return refuse(connection, type, "Session " + *recipient_id + " is not connected");
  }
  // The recipient's node does the rest, as it would for its own clients.
  if (!recipient.local) return router_->route(recipient.node, text);
  deliver(Sender{&connection, {}, *sender, connection.number()}, type, std::move(message), *recipient_id, text.size());
}

// A message another node's client sent, checked there: its sender holds the id it
// names, and this node holds (or held) its recipient.
void Hub::from_node(const std::string& node, std::string_view text) {
  json::error_code ec;
  auto parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return;
  auto& message = parsed.as_object();
  const auto* type_value = message.if_contains("type");
  if (!type_value || !type_value->is_int64()) return;
  const int type = static_cast<int>(type_value->as_int64());
  const char* sender_key = sender_field(type);
  const auto* sender = sender_key ? message.if_contains(sender_key) : nullptr;
  const auto* recipient_id = message.if_contains("recipientId");
  if (!sender || !sender->is_string() || !recipient_id || !recipient_id->is_string()) return;
  const Sender from{nullptr, node, std::string(sender->as_string())};
  router_->heard(from.id, node);
  const std::string recipient(recipient_id->as_string());
  if (!router_->find(recipient).local) {
    log_(HubLevel::debug, "refused", "node=" + node + " reason=recipient-unknown id=" + recipient);
    return refuse(from, type, "Session " + recipient + " is not connected");
  }
  deliver(from, type, std::move(message), recipient, text.size());
}

void Hub::told(const std::string& id, std::string_view text) {
  if (const auto place = router_->find(id); place.local) place.local->send_text(std::string(text));
}

void Hub::deliver(const Sender& sender, int type, json::object message, const std::string& recipient_id, std::size_t size) {
  if (const auto waiting = waiting_.find(recipient_id); waiting != waiting_.end() && waiting->second.claiming) {
    waiting->second.queue.push_back([this, sender, type, message = std::move(message), recipient_id, size]() mutable {
      if (present(sender)) deliver(sender, type, std::move(message), recipient_id, size);
    });
    return;
  }
  Connection* recipient = router_->find(recipient_id).local;
  const auto label = sender.connection ? connection_label(*sender.connection) : "node=" + sender.node;
  if (!recipient) {
    log_(HubLevel::debug, "dropped", label + " reason=recipient-unknown");
    return;
  }
  if (!may_queue(*recipient, size)) {
    log_(HubLevel::debug, "dropped", label + " reason=recipient-backlog");
    return;
  }
  message["type"] = type + 10;
  message["targetId"] = recipient_id;
  if (type != kFallbackRequest) return recipient->send_text(json::serialize(message));

  if (relays_.size() >= options_.max_relays || relays_asked_by(sender) >= options_.max_relays_per_connection) {
    log_(HubLevel::info, "refused", label + " reason=too-many-relays");
    return refuse(sender, type, "Too many relay sessions");
  }
  const auto relay_id = new_relay_id();
  relays_[relay_id] = Relay{nullptr, recipient, sender.id, sender.connection, sender.node};
  message["newRtcSessionId"] = relay_id;
  // The relay id is claimed before the listener hears it, and what else comes for
  // the listener meanwhile waits behind the request.
  waiting_[recipient_id].claiming = true;
  router_->claim(relay_id, [this, sender, type, relay_id, recipient_id, text = json::serialize(message)](Claim result) {
    auto relay = relays_.find(relay_id);
    if (result != Claim::ok) {
      if (relay != relays_.end() && !relay->second.owner) relays_.erase(relay);
      log_(HubLevel::info, "refused", "relay=" + relay_id + " reason=relay-id-unavailable");
      refuse(sender, type, "No relay session is available now");
    } else if (relay == relays_.end()) {
      router_->release(relay_id);  // one of its ends left meanwhile
    } else if (Connection* listener = router_->find(recipient_id).local) {
      listener->send_text(text);
    }
    auto& waiting = waiting_[recipient_id];
    waiting.claiming = false;
    while (!waiting.claiming && !waiting.queue.empty()) {
      auto next = std::move(waiting.queue.front());
      waiting.queue.pop_front();
      next();
    }
    if (!waiting.claiming) waiting_.erase(recipient_id);
  });
}

void Hub::on_binary(Connection& connection, std::string_view packet) {
  if (hold(connection, true, packet)) return;
  if (packet.size() > options_.max_message || packet.size() < kRelayHeader ||
      static_cast<std::int8_t>(packet[0]) != kRelayData) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=bad-packet");
    return;
  }
  const std::string sender(relay_id(packet, 9));
  if (!holds(connection, sender)) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=sender-not-bound");
    return;
  }
  const std::string recipient_id(relay_id(packet, 1));
  const Place recipient = router_->find(recipient_id);
  if (!recipient) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=recipient-unknown");
    // The sender hears that its partner is gone instead of sending into nothing.
    if (connection.queued_bytes() < kGoneAnswerBacklog) gone(connection, sender, recipient_id);
    return;
  }
  // Every byte queued counts against the recipient's cap and the server's, relay
  // packets included: a budget bounds one session, not how many there are.
  if (recipient.local && !may_queue(*recipient.local, packet.size())) {
    log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=recipient-backlog");
    return;
  }
  auto relay = relays_.find(sender);
  if (relay != relays_.end()) {
    // A sender that ignores its budget is held to a hard ceiling of four windows.
    if (relay->second.received >= relay->second.written + 4 * std::uint64_t(options_.relay_window)) {
      log_(HubLevel::debug, "dropped", connection_label(connection) + " reason=over-budget relay=" + sender);
      return;
    }
    ++relay->second.received;
  }
  // The recipient's node answers when it has written (or dropped) a budgeted packet.
  if (!recipient.local) return router_->pass_packet(recipient.node, packet, relay != relays_.end());
  std::function<void()> written;
  if (relay != relays_.end()) written = [this, sender] { relay_written(sender); };
  deliver_packet(*recipient.local, packet, std::move(written));
}

void Hub::deliver_packet(Connection& recipient, std::string_view packet, std::function<void()> written) {
  ++relayed_packets_;
  relayed_bytes_ += packet.size();
  std::string forwarded(packet);
  forwarded[0] = static_cast<char>(kPeerRelayData);
  recipient.send_binary(std::move(forwarded), std::move(written));
}

void Hub::packet_from_node(const std::string& node, bool ack, std::string_view packet) {
  if (packet.size() < kRelayHeader) return;
  const std::string sender(relay_id(packet, 9));
  const std::string recipient_id(relay_id(packet, 1));
  router_->heard(sender, node);
  Connection* recipient = router_->find(recipient_id).local;
  if (!recipient || !may_queue(*recipient, packet.size())) {
    log_(HubLevel::debug, "dropped", "node=" + node + (recipient ? " reason=recipient-backlog" : " reason=recipient-unknown"));
    if (ack) router_->written(node, sender);
    if (!recipient) router_->tell(node, sender, gone_text(sender, recipient_id));
    return;
  }
  std::function<void()> written;
  if (ack) written = [this, node, sender] { router_->written(node, sender); };
  deliver_packet(*recipient, packet, std::move(written));
}

// The session may have this many packets received-but-not-written at the server:
// each grant lets it send what brings it back to one window past what is written.
void Hub::grant(const std::string& relay_id, Relay& relay) {
  if (!relay.owner) return;
  const auto allowed = static_cast<std::int64_t>(relay.written) + options_.relay_window -
                       static_cast<std::int64_t>(relay.received);
  if (allowed <= 0) return;
  relay.granted_at = relay.written;
  relay.owner->send_binary(budget_packet(relay_id, static_cast<std::int32_t>(allowed)), nullptr);
}

void Hub::relay_written(const std::string& relay_id) {
  const auto it = relays_.find(relay_id);
  if (it == relays_.end()) return;
  auto& relay = it->second;
  ++relay.written;
  // Replenish every quarter window so a fast pipe never waits for its grant.
  if (relay.written - relay.granted_at >= std::uint64_t(std::max(1, options_.relay_window / 4))) grant(relay_id, relay);
}

}  // namespace ferryhold::server
