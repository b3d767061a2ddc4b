/*
 * Ties together the web profile, the channel to the page and the window that shows it. The
 * constructor installs the asset scheme and the bootstrap script and registers the channel object;
 * create_main_window() then builds the window on that profile and loads the page. Windows are kept
 * as raw pointers by label, and both the channel's caller lookup and outside users find them
 * through window().
 */
#include "shell/shell.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <stdexcept>
#include <utility>

#include "app/manifest.h"
#include "shell/asset_scheme.h"
#include "shell/page_channel.h"
#include "shell/popup_window.h"

namespace ferryhold {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  // Thrown while the Shell is being constructed, so a missing script stops the start instead of
  // leaving a page without its bridge.
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing resource " + path.toStdString());
  return QString::fromUtf8(file.readAll());
}

// Qt's channel client and our bootstrap, in one scope so only __FERRYHOLD__
// and Notification become globals. Injected scripts are outside the page's policy.
QWebEngineScript bootstrap_script() {
  QWebEngineScript script;
  script.setName(QStringLiteral("ferryhold-bootstrap"));
  script.setSourceCode(QStringLiteral("(function () {\n") + read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                       QStringLiteral("\n") + read_resource(QStringLiteral(":/ferryhold/page_bootstrap.js")) +
                       QStringLiteral("\n})();"));
  // Runs before the page's own scripts, and in their world, so the globals are there when those
  // scripts first look for them.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

std::string origin_of(const QUrl& url) {
  return (url.scheme() + QStringLiteral("://") + url.host()).toStdString();
}

}  // namespace

QImage manifest_icon_image(const AppManifest& manifest) {
  constexpr int side = 16;
  // 16 x 16 pixels of 4 bytes make 1024; any other size gives a null image.
  if (manifest.icon_rgba.size() != side * side * 4) return {};
  // A QImage built on outside bytes only refers to them; copy() gives the result its own.
  return QImage(manifest.icon_rgba.data(), side, side, QImage::Format_RGBA8888).copy();
}

// A profile without a storage name keeps its data in memory only, while the named one stores it on
// disk.
Shell::Shell(const AppManifest& manifest, Dispatcher& dispatcher, QObject* parent)
    : QObject(parent),
      manifest_(manifest),
      assets_(manifest.assets, manifest.content_security_policy),
      profile_(manifest.window.private_profile ? new QWebEngineProfile(this)
                                               : new QWebEngineProfile(QStringLiteral("ferryhold"), this)),
      channel_(nullptr),
      web_channel_(new QWebChannel(this)) {
  profile_->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(assets_, this));
  profile_->scripts()->insert(bootstrap_script());

  // The caller is worked out anew for each command, so it carries the origin of the page shown at
  // that moment. With the window gone it is an empty Caller.
  channel_ = new PageChannel(
      dispatcher,
      [this] {
        const auto* popup = window(manifest_.window.label);
        if (!popup) return Caller{};
        // The channel transport exists only in the page's main frame.
        return Caller{origin_of(popup->view()->page()->url()), popup->label().toStdString(), true};
      },
      this);
  web_channel_->registerObject(QStringLiteral("ferryhold"), channel_);
}

Shell::~Shell() {
  // Pages must go before the profile they use. Each deletion reports back
  // through destroyed(), so take the map out of reach first.
  const auto windows = std::exchange(windows_, {});
  for (const auto& [label, popup] : windows) delete popup;
}

PopupWindow* Shell::create_main_window() {
  const auto& definition = manifest_.window;
  auto* popup = new PopupWindow(definition, profile_);
  if (const auto icon = manifest_icon_image(manifest_); !icon.isNull()) popup->setWindowIcon(QPixmap::fromImage(icon));
  windows_[definition.label] = popup;
  // Drops the entry when the window is deleted elsewhere, so window() returns null rather than a
  // dangling pointer.
  connect(popup, &QObject::destroyed, this, [this, label = definition.label] { windows_.erase(label); });

  auto* page = popup->view()->page();
  page->setWebChannel(web_channel_);
  // Connected before setUrl() starts the first load, so listeners are cleared for that one as for
  // later ones.
  connect(page, &QWebEnginePage::loadStarted, channel_, &PageChannel::clear_listeners);
  popup->view()->setUrl(QUrl(QStringLiteral("%1://%2/%3")
                                 .arg(QLatin1String(kAppScheme), QLatin1String(kAppHost),
                                      QString::fromStdString(definition.page))));
  return popup;
}

PopupWindow* Shell::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

}  // namespace ferryhold
