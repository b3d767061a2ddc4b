#include "cluster.h"

#include <nats/nats.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ferryhold::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What nodes send each other on `ferryhold.node.<name>`: a kind byte, then
// newline-ended names (ids and node names never hold a newline), then the body.
constexpr char kRouted = 'M';   // from node, a client's message as it sent it
constexpr char kTold = 'T';     // to id, a text for it
constexpr char kPacket = 'P';   // from node, ack flag ('1' or '0'), the relay packet
constexpr char kWritten = 'W';  // relay id: one of its packets was written (or dropped)

std::string node_subject(std::string_view node) { return "ferryhold.node." + std::string(node); }
// A node answers here while it lives; nobody answering means it is gone.
std::string alive_subject(std::string_view node) { return "ferryhold.alive." + std::string(node); }

// Splits the next newline-ended field off `body`.
std::optional<std::string> field(std::string_view& body) {
  const auto end = body.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(body.substr(0, end));
  body.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::string without_credentials(std::string_view urls) {
  std::string out;
  while (!urls.empty()) {
    auto url = urls.substr(0, urls.find(','));
    urls.remove_prefix(std::min(urls.size(), url.size() + 1));
    const auto scheme = url.find("://");
    const auto host = url.find('@', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (!out.empty()) out += ',';
    if (host == std::string_view::npos)
      out += url;
    else
      out += std::string(url.substr(0, scheme == std::string_view::npos ? 0 : scheme + 3)) + std::string(url.substr(host + 1));
  }
  return out;
}

struct ClusterRouter::Impl {
  asio::io_context& io;  // the hub's loop: the members under "hub's loop" are used there only
  ClusterOptions options;
  std::shared_ptr<spdlog::logger> log;

  // NATS requests block, so they run on a thread of their own, in order.
  asio::io_context kv_io;
  asio::executor_work_guard<asio::io_context::executor_type> kv_work{kv_io.get_executor()};
  std::thread kv_thread;
  asio::steady_timer refresh_timer{kv_io};
  std::unordered_map<std::string, std::uint64_t> revisions;  // kv thread: the ids this node owns

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  natsSubscription* inbox = nullptr;
  natsSubscription* alive = nullptr;

  // The bucket's watcher runs on its own thread and restarts when NATS comes back.
  std::thread watch_thread;
  std::mutex watch_mutex;
  kvWatcher* watcher = nullptr;
  std::atomic<bool> restart_watch = false;
  std::atomic<bool> stopping = false;
  std::atomic<std::int64_t> rtt_us = -1;
  std::atomic<std::uint64_t> published = 0, publish_failed = 0;

  // hub's loop
  Hub* hub = nullptr;
  bool ready = false;
  std::unordered_map<std::string, Connection*> local;
  std::unordered_set<std::string> owned;  // claimed or being claimed
  struct Remote {
    std::string node;
    Clock::time_point seen;
    std::uint64_t revision = 0;
  };
  std::unordered_map<std::string, Remote> remote;
  asio::steady_timer sweep_timer{io};

  Impl(asio::io_context& loop, ClusterOptions o, std::shared_ptr<spdlog::logger> l)
      : io(loop), options(std::move(o)), log(std::move(l)) {}

  // --- NATS's threads -------------------------------------------------------

  static void on_connected(natsConnection*, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    asio::post(impl.kv_io, [&impl] { impl.set_up(); });
  }

  static void on_disconnected(natsConnection*, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.stopping) return;
    asio::post(impl.io, [&impl] {
      if (!impl.ready) return;
      impl.ready = false;
      impl.log->warn("event=nats-lost node={} logins=refused shares-on-this-node=kept", impl.options.node);
    });
  }

  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    asio::post(impl.io, [&impl, data = std::move(data)] { impl.received(data); });
  }

  static void on_ping(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    if (const char* reply = natsMsg_GetReply(msg)) natsConnection_Publish(nc, reply, nullptr, 0);
    natsMsg_Destroy(msg);
  }

  void watch_loop() {
    while (!stopping) {
      kvWatcher* w = nullptr;
      kvWatchOptions watch_options;
      kvWatchOptions_Init(&watch_options);
      if (!kv || kvStore_WatchAll(&w, kv, &watch_options) != NATS_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      {
        std::lock_guard lock(watch_mutex);
        watcher = w;
      }
      restart_watch = false;
      // A bucket made again after NATS restarted counts revisions from 1: what the
      // last watch said orders nothing that this one says.
      asio::post(io, [this] {
        for (auto& [id, entry] : remote) entry.revision = 0;
      });
      bool initial = true;
      while (!stopping && !restart_watch) {
        kvEntry* entry = nullptr;
        const auto status = kvWatcher_Next(&entry, w, 500);
        if (status == NATS_TIMEOUT) continue;
        if (status != NATS_OK) break;
        if (!entry) {  // the values there were when the watch began have all come
          initial = false;
          continue;
        }
        std::string key = kvEntry_Key(entry);
        const auto op = kvEntry_Operation(entry);
        std::string value(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry)));
        const auto revision = kvEntry_Revision(entry);
        // A value from before the watch began is as old as its write, not as its arrival.
        auto age = std::chrono::nanoseconds(0);
        if (initial) {
          const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
          age = std::max(std::chrono::nanoseconds(0), now - std::chrono::nanoseconds(kvEntry_Created(entry)));
        }
        kvEntry_Destroy(entry);
        asio::post(io, [this, key = std::move(key), value = std::move(value), op, revision, age] {
          seen(key, op == kvOp_Put ? value : std::string(), revision, Clock::now() - age);
        });
      }
      std::lock_guard lock(watch_mutex);
      watcher = nullptr;
      kvWatcher_Destroy(w);
    }
  }

  // --- the kv thread ----------------------------------------------------------

  bool connected() const { return nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }

  // Whether `node` still answers. No responders means it is gone; a slow answer is
  // taken as alive.
  bool node_alive(const std::string& node) {
    natsMsg* reply = nullptr;
    const auto status = natsConnection_Request(&reply, nc, alive_subject(node).c_str(), nullptr, 0, options.timeout.count());
    if (reply) natsMsg_Destroy(reply);
    return status != NATS_NO_RESPONDERS;
  }

  // Makes `id` this node's: a fresh create, or an update of what is there when it is
  // this node's own entry or that of a node that no longer answers.
  Claim own(const std::string& id) {
    if (!connected()) return Claim::unavailable;
    const auto& node = options.node;
    const int length = static_cast<int>(node.size());
    std::uint64_t revision = 0;
    if (const auto it = revisions.find(id); it != revisions.end() && it->second != 0 &&
        kvStore_Update(&revision, kv, id.c_str(), node.data(), length, it->second) == NATS_OK) {
      it->second = revision;
      return Claim::ok;
    }
    // Only a live holder seen in the bucket makes an id taken; anything else (NATS
    // just back, the bucket being made again) is tried again for a moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!connected()) break;
      if (kvStore_Create(&revision, kv, id.c_str(), node.data(), length) == NATS_OK) {
        revisions[id] = revision;
        return Claim::ok;
      }
      kvEntry* entry = nullptr;
      if (kvStore_Get(&entry, kv, id.c_str()) != NATS_OK) continue;  // lapsed meanwhile, or NATS not ready
      const std::string holder(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry)));
      const auto last = kvEntry_Revision(entry);
      const bool put = kvEntry_Operation(entry) == kvOp_Put;
      kvEntry_Destroy(entry);
      const bool takeover = put && holder != node && !node_alive(holder);
      if (put && holder != node && !takeover) {
        revisions.erase(id);
        return Claim::taken;
      }
      if (kvStore_Update(&revision, kv, id.c_str(), node.data(), length, last) == NATS_OK) {
        if (takeover) log->info("event=id-taken-over id={} from-node={}", id, holder);
        revisions[id] = revision;
        return Claim::ok;
      }
    }
    log->warn("event=claim-failed id={} reason=\"{}\"", id, nats_GetLastError(nullptr));
    return Claim::unavailable;
  }

  void give_up(const std::string& id) {
    const auto it = revisions.find(id);
    if (it == revisions.end()) return;
    const auto revision = it->second;
    revisions.erase(it);
    if (!connected() || revision == 0) return;  // it lapses by itself
    // A delete only of what this node wrote last: an id another node took is left alone.
    natsMsg* msg = nullptr;
    const auto subject = "$KV." + options.bucket + "." + id;
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0) != NATS_OK) return;
    natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.ExpectLastSubjectSeq = revision;
    js_PublishMsg(nullptr, js, msg, &publish, nullptr);
    natsMsg_Destroy(msg);
  }

  // After (re)connecting: the bucket (NATS may have restarted empty), a new watch,
  // and every id this node had, claimed again.
  void set_up() {
    if (stopping || !connected()) return;
    // A relay packet and its routing must fit in one NATS message.
    if (const auto limit = natsConnection_GetMaxPayload(nc); limit < static_cast<std::int64_t>(options.max_message + 256))
      log->warn("event=nats-max-payload-too-small max_payload={} needed={} hint=\"set max_payload in the NATS server's configuration\"",
                limit, options.max_message + 256);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = options.bucket.c_str();
    config.History = 1;
    config.TTL = std::chrono::nanoseconds(options.lease).count();
    config.StorageType = js_MemoryStorage;
    kvStore* made = nullptr;
    auto status = js_CreateKeyValue(&made, js, &config);
    const std::string create_error = status == NATS_OK ? "" : nats_GetLastError(nullptr);
    if (status != NATS_OK) status = js_KeyValue(&made, js, options.bucket.c_str());
    if (status != NATS_OK) {
      log->warn("event=nats-bucket-failed bucket={} reason=\"{}\"", options.bucket, create_error);
      refresh_timer.expires_after(std::chrono::seconds(1));
      refresh_timer.async_wait([this](auto ec) {
        if (!ec) set_up();
      });
      return;
    }
    if (!kv) {
      kv = made;
      watch_thread = std::thread([this] { watch_loop(); });
    } else {
      kvStore_Destroy(made);
      restart_watch = true;
      std::lock_guard lock(watch_mutex);
      if (watcher) kvWatcher_Stop(watcher);
    }
    // NATS may have come back with a new bucket whose revisions count from 1 again:
    // what this node wrote before proves nothing, what the bucket holds now decides.
    for (auto& [id, revision] : revisions) revision = 0;
    std::vector<std::string> lost;
    for (const auto& [id, revision] : std::unordered_map(revisions))
      if (own(id) == Claim::taken) lost.push_back(id);
    asio::post(io, [this, lost] {
      for (const auto& id : lost) forget(id);
      if (ready) return;
      log->info("event=nats-connected node={} url={} bucket={}", options.node, without_credentials(options.url), options.bucket);
      ready = true;
      if (hub) hub->available();
    });
    schedule_refresh();
  }

  void schedule_refresh() {
    refresh_timer.expires_after(options.refresh);
    refresh_timer.async_wait([this](auto ec) {
      if (ec || stopping) return;
      refresh();
      schedule_refresh();
    });
  }

  // Keeps this node's ids from lapsing; one that another node took meanwhile is lost.
  void refresh() {
    std::int64_t rtt = 0;
    if (connected() && natsConnection_GetRTT(nc, &rtt) == NATS_OK) rtt_us = rtt / 1000;
    std::vector<std::string> lost;
    for (const auto& [id, revision] : std::unordered_map(revisions)) {
      if (!connected()) break;
      if (own(id) == Claim::taken) lost.push_back(id);
    }
    if (!lost.empty()) asio::post(io, [this, lost] {
      for (const auto& id : lost) forget(id);
    });
  }

  // --- the hub's loop -----------------------------------------------------------

  void forget(const std::string& id) {
    owned.erase(id);
    if (local.contains(id) && hub) hub->lost(id);
  }

  void seen(const std::string& id, const std::string& node, std::uint64_t revision, Clock::time_point when) {
    const auto it = remote.find(id);
    if (it != remote.end() && revision && revision < it->second.revision) return;  // older news
    if (!node.empty() && node != options.node) {
      remote[id] = Remote{node, when, revision};
      return;
    }
    if (it == remote.end()) return;
    remote.erase(it);
    if (node.empty() && hub) hub->left_cluster(id);
  }

  // Ids whose node stopped refreshing them are gone (their lapse sends no news).
  void sweep() {
    const auto now = Clock::now();
    for (auto it = remote.begin(); it != remote.end();) {
      if (now - it->second.seen < options.lease) {
        ++it;
        continue;
      }
      const auto id = it->first;
      it = remote.erase(it);
      if (hub) hub->left_cluster(id);
    }
    sweep_timer.expires_after(std::chrono::seconds(1));
    sweep_timer.async_wait([this](auto ec) {
      if (!ec) sweep();
    });
  }

  void received(std::string_view data) {
    if (!hub || data.empty()) return;
    const char kind = data.front();
    data.remove_prefix(1);
    if (kind == kRouted) {
      if (auto from = field(data)) hub->from_node(*from, data);
    } else if (kind == kTold) {
      if (auto id = field(data)) hub->told(*id, data);
    } else if (kind == kPacket) {
      auto from = field(data);
      if (!from || data.empty()) return;
      const bool ack = data.front() == '1';
      data.remove_prefix(1);
      hub->packet_from_node(*from, ack, data);
    } else if (kind == kWritten) {
      hub->packet_written(std::string(data));
    }
  }

  void publish(const std::string& node, std::string data) {
    if (natsConnection_Publish(nc, node_subject(node).c_str(), data.data(), static_cast<int>(data.size())) == NATS_OK)
      ++published;
    else
      ++publish_failed;
  }
};

