#include "app/run.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/content_policy.h"
#include "app/engine_options.h"
#include "app/fatal.h"
#include "app/log.h"
#include "app/manifest.h"
#include "app/server_address.h"
#include "app/settings.h"
#include "app/shareable.h"
#include "bridge/bridge.h"
#include "incoming/incoming_service.h"
#include "services/server_settings.h"
#include "services/services.h"
#include "services/spawn.h"
#include "shell/asset_scheme.h"
#include "shell/instance.h"
#include "shell/page_channel.h"
#include "shell/popup_window.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace ferryhold {

// _Exit skips destructors and exit handlers, so this can be called while objects are half built.
// It does not flush stdio either, hence the explicit flush.
void fatal(std::string_view what) {
  std::fprintf(stderr, "ferryhold: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

// Set when our handler is installed; messages below fatal are passed on to it, so ordinary Qt
// logging is unchanged.
QtMessageHandler qt_default_handler = nullptr;

// Qt's own fatal errors (no display, no platform plugin) end like ours: status 101, one line.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) return qt_default_handler(type, context, message);
  // simplified() folds line breaks and runs of spaces into single spaces, which keeps the report
  // on one line.
  fatal(message.simplified().toStdString());
}

constexpr std::string_view kUsage = R"(usage: ferryhold [--server URL] [FILE|FOLDER...]

Hands files to anyone with a web browser: drop them on the window the tray icon
opens, and send the link it shows. Files and folders named here are shared at
once, by the Ferryhold already running for this user and display if there is
one (it shows its window with the link), else by this one.

  --server URL   the server for this run's shares (https://host[:port]), instead
                 of the one chosen in Settings
  --help         show this text
  --version      show the version
)";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "ferryhold: %s\n\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

struct CommandLine {
  std::optional<ServerEndpoints> server;  // for this run
  std::vector<std::string> files;         // absolute, each a file or folder this user can read
};

// Arguments are handled from left to right and the first one that ends the program wins: an
// unknown option before --help is an error, one after it is never seen. When --server is repeated,
// the last value counts.
CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  auto& server = line.server;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is taken as a file name, and after "--" so is everything else, which is how a
    // file whose name starts with a dash can be given.
    if (only_files || !arg.starts_with("-") || arg == "-") {
      std::error_code error;
      // Made absolute here because the path may be handed to another process with a different
      // working directory. Normalising works on the text alone: "/a/./b/../c" becomes "/a/c".
      const auto path = std::filesystem::absolute(std::string(arg), error).lexically_normal().string();
      if (auto why = why_not_shareable(path)) {
        std::fprintf(stderr, "ferryhold: %s\n", why->c_str());
        std::exit(2);
      }
      line.files.push_back(path);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("ferryhold %.*s\n", static_cast<int>(settings::kVersion.size()), settings::kVersion.data());
      std::exit(0);
    }
    std::string_view value;
    if (arg.starts_with("--server=")) {
      // Skips the 9 characters of "--server=". With nothing after them the value is empty, and
      // endpoints_of_server refuses it.
      value = arg.substr(9);
    } else if (arg == "--server") {
      if (i + 1 >= argc) usage_error("--server needs a URL");
      // Takes the next argument whatever it looks like, so "--server --help" is refused as an
      // address instead of showing the help.
      value = argv[++i];
    } else {
      usage_error("unknown option " + std::string(arg));
    }
    auto endpoints = endpoints_of_server(value);
    if (auto* refused = std::get_if<std::string>(&endpoints)) usage_error("--server " + std::string(value) + ": " + *refused);
    server = std::get<ServerEndpoints>(endpoints);
  }
  return line;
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
    // The shell is the context object, so Qt drops the connection when the shell is destroyed and
    // the captured reference is not used after that.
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

// The engine's options for the page join its variable where that is set (the
// engine then reads nothing else), and follow "--webEngineArgs" on the command
// line Qt sees otherwise (the engine reads only what follows that).
void add_page_engine_option(int& qt_argc, char** qt_argv) {
  static char separator[] = "--webEngineArgs";
  static std::string option(kPageEngineOption);
  const char* set = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const auto variable = engine_variable_with(set ? std::optional<std::string>(set) : std::nullopt, option);
  if (variable) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(*variable));
  } else {
    qt_argv[qt_argc++] = separator;
    qt_argv[qt_argc++] = option.data();
  }
}

