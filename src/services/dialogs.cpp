/*
 * Offers message boxes and file choosers as the service "dialog". The operations are built by
 * dialog_command, which puts the dialog off to the event loop and passes the body's result to the
 * reply once the user has closed it. Cancelling a chooser is not an error: it answers null.
 */
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "app/manifest.h"
#include "services/service_util.h"
#include "services/services.h"
#include "shell/popup_window.h"
#include "shell/shell.h"

namespace ferryhold {

namespace {

// The shape follows the request, not the count: with multiple set, one chosen file still comes as
// a list of one.
boost::json::value paths_json(const QStringList& paths, bool multiple) {
  if (paths.isEmpty()) return nullptr;
  if (!multiple) return json_string(paths.front());
  boost::json::array list;
  for (const auto& path : paths) list.push_back(json_string(path));
  return list;
}

// Dialogs run their own loop; start them from the event loop, not inside the page call.
template <typename F>
Command dialog_command(std::vector<ArgSpec> args, Shell& shell, F body) {
  // The handler returns before the timer fires, so body, arguments and reply are copied into the
  // inner lambda. Shell is held by reference; as the timer's context object it also cancels the
  // call if it is destroyed first.
  return Command{std::move(args), [&shell, body](const boost::json::object& a, Reply reply) {
                   QTimer::singleShot(0, &shell, [&shell, body, a, reply] {
                     // Looked up when the dialog starts, not when the command arrived, because the
                     // window may have changed in between. A null parent gives a dialog that
                     // belongs to no window.
                     QPointer<QWidget> parent = shell.window(shell.manifest().window.label);
                     reply(body(a, parent.data()));
                   });
                 }};
}

}  // namespace

void register_dialog_service(Dispatcher& dispatcher, Shell& shell) {
  std::map<std::string, Command, std::less<>> ops;
  ops["message"] = dialog_command(
      {{"message", ArgType::String}, {"title", ArgType::String, false}, {"kind", ArgType::String, false}}, shell,
      [](const boost::json::object& args, QWidget* parent) -> CommandResult {
        // A missing or unknown kind ends up as the information icon.
        const auto kind = qstring_arg(args, "kind", QStringLiteral("info"));
        const auto icon = kind == QLatin1String("error")     ? QMessageBox::Critical
                          : kind == QLatin1String("warning") ? QMessageBox::Warning
                                                             : QMessageBox::Information;
        QMessageBox box(icon, qstring_arg(args, "title"), qstring_arg(args, "message"), QMessageBox::Ok, parent);
        return boost::json::value(box.exec() == QMessageBox::Ok);
      });
  ops["open"] = dialog_command(
      {{"title", ArgType::String, false}, {"multiple", ArgType::Boolean, false}, {"directory", ArgType::Boolean, false},
       {"defaultPath", ArgType::String, false}},
      shell, [](const boost::json::object& args, QWidget* parent) -> CommandResult {
        const auto title = qstring_arg(args, "title");
        const auto start = qstring_arg(args, "defaultPath");
        // A folder request is settled first, so "multiple" has no effect with it and the answer is
        // one string.
        if (bool_arg(args, "directory")) {
          const auto dir = QFileDialog::getExistingDirectory(parent, title, start);
          return dir.isEmpty() ? boost::json::value(nullptr) : json_string(dir);
        }
        const bool multiple = bool_arg(args, "multiple");
        const auto paths = multiple ? QFileDialog::getOpenFileNames(parent, title, start)
                                    : QStringList{QFileDialog::getOpenFileName(parent, title, start)};
        // A cancelled single choice is an empty string inside a list of one. It is turned into an
        // empty list here, so that paths_json answers null and not "".
        return paths_json(paths.size() == 1 && paths.front().isEmpty() ? QStringList{} : paths, multiple);
      });
  ops["save"] = dialog_command({{"title", ArgType::String, false}, {"defaultPath", ArgType::String, false}}, shell,
                               [](const boost::json::object& args, QWidget* parent) -> CommandResult {
                                 // This only asks for a name; no file is created or written.
                                 const auto path = QFileDialog::getSaveFileName(parent, qstring_arg(args, "title"),
                                                                                qstring_arg(args, "defaultPath"));
                                 return path.isEmpty() ? boost::json::value(nullptr) : json_string(path);
                               });
  dispatcher.register_service("dialog", std::move(ops));
}

}  // namespace ferryhold
