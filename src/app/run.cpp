#include "app/run.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/log.h"
#include "app/manifest.h"
#include "app/settings.h"
#include "bridge/bridge.h"
#include "services/services.h"
#include "shell/asset_scheme.h"
#include "shell/page_channel.h"
#include "shell/popup_window.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace ferryhold {

void fatal(std::string_view what) {
  std::fprintf(stderr, "ferryhold: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

QtMessageHandler qt_default_handler = nullptr;

// Qt's own fatal errors (no display, no platform plugin) end like ours: status 101, one line.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) return qt_default_handler(type, context, message);
  fatal(message.simplified().toStdString());
}

AppManifest materialise_manifest() {
  try {
    return build_manifest();
  } catch (const std::exception& e) {
    fatal(std::string("the generated manifest failed during creation: ") + e.what());
  }
}

// The setup hook: the tray icon and its menu. The shell owns the tray from here on.
std::optional<std::string> setup(Shell& shell) {
  try {
    new Tray(shell, &shell);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Runs once the event loop is ready: the window "main", hidden, then the setup hook.
void on_ready(Shell& shell) {
  try {
    auto* popup = shell.create_main_window();
    QObject::connect(popup, &PopupWindow::focusChanged, &shell, [&shell](bool focused) {
      shell.channel().emit_event("window-focus-changed", focused ? "true" : "false");
    });
  } catch (const std::exception& e) {
    fatal(std::string("could not create the window \"main\": ") + e.what());
  }
  if (auto error = setup(shell)) fatal("setup failed: " + *error);
  // Without a notification area there is no icon to open the window from: it is
  // shown once, so that the app is not running unseen.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr,
                 "ferryhold: no notification area on this desktop: showing the window at start, as there is no tray "
                 "icon to open it from\n");
    if (auto* popup = shell.window(shell.manifest().window.label)) popup->present();
  }
}

}  // namespace

void run() {
  app_log();
  Dispatcher dispatcher(kAppOrigin, "main");
  const AppManifest manifest = materialise_manifest();

  qt_default_handler = qInstallMessageHandler(on_qt_message);
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The program takes no options of its own: Qt sees only the program name.
  static int argc = 1;
  static char program[] = "ferryhold";
  static char* argv[] = {program, nullptr};
  int status = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(manifest.identity.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(manifest.identity.version));
    QApplication::setOrganizationDomain(QStringLiteral("ferryhold.app"));
    QApplication::setDesktopFileName(QString::fromStdString(manifest.identity.identifier));

    std::optional<Shell> shell;
    try {
      shell.emplace(manifest, dispatcher);
    } catch (const std::exception& e) {
      fatal(std::string("could not build the application: ") + e.what());
    }

    register_clipboard_service(dispatcher);
    register_dialog_service(dispatcher, *shell);
    register_notification_service(dispatcher, manifest);
    register_opener_service(dispatcher);
    register_updater_service(dispatcher, manifest);
    register_process_service(dispatcher);
    register_platform_services(dispatcher, *shell);
    Bridge bridge(shell->channel());
    bridge.allow_only(settings::kSignalingUrl);
    bridge.accept_inlet_from(kAppOrigin);
    bridge.register_commands(dispatcher);

    QTimer::singleShot(0, &*shell, [&shell] { on_ready(*shell); });
    status = QApplication::exec();
  }
  std::exit(status);
}

}  // namespace ferryhold