// Where OpenGL is drawn by the CPU (as in most virtual machines, and on machines
// without a GPU driver) or missing, Qt Quick's own software renderer paints the
// window: through software OpenGL each repaint draws and composes the whole
// window again, some 8 ms of a core, four times a second while a transfer's
// progress moves, on the cores the transfer needs. A renderer the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stands.
void choose_window_renderer() {
  for (const char* chosen : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE"})
    if (qEnvironmentVariableIsSet(chosen)) return;
  std::string renderer;
  // The context Qt made for sharing (Qt::AA_ShareOpenGLContexts), where it could make one.
  if (auto* context = QOpenGLContext::globalShareContext()) {
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (context->makeCurrent(&surface)) {
      if (const auto* name = context->functions()->glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
      context->doneCurrent();
    }
  }
  if (!drawn_by_cpu(renderer)) return;
  app_log()->info("OpenGL is drawn by the CPU here ({}): the window is painted by Qt Quick's software renderer",
                  renderer.empty() ? "no OpenGL" : renderer);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace

void run(int argc, char** argv) {
  // An update check runs on a thread of its own and may be inside OpenSSL when the
  // app exits: OpenSSL's own clean-up at exit would free what that thread reads.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const auto command_line = read_command_line(argc, argv);
  const auto& server_for_this_run = command_line.server;
  app_log();
  Dispatcher dispatcher(kAppOrigin, "main");
  const AppManifest manifest = materialise_manifest();

  qt_default_handler = qInstallMessageHandler(on_qt_message);
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt sees only the program name (the options are the program's own) and the
  // engine's options.
  static int qt_argc = 1;
  static char program[] = "ferryhold";
  static char* qt_argv[] = {program, nullptr, nullptr, nullptr};
  add_page_engine_option(qt_argc, qt_argv);
  int status = 0;
  {
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QString::fromStdString(manifest.identity.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(manifest.identity.version));
    QApplication::setOrganizationDomain(QStringLiteral("ferryhold.app"));
    // The entry's name without ".desktop", as Qt wants it (newer versions warn otherwise).
    QString desktop_entry = QString::fromStdString(manifest.identity.identifier);
    if (desktop_entry.endsWith(QLatin1String(".desktop"))) desktop_entry.chop(8);
    QApplication::setDesktopFileName(desktop_entry);

    // One Ferryhold per user and display: a running one takes these files.
    QStringList files;
    for (const auto& file : command_line.files) files << QString::fromStdString(file);
    if (auto status = hand_to_running_instance(files, server_for_this_run.has_value())) std::exit(*status);
    choose_window_renderer();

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
    register_incoming_service(dispatcher, [](const std::string& folder) { return spawn_detached("xdg-open", {folder}); });
    Bridge bridge(shell->channel());
    bridge.accept_inlet_from(kAppOrigin);
    bridge.register_commands(dispatcher);

    // The bridge reaches the chosen signaling server, and the page's policy names it.
    ServerSettings server({std::string(settings::kSignalingUrl), std::string(settings::kShareSiteOrigin)},
                          server_for_this_run);
    const auto follow = [&shell, &bridge](const ServerEndpoints& endpoints) {
      bridge.allow(endpoints.signaling_url);
      shell->set_content_policy(content_security_policy({endpoints.site_origin, endpoints.signaling_url}));
    };
    follow(server.current());
    QObject::connect(&server, &ServerSettings::changed, &*shell, follow);
    register_settings_service(dispatcher, server, bridge);

    Instance instance(*shell);
    instance.listen();
    QTimer::singleShot(0, &*shell, [&shell, &instance, files] {
      on_ready(*shell);
      if (files.isEmpty()) return;
      instance.share(files, [](const QString& error) {
        if (!error.isEmpty()) std::fprintf(stderr, "ferryhold: %s\n", error.toLocal8Bit().constData());
      });
    });
    status = QApplication::exec();
  }
  std::exit(status);
}

}  // namespace ferryhold
