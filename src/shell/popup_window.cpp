#include "shell/popup_window.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>

#include "app/manifest.h"
#include "bridge/chosen_files.h"

namespace ferryhold {

namespace {

void remember_chosen(const QStringList& paths) {
  for (const auto& path : paths) chosen_files().add(QFile::encodeName(path).toStdString());
}

// The page's file chooser, whose choices the host remembers so that it can read
// those files itself.
class PopupPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files, const QStringList& accepted) override {
#ifdef FERRYHOLD_TEST_HOOKS
    // The end-to-end tests answer the chooser through a file, as a user would through the dialog.
    if (const auto answer = qEnvironmentVariable("FERRYHOLD_TEST_CHOOSER"); !answer.isEmpty()) {
      QFile file(answer);
      if (file.open(QIODevice::ReadOnly)) {
        auto paths = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        file.remove();
        remember_chosen(paths);
        return paths;
      }
    }
#endif
    auto paths = QWebEnginePage::chooseFiles(mode, old_files, accepted);
    remember_chosen(paths);
    return paths;
  }
};

}  // namespace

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

  auto* page = new PopupPage(profile, view_);
  if (definition.transparent) page->setBackgroundColor(Qt::transparent);
  view_->setPage(page);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // Files dropped on the window reach the page's own drag-and-drop handling.
  view_->setAcceptDrops(!definition.intercept_file_drops);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // Always: drops are remembered as the chooser's choices are.
  qApp->installEventFilter(this);

  // Create the native window now, hidden, so queries and placement work before the first show.
  winId();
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
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return false;
  if (event->type() == QEvent::Drop) {
    // Files dropped on the window: seen on their way to the page, which takes them as before.
    const auto* mime = static_cast<QDropEvent*>(event)->mimeData();
    QStringList paths;
    for (const auto& url : mime ? mime->urls() : QList<QUrl>{})
      if (url.isLocalFile()) paths << url.toLocalFile();
    remember_chosen(paths);
    return false;
  }
  // The page keeps its size: Ctrl with the wheel, +, - or 0 does not zoom it.
  if (zoom_hotkeys_) return false;
  if (event->type() == QEvent::Wheel) {
    return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
  }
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