ClusterRouter::ClusterRouter(asio::io_context& io, ClusterOptions options, std::shared_ptr<spdlog::logger> log)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(log))) {}

ClusterRouter::~ClusterRouter() {
  auto& impl = *impl_;
  impl.stopping = true;
  {
    std::lock_guard lock(impl.watch_mutex);
    if (impl.watcher) kvWatcher_Stop(impl.watcher);
  }
  if (impl.watch_thread.joinable()) impl.watch_thread.join();
  // Deletes of ids given up during a drain still go out.
  asio::post(impl.kv_io, [&impl] { impl.refresh_timer.cancel(); });
  impl.kv_work.reset();
  if (impl.kv_thread.joinable()) impl.kv_thread.join();
  if (impl.nc) natsConnection_Close(impl.nc);  // no callback runs after this
  if (impl.inbox) natsSubscription_Destroy(impl.inbox);
  if (impl.alive) natsSubscription_Destroy(impl.alive);
  if (impl.kv) kvStore_Destroy(impl.kv);
  if (impl.js) jsCtx_Destroy(impl.js);
  if (impl.nc) natsConnection_Destroy(impl.nc);
}

void ClusterRouter::start(std::string node) {
  auto& impl = *impl_;
  impl.options.node = std::move(node);
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, impl.options.url.c_str());
  natsOptions_SetName(opts, ("ferryhold-server " + impl.options.node).c_str());
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 500);
  natsOptions_SetTimeout(opts, impl.options.timeout.count());
  natsOptions_SetPingInterval(opts, 2000);
  natsOptions_SetMaxPingsOut(opts, 2);
  natsOptions_SetDisconnectedCB(opts, &Impl::on_disconnected, &impl);
  natsOptions_SetReconnectedCB(opts, &Impl::on_connected, &impl);
  natsOptions_SetRetryOnFailedConnect(opts, true, &Impl::on_connected, &impl);
  const auto fail = [&](const std::string& what) {
    natsOptions_Destroy(opts);
    throw std::runtime_error(what + ": " + nats_GetLastError(nullptr));
  };
  if (!impl.options.ca_file.empty()) {
    if (natsOptions_SetSecure(opts, true) != NATS_OK ||
        natsOptions_LoadCATrustedCertificates(opts, impl.options.ca_file.c_str()) != NATS_OK)
      fail("cannot use " + impl.options.ca_file + " for NATS");
  }
  if (!impl.options.cert_file.empty() &&
      natsOptions_LoadCertificatesChain(opts, impl.options.cert_file.c_str(), impl.options.key_file.c_str()) != NATS_OK)
    fail("cannot use " + impl.options.cert_file + " for NATS");
  const auto status = natsConnection_Connect(&impl.nc, opts);
  natsOptions_Destroy(opts);
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED)
    throw std::runtime_error("cannot use NATS at " + without_credentials(impl.options.url) + ": " + natsStatus_GetText(status));
  // Two nodes of one name would take each other's messages.
  if (status == NATS_OK) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, impl.nc, alive_subject(impl.options.node).c_str(), nullptr, 0,
                               impl.options.timeout.count()) == NATS_OK) {
      natsMsg_Destroy(reply);
      throw std::runtime_error("another node of this cluster is named " + impl.options.node);
    }
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = impl.options.timeout.count();
  natsConnection_JetStream(&impl.js, impl.nc, &js_options);
  natsConnection_Subscribe(&impl.inbox, impl.nc, node_subject(impl.options.node).c_str(), &Impl::on_message, &impl);
  // Relay sessions are bounded by their budgets; this only keeps a stuck loop from taking all memory.
  natsSubscription_SetPendingLimits(impl.inbox, 1'000'000, 512 * 1024 * 1024);
  natsConnection_Subscribe(&impl.alive, impl.nc, alive_subject(impl.options.node).c_str(), &Impl::on_ping, &impl);
  impl.kv_thread = std::thread([&impl] { impl.kv_io.run(); });
  if (status == NATS_OK) Impl::on_connected(impl.nc, &impl);
  impl.sweep();
  impl.log->info("event=nats-connecting node={} url={}", impl.options.node, without_credentials(impl.options.url));
}

