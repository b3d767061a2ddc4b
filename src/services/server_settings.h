#pragma once

#include <QObject>

#include <optional>
#include <string>

#include "app/server_address.h"

namespace ferryhold {

class Bridge;
class Dispatcher;

// The server shares go through: the compiled defaults, what the user saved in the
// Settings view (kept in the platform's configuration folder) or, for one run,
// --server. A change applies to the next share; a share under way keeps its own.
class ServerSettings : public QObject {
  Q_OBJECT
 public:
  ServerSettings(ServerEndpoints defaults, std::optional<ServerEndpoints> for_this_run, QObject* parent = nullptr);

  const ServerEndpoints& current() const { return current_; }
  const ServerEndpoints& defaults() const { return defaults_; }
  bool from_command_line() const { return from_command_line_; }

  void save(const ServerEndpoints& endpoints);
  void reset();

 signals:
  void changed(const ServerEndpoints& endpoints);

 private:
  void apply(const ServerEndpoints& endpoints);

  ServerEndpoints defaults_;
  ServerEndpoints current_;
  bool from_command_line_ = false;
};

// "settings.get", "settings.set", "settings.reset", "settings.test" and
// "settings.set_start_at_login" for the page's Settings view.
void register_settings_service(Dispatcher& dispatcher, ServerSettings& settings, Bridge& bridge);

// The XDG autostart entry that starts this program at login.
QString autostart_entry_path();
QString autostart_entry(const QString& program);

}  // namespace ferryhold
