/*
 * Sends desktop notifications over D-Bus and answers permission questions with fixed values, as
 * the service "notification". notify_command makes an asynchronous call and replies from the
 * watcher's finished signal, so the caller does not wait for the notification server.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "app/manifest.h"
#include "services/service_util.h"
#include "services/services.h"

namespace ferryhold {

namespace {

// Shows one notification through the desktop's notification server
// (org.freedesktop.Notifications on the session bus) and answers when it has.
Command notify_command(const QString& app_name) {
  return Command{{{"title", ArgType::String}, {"body", ArgType::String, false}},
                 [app_name](const boost::json::object& args, Reply reply) {
                   auto message = QDBusMessage::createMethodCall(
                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
                   // Order and types must match the D-Bus signature of Notify. The 0u has to be
                   // unsigned and means that no earlier notification is replaced; -1 leaves the
                   // display time to the server.
                   message << app_name << 0u << QString() << qstring_arg(args, "title") << qstring_arg(args, "body")
                           << QStringList() << QVariantMap() << -1;
                   // The watcher has no parent, so the handler must free it. It does so with
                   // deleteLater, because the watcher's own signal is still being delivered at
                   // that point.
                   auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
                   QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                                    [reply](QDBusPendingCallWatcher* call) {
                                      // A reply without the expected unsigned number counts as an
                                      // error too. On success the number is the id the server gave
                                      // the notification.
                                      QDBusPendingReply<uint> answer = *call;
                                      if (answer.isError())
                                        reply(failure(QStringLiteral("notification failed: ") + answer.error().message()));
                                      else
                                        reply(boost::json::value(answer.value()));
                                      call->deleteLater();
                                    });
                 }};
}

}  // namespace

void register_notification_service(Dispatcher& dispatcher, const AppManifest& manifest) {
  // Copied into the commands, so they need no reference to the manifest later.
  const auto app_name = QString::fromStdString(manifest.identity.product_name);
  std::map<std::string, Command, std::less<>> ops;
  // Both names run the same command.
  ops["notify"] = notify_command(app_name);
  ops["show"] = notify_command(app_name);
  // The desktop needs no permission; the page's checks all read "granted".
  const auto granted = [](const boost::json::object&) -> CommandResult { return boost::json::value("granted"); };
  ops["request_permission"] = sync_command({}, granted);
  ops["permission_state"] = sync_command({}, granted);
  ops["check_permissions"] = sync_command({}, granted);
  // Answers a boolean, where the three above answer the word "granted".
  ops["is_permission_granted"] =
      sync_command({}, [](const boost::json::object&) -> CommandResult { return boost::json::value(true); });
  dispatcher.register_service("notification", std::move(ops));
}

}  // namespace ferryhold
