/*
 * Carries the page's commands to the dispatcher and sends replies and events back as Qt signals. A
 * reply goes out through replied() under the id its call came with. Events need a registered
 * listener for their name; emit_when_listened() instead keeps the payload until add_listener()
 * collects it. One mutex guards the listeners and the held payloads, and it is released before a
 * signal is sent.
 */
#include "shell/page_channel.h"

#include <QMetaObject>
#include <QPointer>

#include <optional>

#include <boost/json/serialize.hpp>

namespace ferryhold {

PageChannel::PageChannel(const Dispatcher& dispatcher, std::function<Caller()> caller, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), caller_(std::move(caller)) {}

void PageChannel::call(int id, const QString& command, const QString& args) {
  QPointer<PageChannel> self(this);
  dispatcher_.dispatch(caller_(), command.toStdString(), args.toStdString(), [self, id](CommandResult result) {
    const bool ok = std::holds_alternative<boost::json::value>(result);
    // An error travels as a JSON string so the page rejects with the exact text.
    const std::string payload = ok ? boost::json::serialize(std::get<boost::json::value>(result))
                                   : boost::json::serialize(boost::json::value(std::get<CommandError>(result).message));
    if (!self) return;
    // Emits at once when the reply arrives on the channel's own thread, and is queued to that
    // thread otherwise.
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, ok, text = QString::fromStdString(payload)] {
          if (self) emit self->replied(id, ok, text);
        },
        Qt::AutoConnection);
  });
}

void PageChannel::emit_event(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return;
  {
    // The lock ends before deliver(), which may run slots directly; one that came back to add a
    // listener would otherwise block on this mutex.
    std::lock_guard lock(listeners_mutex_);
    const auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty()) return;
  }
  deliver(event, std::move(payload_json), Qt::AutoConnection);
}

void PageChannel::emit_when_listened(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return;
  {
    std::lock_guard lock(listeners_mutex_);
    const auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty()) {
      held_.insert_or_assign(std::string(event), std::move(payload_json));
      return;
    }
  }
  // Queued like a held one, so that the two keep their order.
  deliver(event, std::move(payload_json), Qt::QueuedConnection);
}

void PageChannel::deliver(std::string_view event, std::string payload_json, Qt::ConnectionType type) {
  QPointer<PageChannel> self(this);
  // The name is copied into a QString because the view need not outlive a queued call.
  QMetaObject::invokeMethod(
      this,
      [self, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
       text = QString::fromStdString(payload_json)] {
        if (self) emit self->emitted(name, text);
      },
      type);
}

std::uint64_t PageChannel::add_listener(const std::string& event) {
  std::optional<std::string> held;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(listeners_mutex_);
    id = next_listener_++;
    // Registering and taking the held payload happen under one lock, so an event sent meanwhile
    // from another thread either finds this listener or is found here.
    listeners_[event].insert(id);
    if (const auto it = held_.find(event); it != held_.end()) {
      held = std::move(it->second);
      held_.erase(it);
    }
  }
  // Queued: a held event must follow the reply that tells the page its listener is in place.
  if (held) deliver(event, std::move(*held), Qt::QueuedConnection);
  return id;
}

void PageChannel::remove_listener(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool PageChannel::has_listener(std::string_view event) {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void PageChannel::clear_listeners() {
  std::lock_guard lock(listeners_mutex_);
  // Held payloads stay, so a request made before a load still reaches the new document.
  listeners_.clear();
}

}  // namespace ferryhold
