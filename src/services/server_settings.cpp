/*
 * Decides which pair of signaling address and site origin is in force, keeps the user's choice in
 * an INI file and offers both to the page as "settings" commands. Arguments become either a valid
 * pair or a refusal text, and only a valid pair reaches save(), which writes it and then passes it
 * to apply(). That one step updates the current pair and emits the signal, for a save and a reset
 * alike. Commands that change something answer with the same full description as "get", so the
 * page can redraw from any reply.
 */
#include "services/server_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

#include "bridge/bridge.h"
#include "services/service_util.h"

namespace ferryhold {

namespace json = boost::json;

namespace {

// Both keys sit in the "server" group, which lets reset() drop them with a single remove.
constexpr auto kSignalingKey = "server/signaling_url";
constexpr auto kSiteKey = "server/site_origin";

QSettings store() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ferryhold"), QStringLiteral("Ferryhold"));
}

// What the user saved, if it is still a valid pair.
std::optional<ServerEndpoints> saved() {
  auto settings = store();
  // Half a pair counts as nothing saved, so a stored address is never combined with a default one.
  if (!settings.contains(kSignalingKey) || !settings.contains(kSiteKey)) return std::nullopt;
  const auto signaling = settings.value(kSignalingKey).toString().toStdString();
  const auto site = settings.value(kSiteKey).toString().toStdString();
  auto endpoints = endpoints_of(signaling, site);
  // The file can be edited by hand, so its text goes through the same check as a call's arguments.
  // A refused pair stays in the file and is only ignored.
  if (auto* refused = std::get_if<std::string>(&endpoints)) {
    std::fprintf(stderr, "ferryhold: the saved server in %s is not used: %s\n",
                 settings.fileName().toLocal8Bit().constData(), refused->c_str());
    return std::nullopt;
  }
  return std::get<ServerEndpoints>(endpoints);
}

// The endpoints a call names: "server", or "signaling_url" with "site_origin".
std::variant<ServerEndpoints, std::string> endpoints_in(const json::object& args) {
  // A missing or non-string argument becomes empty text, which leaves the refusal and its wording
  // to the endpoint functions.
  const auto text = [&](const char* key) { return qstring_arg(args, key).trimmed().toStdString(); };
  // "server" wins when both forms are given; an explicit null counts as absent and falls through
  // to the pair.
  if (args.contains("server") && !args.at("server").is_null()) return endpoints_of_server(text("server"));
  return endpoints_of(text("signaling_url"), text("site_origin"));
}

json::object describe(const ServerSettings& settings) {
  const auto& now = settings.current();
  const auto& defaults = settings.defaults();
  // Not each pair can be written as one server name; when there is none, the page gets null and
  // has the two addresses to show instead.
  const auto server = server_of(now);
  const auto default_server = server_of(defaults);
  return {{"server", server ? json::value(*server) : json::value(nullptr)},
          {"signaling_url", now.signaling_url},
          {"site_origin", now.site_origin},
          {"default_server", default_server ? json::value(*default_server) : json::value(nullptr)},
          {"default_signaling_url", defaults.signaling_url},
          {"default_site_origin", defaults.site_origin},
          {"is_default", now == defaults},
          {"from_command_line", settings.from_command_line()},
          {"start_at_login", QFile::exists(autostart_entry_path())}};
}

// Desktop entry Exec quoting: reserved characters inside double quotes, escaped.
QString exec_argument(const QString& program) {
  // For /opt/a$b the loop gives /opt/a\$b and the doubling below /opt/a\\$b, then quotes go around
  // it. A single backslash in the path ends up as four. The doubling has to come second, since it
  // must also cover the backslashes the loop added.
  QString quoted;
  for (const QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  // Each backslash is then doubled once more, as the entry's string escaping asks.
  quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  return u'"' + quoted + u'"';
}

}  // namespace

// The pair for this run wins over the saved one, which wins over the defaults; the saved one is
// not even read when the first is given. current_ is initialised from the member defaults_, not
// from the moved-from parameter, which relies on defaults_ being declared first.
ServerSettings::ServerSettings(ServerEndpoints defaults, std::optional<ServerEndpoints> for_this_run, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), current_(defaults_), from_command_line_(for_this_run.has_value()) {
  if (for_this_run) {
    current_ = *for_this_run;
  } else if (auto stored = saved()) {
    current_ = *stored;
  }
}

// Stores what it is given without checking it, so callers must pass a pair that endpoints_of() or
// endpoints_of_server() accepted.
void ServerSettings::save(const ServerEndpoints& endpoints) {
  auto settings = store();
  settings.setValue(kSignalingKey, QString::fromStdString(endpoints.signaling_url));
  settings.setValue(kSiteKey, QString::fromStdString(endpoints.site_origin));
  settings.sync();
  apply(endpoints);
}

void ServerSettings::reset() {
  auto settings = store();
  // Removing the group name removes both keys under it. With no pair left, the next start uses the
  // compiled defaults again.
  settings.remove(QStringLiteral("server"));
  settings.sync();
  apply(defaults_);
}

void ServerSettings::apply(const ServerEndpoints& endpoints) {
  // An explicit save or reset ends the override given at start, even within the same run. Both
  // fields are set before the signal, so a slot that calls current() already sees the new pair.
  from_command_line_ = false;
  current_ = endpoints;
  emit changed(current_);
}

QString autostart_entry_path() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/app.ferryhold.desktop");
}

