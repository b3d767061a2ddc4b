#include <QDesktopServices>
#include <QUrl>

#include "app/url_rule.h"
#include "services/service_util.h"
#include "services/services.h"

namespace ferryhold {

void register_opener_service(Dispatcher& dispatcher) {
  std::map<std::string, Command, std::less<>> ops;
  ops["open_url"] = sync_command({{"url", ArgType::String}}, [](const boost::json::object& args) -> CommandResult {
    const std::string url(args.at("url").get_string());
    if (!url_may_be_opened(url)) return CommandError{"opening " + url + " is not allowed"};
    // Handed to the desktop's handler as one argument; no shell sees it.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
      return CommandError{"no handler could open " + url};
    return boost::json::value(nullptr);
  });
  dispatcher.register_service("opener", std::move(ops));
}

}  // namespace ferryhold
