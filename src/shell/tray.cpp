/*
 * Puts the icon and its menu in the system tray and turns clicks into window and page actions.
 * Menu items arrive in on_menu_item() by id, which either ends the program or shows the main
 * window and passes a request to the page through the channel. A left click hides a visible
 * window, or places a hidden one by the icon and then shows it. Placement is computed in physical
 * pixels and converted back to Qt's logical ones at the end.
 */
#include "shell/tray.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <stdexcept>

#include "app/manifest.h"
#include "app/placement.h"
#include "shell/page_channel.h"
#include "shell/popup_window.h"
#include "shell/shell.h"

namespace ferryhold {

namespace {
constexpr std::string_view kQuitRequested = "quit-requested";
constexpr std::string_view kOpenSettings = "open-settings";
constexpr std::string_view kOpenRequest = "open-request";
constexpr int kQuitGraceMs = 2000;
}  // namespace

Tray::Tray(Shell& shell, QObject* parent)
    : QObject(parent), shell_(shell), icon_(new QSystemTrayIcon(this)), menu_(new QMenu) {
  const QImage image = manifest_icon_image(shell.manifest());
  if (image.isNull()) throw std::runtime_error("the manifest has no default window icon for the tray");

  for (const auto& [id, label] : {std::pair{"quick_share", "Quick Share"}, std::pair{"receive", "Receive files…"},
                                  std::pair{"settings", "Settings…"}, std::pair{"quit", "Quit"}}) {
    auto* item = menu_->addAction(QString::fromUtf8(label));
    if (!item) throw std::runtime_error("could not create the menu item " + std::string(id));
    item->setObjectName(QString::fromLatin1(id));
    item->setEnabled(true);
    connect(item, &QAction::triggered, this, [this, id = QString::fromLatin1(id)] { on_menu_item(id); });
  }
  // A QMenu can only have a widget as parent, which this object is not, so its deletion is tied to
  // destroyed() instead.
  connect(this, &QObject::destroyed, menu_, &QObject::deleteLater);

  icon_->setObjectName(QStringLiteral("main-tray"));
  icon_->setIcon(QIcon(QPixmap::fromImage(image)));
  // The menu opens on the context click only; the left click is ours.
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::on_tray_event);
  icon_->show();
}

void Tray::on_menu_item(const QString& id) {
  if (id == QLatin1String("quit")) {
    // A page that listens winds its share down first (the recipient hears of it) and
    // then asks to exit; the grace bounds how long that may take.
    auto& channel = shell_.channel();
    if (channel.has_listener(kQuitRequested)) {
      channel.emit_event(kQuitRequested, "null");
      // Bound to the application rather than to this object, so the exit still comes after 2000 ms
      // if the tray goes first.
      QTimer::singleShot(kQuitGraceMs, qApp, [] { QCoreApplication::exit(0); });
    } else {
      QCoreApplication::exit(0);
    }
    return;
  }
  if (id == QLatin1String("quick_share") || id == QLatin1String("receive") || id == QLatin1String("settings")) {
    auto* popup = shell_.window(shell_.manifest().window.label);
    if (!popup) return;
    popup->present();
    // The page may still be loading, so the request is held until it listens. Quick Share needs no
    // request: showing the window is all it does.
    if (id == QLatin1String("settings")) shell_.channel().emit_when_listened(kOpenSettings, "null");
    if (id == QLatin1String("receive")) shell_.channel().emit_when_listened(kOpenRequest, "null");
  }
}

void Tray::on_tray_event(QSystemTrayIcon::ActivationReason reason) {
  // Every left click counts. Qt reports the second click of a quick pair only
  // as DoubleClick, so that one is a click too; other buttons and hovering are not.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  auto* popup = shell_.window(shell_.manifest().window.label);
  if (!popup) return;
  if (popup->isVisible()) {
    popup->hide();
    return;
  }
  // Placed while still hidden, so the window does not appear in one spot and jump to another.
  place_under_icon(*popup);
  popup->present();
}

void Tray::place_under_icon(PopupWindow& popup) {
  const QRect rect = icon_->geometry();  // logical pixels; empty where the tray cannot tell
  // Without a known icon position the window stays where it was.
  if (!rect.isValid() || rect.isEmpty()) return;
  const double scale = popup.devicePixelRatioF() > 0 ? popup.devicePixelRatioF() : 1.0;
  const IconRect icon{PixelUnit::Logical, double(rect.x()), double(rect.y()), double(rect.width()),
                      double(rect.height())};
  PhysicalPoint position = popup_position(icon, scale);

  // The centre of the icon may lie on no screen, in which case the popup's own screen is used.
  // With neither, the position is left unclamped.
  if (const QScreen* screen = QGuiApplication::screenAt(rect.center()) ? QGuiApplication::screenAt(rect.center())
                                                                       : popup.screen()) {
    const QRect area = screen->availableGeometry();
    // The area without panels and docks, in physical pixels to match the position: at scale 2,
    // 1920 x 1040 becomes 3840 x 2080.
    const PhysicalRect available{std::llround(area.x() * scale), std::llround(area.y() * scale),
                                 std::llround(area.width() * scale), std::llround(area.height() * scale)};
    // The frame counts too, so that a decorated window fits with its title bar and borders.
    const QSize outer = popup.frameGeometry().size();
    position = keep_on_screen(position, std::llround(outer.width() * scale), std::llround(outer.height() * scale),
                              available, icon, scale);
  }
  // move() takes logical pixels: at scale 1.5 a physical x of 1500 becomes 1000.
  popup.move(static_cast<int>(std::lround(position.x / scale)), static_cast<int>(std::lround(position.y / scale)));
}

}  // namespace ferryhold
