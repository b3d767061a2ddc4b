#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/commands.h"
#include "app/event_sink.h"

namespace ferryhold {

// The host object the page's bootstrap talks to over QWebChannel. Only call()
// and the two signals are visible to the page.
class PageChannel : public QObject, public EventSink {
  Q_OBJECT
 public:
  PageChannel(const Dispatcher& dispatcher, std::function<Caller()> caller, QObject* parent = nullptr);

  Q_INVOKABLE void call(int id, const QString& command, const QString& args);

  void emit_event(std::string_view event, std::string payload_json) override;
  // For a request the page must not miss (a menu item chosen while it still loads):
  // held until the page listens to the event, the latest payload only.
  void emit_when_listened(std::string_view event, std::string payload_json);

  // Events reach the page only while it listens to them.
  std::uint64_t add_listener(const std::string& event);
  void remove_listener(const std::string& event, std::uint64_t id);
  void clear_listeners();  // a new document starts with none
  bool has_listener(std::string_view event);

 signals:
  void replied(int id, bool ok, const QString& payload);
  void emitted(const QString& event, const QString& payload);

 private:
  void deliver(std::string_view event, std::string payload_json, Qt::ConnectionType type);

  const Dispatcher& dispatcher_;
  std::function<Caller()> caller_;
  std::mutex listeners_mutex_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::map<std::string, std::string, std::less<>> held_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace ferryhold
