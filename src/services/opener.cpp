#include <QDesktopServices>
#include <QUrl>

#include "app/url_rule.h"
#include "services/service_util.h"
#include "services/services.h"
#include "services/spawn.h"

namespace ferryhold {

void register_opener_service(Dispatcher& dispatcher) {
  std::map<std::string, Command, std::less<>> ops;
  ops["open_url"] = sync_command({{"url", ArgType::String}}, [](const boost::json::object& args) -> CommandResult {
    const std::string url(args.at("url").get_string());
    // The address never goes into an error or a log: a share link carries its key.
    if (!url_may_be_opened(url)) return CommandError{"opening this address is not allowed"};
    // Handed to the desktop's handler as one argument; no shell sees it.
#if defined(__linux__)
    const bool opened = spawn_detached("xdg-open", {url});
#else
    const bool opened = QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
#endif
    if (!opened) return CommandError{"no handler could open this address"};
    return boost::json::value(nullptr);
  });
  dispatcher.register_service("opener", std::move(ops));
}

}  // namespace ferryhold
