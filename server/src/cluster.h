#pragma once
// Several server processes as one: ids are owned cluster-wide in a NATS
// JetStream key-value bucket, and messages for ids on another node travel over
// that node's NATS subject.

#include <boost/asio/io_context.hpp>

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>

#include "hub.h"

namespace ferryhold::server {

struct ClusterOptions {
  std::string url;                            // the NATS server(s), comma-separated
  std::string node;                           // unique in the cluster; the same after a restart
                                              // (letters, digits, '-' and '_')
  // TLS to NATS: the CA that signed its certificate, and this node's own
  // certificate and key where NATS asks clients for one.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string bucket = "ferryhold-ids";
  std::chrono::milliseconds lease{10000};     // an id its node stops refreshing is free after this
  std::chrono::milliseconds refresh{3000};
  std::chrono::milliseconds timeout{2000};    // for one request to NATS
  std::size_t max_message = 1024 * 1024;      // what one message between nodes may carry
};

// A NATS URL list without user names or passwords, for logs.
std::string without_credentials(std::string_view urls);

class ClusterRouter : public Router {
 public:
  ClusterRouter(boost::asio::io_context& io, ClusterOptions options, std::shared_ptr<spdlog::logger> log);
  ~ClusterRouter() override;

  // Connects in the background as `node`; logins are refused until NATS answers.
  void start(std::string node);

  void attach(Hub& hub) override;
  void claim(const std::string& id, std::function<void(Claim)> done) override;
  void bind(const std::string& id, Connection& connection) override;
  void release(const std::string& id) override;
  Place find(std::string_view id) const override;
  void route(const std::string& node, std::string_view message) override;
  void tell(const std::string& node, const std::string& id, std::string_view text) override;
  void pass_packet(const std::string& node, std::string_view packet, bool ack) override;
  void written(const std::string& node, const std::string& relay_id) override;
  void heard(const std::string& id, const std::string& node) override;
  std::optional<std::string> unavailable() const override;
  void metrics(std::string& out) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferryhold::server
