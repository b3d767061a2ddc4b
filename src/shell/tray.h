#pragma once

#include <QObject>
#include <QSystemTrayIcon>


class QMenu;

namespace ferryhold {

class Shell;

// The tray icon "main-tray" with its menu: a left click toggles the popup
// under the icon, the context menu offers Quick Share, Receive files…, Settings…
// and Quit.
class Tray : public QObject {
  Q_OBJECT
 public:
  // Throws std::runtime_error when the icon or the menu cannot be made.
  Tray(Shell& shell, QObject* parent = nullptr);

  void on_menu_item(const QString& id);
  void on_tray_event(QSystemTrayIcon::ActivationReason reason);

 private:
  void place_under_icon(class PopupWindow& popup);

  Shell& shell_;
  QSystemTrayIcon* icon_;
  QMenu* menu_;
};

}  // namespace ferryhold
