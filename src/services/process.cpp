/*
 * Registers the "process" commands: one ends the application with a given status, the other
 * launches a fresh copy and then ends this one. Both post the exit to the event loop, so the
 * handler can return its result before the application stops.
 */
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include "services/service_util.h"
#include "services/services.h"
#include "services/spawn.h"
#include "shell/instance.h"

namespace ferryhold {

void register_process_service(Dispatcher& dispatcher) {
  std::map<std::string, Command, std::less<>> ops;
  ops["exit"] = sync_command({{"code", ArgType::Integer, false}}, [](const boost::json::object& args) -> CommandResult {
    const auto* code = args.if_contains("code");
    // A missing or non-integer code counts as 0; a code of 3 exits with status 3.
    const int status = code && code->is_int64() ? static_cast<int>(code->get_int64()) : 0;
    // Answer first; the loop ends once the reply is on its way.
    QTimer::singleShot(0, qApp, [status] { QCoreApplication::exit(status); });
    return boost::json::value(nullptr);
  });
  ops["restart"] = sync_command({}, [](const boost::json::object&) -> CommandResult {
    // Comes before the launch: a new copy that could still connect here might hand over to this
    // process and quit.
    stop_listening_for_later_starts();
#if defined(__linux__)
    const bool started = spawn_detached(QCoreApplication::applicationFilePath().toStdString(), {});
#else
    const bool started = QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
#endif
    if (!started)
      return CommandError{"could not start a new instance"};
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    return boost::json::value(nullptr);
  });
  dispatcher.register_service("process", std::move(ops));
}

}  // namespace ferryhold
