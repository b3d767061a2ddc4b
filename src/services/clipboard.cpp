/*
 * Lets the page write and read plain text on the system clipboard, as the service "clipboard".
 * Both operations name the Clipboard mode, not the separate mouse selection of X11, so a read can
 * return text that another program copied.
 */
#include <QClipboard>
#include <QGuiApplication>

#include "services/service_util.h"
#include "services/services.h"

namespace ferryhold {

void register_clipboard_service(Dispatcher& dispatcher) {
  std::map<std::string, Command, std::less<>> ops;
  ops["write_text"] = sync_command({{"text", ArgType::String}}, [](const boost::json::object& args) -> CommandResult {
    QGuiApplication::clipboard()->setText(qstring_arg(args, "text"), QClipboard::Clipboard);
    return boost::json::value(nullptr);
  });
  ops["read_text"] = sync_command({}, [](const boost::json::object&) -> CommandResult {
    return json_string(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
  });
  dispatcher.register_service("clipboard", std::move(ops));
}

}  // namespace ferryhold
