#pragma once
// The bridge's registry and command queues. Internal to the bridge (and its tests).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ferryhold::bridge {

// One element of a connection's command queue, carried out by its writer.
struct TextCommand {
  std::string text;
};
struct BinaryCommand {
  std::vector<std::uint8_t> bytes;
};
struct PongCommand {
  std::vector<std::uint8_t> payload;
};
struct CloseCommand {};
using WsCommand = std::variant<TextCommand, BinaryCommand, PongCommand, CloseCommand>;

// Unbounded, many senders, one receiver, first in first out. Sending never
// waits; it fails only once the receiver is gone. The receiver learns that the
// queue is closed when every sender is gone and nothing is left.
class CommandQueue {
 public:
  using Signature = void(std::optional<WsCommand>);

  explicit CommandQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  bool push(WsCommand command) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return false;
    if (waiting_) {
      auto waiting = std::move(*waiting_);
      waiting_.reset();
      lock.unlock();
      waiting.complete(std::move(command));
      return true;
    }
    items_.push_back(std::move(command));
    return true;
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler) {
          // Resume the receiver on its own executor, never inside push().
          Waiting waiting{boost::asio::get_associated_executor(handler, executor_), std::move(handler)};
          std::unique_lock lock(mutex_);
          if (!items_.empty()) {
            WsCommand next = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            waiting.complete(std::move(next));
          } else if (senders_ == 0) {
            lock.unlock();
            waiting.complete(std::nullopt);
          } else {
            waiting_ = std::move(waiting);
          }
        },
        token);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ > 0 || !waiting_) return;
    auto waiting = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    waiting.complete(std::nullopt);
  }

  // Commands still queued are discarded unsent.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
  }

 private:
  struct Waiting {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<Signature> handler;

    void complete(std::optional<WsCommand> value) {
      boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    }
  };

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<WsCommand> items_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::optional<Waiting> waiting_;
};

// A sending end; copies count as further senders.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  QueueSender(const QueueSender& other) : queue_(other.queue_) { queue_->add_sender(); }
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { queue_->drop_sender(); }

  bool send(WsCommand command) const { return queue_->push(std::move(command)); }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// The receiving end, owned by the connection's writer.
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  QueueReceiver(QueueReceiver&&) = default;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (queue_) queue_->drop_receiver();
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return queue_->async_receive(std::forward<Token>(token));
  }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

struct WsConnection {
  std::shared_ptr<QueueSender> sender;
  std::uint64_t generation = 0;
};

// The registered connections behind their reader-writer lock.
struct ConnectionMap {
  std::shared_mutex lock;
  std::unordered_map<std::string, WsConnection> entries;
};

// The registry. Lock order: the registry mutex, then the map's lock; the
// writer takes the map's write lock alone. No section waits on I/O, so plain
// mutexes suffice and no pool thread is held for longer than a map operation.
struct WsState {
  std::shared_ptr<ConnectionMap> connections = std::make_shared<ConnectionMap>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace ferryhold::bridge