void ClusterRouter::attach(Hub& hub) { impl_->hub = &hub; }

void ClusterRouter::claim(const std::string& id, std::function<void(Claim)> done) {
  auto& impl = *impl_;
  if (!impl.ready) return done(Claim::unavailable);
  if (!impl.owned.insert(id).second) return done(Claim::taken);  // this node's already, for another
  asio::post(impl.kv_io, [&impl, id, done = std::move(done)]() mutable {
    const auto result = impl.own(id);
    asio::post(impl.io, [&impl, id, result, done = std::move(done)] {
      if (result != Claim::ok) impl.owned.erase(id);
      done(result);
    });
  });
}

void ClusterRouter::bind(const std::string& id, Connection& connection) { impl_->local[id] = &connection; }

void ClusterRouter::release(const std::string& id) {
  auto& impl = *impl_;
  impl.local.erase(id);
  if (impl.owned.erase(id) == 0) return;
  asio::post(impl.kv_io, [&impl, id] { impl.give_up(id); });
}

Place ClusterRouter::find(std::string_view id) const {
  const auto& impl = *impl_;
  const std::string key(id);
  if (const auto it = impl.local.find(key); it != impl.local.end()) return Place{it->second, {}};
  if (impl.owned.contains(key)) return {};
  if (const auto it = impl.remote.find(key); it != impl.remote.end() && Clock::now() - it->second.seen < impl.options.lease)
    return Place{nullptr, it->second.node};
  return {};
}