QString autostart_entry(const QString& program) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Ferryhold\n"
             "Comment=Hand files to anyone with a web browser\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(exec_argument(program));
}

// The handlers keep references to settings and bridge, so both must outlive the dispatcher's use
// of these commands.
void register_settings_service(Dispatcher& dispatcher, ServerSettings& settings, Bridge& bridge) {
  std::map<std::string, Command, std::less<>> ops;
  ops["get"] = sync_command({}, [&settings](const json::object&) -> CommandResult { return describe(settings); });
  // All three are optional because either form will do; endpoints_in() decides whether what came
  // is enough.
  const std::vector<ArgSpec> endpoint_args{{"server", ArgType::String, false},
                                           {"signaling_url", ArgType::String, false},
                                           {"site_origin", ArgType::String, false}};
  ops["set"] = sync_command(endpoint_args, [&settings](const json::object& args) -> CommandResult {
    auto endpoints = endpoints_in(args);
    if (auto* refused = std::get_if<std::string>(&endpoints)) return CommandError{*refused};
    settings.save(std::get<ServerEndpoints>(endpoints));
    return describe(settings);
  });
  ops["reset"] = sync_command({}, [&settings](const json::object&) -> CommandResult {
    settings.reset();
    return describe(settings);
  });
  // Not a sync_command, because the answer comes from the bridge: the reply is moved there, and
  // only a refused pair is answered here. Nothing is saved, so the page can try a server before
  // choosing it.
  ops["test"] = Command{endpoint_args, [&bridge](const json::object& args, Reply reply) {
                          auto endpoints = endpoints_in(args);
                          if (auto* refused = std::get_if<std::string>(&endpoints)) return reply(CommandError{*refused});
                          const auto& e = std::get<ServerEndpoints>(endpoints);
                          // Asked as the site's pages will ask, with their origin.
                          bridge.test_server(e.signaling_url, e.site_origin, std::move(reply));
                        }};
  ops["set_start_at_login"] =
      sync_command({{"enabled", ArgType::Boolean}}, [&settings](const json::object& args) -> CommandResult {
        const auto path = autostart_entry_path();
        if (!args.at("enabled").get_bool()) {
          // An entry that is already gone counts as success, so switching off twice is harmless.
          if (QFile::exists(path) && !QFile::remove(path)) return failure(QStringLiteral("Could not remove ") + path);
          return describe(settings);
        }
        // The autostart folder may not exist yet on a new account, and QSaveFile does not create
        // it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a
        // failed or short write leaves an earlier entry as it was.
        QSaveFile file(path);
        const auto entry = autostart_entry(QCoreApplication::applicationFilePath()).toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() || !file.commit())
          return failure(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
        return describe(settings);
      });
  dispatcher.register_service("settings", std::move(ops));
}

}  // namespace ferryhold
