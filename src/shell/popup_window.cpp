/*
 * Builds a top-level window around one web view from a window definition, then reports focus
 * changes and, where zoom keys are off, swallows the zoom input. The constructor settles flags,
 * size, page and layout before it creates the native window, and shows it last. The event filter
 * sits on the application and picks out the events of this window itself.
 */
#include "shell/popup_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>

#include "app/manifest.h"

namespace ferryhold {

PopupWindow::PopupWindow(const WindowDefinition& definition, QWebEngineProfile* profile, QWidget* parent)
    : QWidget(parent),
      label_(QString::fromStdString(definition.label)),
      view_(new QWebEngineView(this)),
      zoom_hotkeys_(definition.zoom_hotkeys),
      maximizable_(definition.maximizable),
      minimizable_(definition.minimizable),
      closable_(definition.closable) {
  Qt::WindowFlags flags = Qt::Window;
  if (!definition.decorations) flags |= Qt::FramelessWindowHint;
  if (!definition.shadow) flags |= Qt::NoDropShadowWindowHint;
  if (definition.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (definition.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  if (definition.skip_taskbar) flags |= Qt::Tool;
  // Set before winId() below, so the native window is created with these flags already in place.
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(definition.title));
  setObjectName(label_);

  if (definition.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  if (definition.resizable)
    resize(definition.width, definition.height);
  else
    setFixedSize(definition.width, definition.height);
  setFocusPolicy(definition.focus ? Qt::StrongFocus : Qt::NoFocus);

  auto* page = new QWebEnginePage(profile, view_);
  // The page paints its own background, so the widget attributes above would not be enough for a
  // see-through window.
  if (definition.transparent) page->setBackgroundColor(Qt::transparent);
  view_->setPage(page);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // Files dropped on the window reach the page's own drag-and-drop handling.
  view_->setAcceptDrops(!definition.intercept_file_drops);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // Web input arrives at child widgets that the view makes for itself, so a filter on the view
  // alone would miss it.
  if (!zoom_hotkeys_) qApp->installEventFilter(this);

  // Create the native window now, hidden, so queries and placement work before the first show.
  winId();
  // Full screen wins when both are set. The state is only recorded here and takes effect when the
  // window is shown.
  if (definition.fullscreen) setWindowState(Qt::WindowFullScreen);
  else if (definition.maximized) setWindowState(Qt::WindowMaximized);
  if (definition.visible) show();
}

void PopupWindow::present() {
  show();
  raise();
  activateWindow();
}

void PopupWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) emit focusChanged(isActiveWindow());
  QWidget::changeEvent(event);
}

bool PopupWindow::eventFilter(QObject* watched, QEvent* event) {
  // The page keeps its size: Ctrl with the wheel, +, - or 0 does not zoom it.
  auto* widget = qobject_cast<QWidget*>(watched);
  // The application filter sees events of other windows and of plain objects too; those pass
  // untouched.
  if (!widget || widget->window() != this) return false;
  if (event->type() == QEvent::Wheel) {
    return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
  }
  // Qt sends ShortcutOverride ahead of the key press, so both are stopped. Equal is listed because
  // plus is Shift with that key on many layouts.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!key->modifiers().testFlag(Qt::ControlModifier)) return false;
    switch (key->key()) {
      case Qt::Key_Plus:
      case Qt::Key_Equal:
      case Qt::Key_Minus:
      case Qt::Key_0:
        return true;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace ferryhold