void ClusterRouter::route(const std::string& node, std::string_view message) {
  impl_->publish(node, kRouted + impl_->options.node + '\n' + std::string(message));
}

void ClusterRouter::tell(const std::string& node, const std::string& id, std::string_view text) {
  impl_->publish(node, kTold + id + '\n' + std::string(text));
}

void ClusterRouter::pass_packet(const std::string& node, std::string_view packet, bool ack) {
  impl_->publish(node, kPacket + impl_->options.node + '\n' + (ack ? '1' : '0') + std::string(packet));
}

void ClusterRouter::written(const std::string& node, const std::string& relay_id) {
  impl_->publish(node, kWritten + relay_id);
}

// Messages between two nodes can overtake the bucket's news of a new id (a relay
// id's accept, say): what a node sends from an id tells where the id is until the
// bucket says more.
void ClusterRouter::heard(const std::string& id, const std::string& node) {
  auto& impl = *impl_;
  if (node == impl.options.node || impl.local.contains(id) || impl.owned.contains(id) || impl.remote.contains(id)) return;
  impl.remote[id] = Impl::Remote{node, Clock::now(), 0};
}

std::optional<std::string> ClusterRouter::unavailable() const {
  if (impl_->ready) return std::nullopt;
  return "nats-disconnected";
}

void ClusterRouter::metrics(std::string& out) const {
  const auto& impl = *impl_;
  const auto gauge = [&](const char* name, const char* help, auto value, const char* type = "gauge") {
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
  };
  gauge("ferryhold_nats_connected", "1 while the node is connected to NATS and takes logins.", impl.ready ? 1 : 0);
  const auto rtt = impl.rtt_us.load();
  gauge("ferryhold_nats_rtt_seconds", "Round trip to the NATS server, measured at each refresh.",
        rtt < 0 ? std::string("NaN") : fmt::format("{:.6f}", rtt / 1e6));
  gauge("ferryhold_cluster_remote_ids", "Ids this node knows to be held on other nodes.", impl.remote.size());
  gauge("ferryhold_nats_published_total", "Messages sent to other nodes.", impl.published.load(), "counter");
  gauge("ferryhold_nats_publish_failed_total", "Messages to other nodes that NATS did not take.", impl.publish_failed.load(),
        "counter");
}

}  // namespace ferryhold::server
