#include "shell/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <string>

#include "app/manifest.h"
#include "app/shareable.h"
#include "shell/popup_window.h"
#include "shell/shell.h"

namespace ferryhold {
namespace {

constexpr qint64 kRequestLimit = 1024 * 1024;
constexpr int kDropAttempts = 75;  // every 200 ms: the page of a new instance has 15 s to load
constexpr int kDropSettleMs = 1000;
// A newer engine (Qt WebEngine 6.10) loses a drop that follows its drag's entry and
// move at once: the page must have seen each before the next.
constexpr int kDropStepMs = 100;
constexpr int kAnswerTimeoutMs = 30000;

// Where the drop zone's centre is, in the view's pixels: "busy" while a share, a
// request for files or the settings cover it; "loading" before the page has drawn its window.
constexpr char kFindDropZone[] = R"((() => {
  if (!document.querySelector('.app')) return 'loading';
  const zone = document.querySelector('.dropzone');
  if (!zone) return 'busy';
  const r = zone.getBoundingClientRect();
  return [r.x + r.width / 2, r.y + r.height / 2];
})())";
constexpr char kDropZoneGone[] = "!document.querySelector('.dropzone')";

const QString kNoWindow = QStringLiteral("Ferryhold has no window");
const QString kBusy = QStringLiteral(
    "Ferryhold is busy with a share, a request for files or its settings: finish or cancel that, then share these "
    "files again");

QString display_name() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = QStringLiteral("none");
  QString safe;
  for (const QChar c : display) safe += (c.isLetterOrNumber() || c == u'-' || c == u'.') ? c : QChar(u'_');
  return safe;
}

bool reply(QLocalSocket* socket, const QString& error) {
  QJsonObject answer;
  if (error.isEmpty())
    answer[QStringLiteral("ok")] = true;
  else
    answer[QStringLiteral("error")] = error;
  socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
  socket->disconnectFromServer();
  return error.isEmpty();
}

// The instance that listens in this process, if any.
QPointer<QLocalServer> listening;

}  // namespace

void stop_listening_for_later_starts() {
  if (listening) listening->close();
}

QString instance_socket_path() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty()) {
    // No runtime folder: one of our own in /tmp, which must be this user's alone.
    folder = QDir::tempPath() + QStringLiteral("/ferryhold-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(folder);
    ::mkdir(path.constData(), 0700);
    struct stat info{};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
      return {};
  }
  return folder + QStringLiteral("/ferryhold-") + display_name() + QStringLiteral(".socket");
}

std::optional<int> hand_to_running_instance(const QStringList& files, bool server_given) {
  const QString path = instance_socket_path();
  if (path.isEmpty()) return std::nullopt;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(2000)) return std::nullopt;
  if (server_given) {
    std::fprintf(stderr, "ferryhold: Ferryhold is already running: --server applies to a new run (quit it first), or "
                         "choose the server in its Settings\n");
    return 1;
  }
  QJsonObject request;
  request[QStringLiteral("files")] = QJsonArray::fromStringList(files);
  socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  socket.waitForBytesWritten(2000);
  QByteArray line;
  while (!line.contains('\n') && socket.waitForReadyRead(kAnswerTimeoutMs)) line += socket.readAll();
  const auto answer = QJsonDocument::fromJson(line.trimmed()).object();
  if (answer.value(QStringLiteral("ok")).toBool()) return 0;
  const QString why = answer.value(QStringLiteral("error")).toString(QStringLiteral("the running Ferryhold did not answer"));
  std::fprintf(stderr, "ferryhold: %s\n", why.toLocal8Bit().constData());
  return 1;
}

Instance::Instance(Shell& shell, QObject* parent) : QObject(parent), shell_(shell), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &Instance::take_connection);
}

bool Instance::listen() {
  const QString path = instance_socket_path();
  if (path.isEmpty()) return false;
  // Nobody answered there (the caller asked first): what is left is a crashed run's.
  QLocalServer::removeServer(path);
  if (server_->listen(path)) {
    listening = server_;
    return true;
  }
  std::fprintf(stderr, "ferryhold: cannot listen for later starts at %s: %s\n", path.toLocal8Bit().constData(),
               server_->errorString().toLocal8Bit().constData());
  return false;
}

void Instance::take_connection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->property("taken").toBool()) return;
      if (socket->bytesAvailable() > kRequestLimit) return void(socket->abort());
      if (!socket->canReadLine()) return;
      socket->setProperty("taken", true);
      const auto request = QJsonDocument::fromJson(socket->readLine(kRequestLimit).trimmed()).object();
      const auto list = request.value(QStringLiteral("files"));
      if (!list.isArray()) return void(reply(socket, QStringLiteral("not a request Ferryhold understands")));
      QStringList files;
      for (const auto& item : list.toArray()) {
        const QString file = item.toString();
        // Checked again here: the socket is this user's, but the files are read by this process.
        if (!QDir::isAbsolutePath(file)) return void(reply(socket, QStringLiteral("not an absolute path: ") + file));
        if (auto why = why_not_shareable(file.toStdString())) return void(reply(socket, QString::fromStdString(*why)));
        files << file;
      }
      QPointer<QLocalSocket> alive(socket);
      share(files, [alive](const QString& error) {
        if (alive) reply(alive, error);
      });
    });
  }
}

void Instance::share(const QStringList& files, std::function<void(const QString&)> done) {
  auto* popup = shell_.window(shell_.manifest().window.label);
  if (!popup) return done(kNoWindow);
  popup->present();
  if (files.isEmpty()) return done({});
  try_drop(files, kDropAttempts, std::move(done));
}

// The files arrive as a file manager's drop on the drop zone would: the page's own
// drop handling reads them, folders included, and starts the share.
void Instance::try_drop(const QStringList& files, int attempts_left, std::function<void(const QString&)> done) {
  auto* popup = shell_.window(shell_.manifest().window.label);
  if (!popup) return done(kNoWindow);
  QPointer<QWebEngineView> view(popup->view());
  view->page()->runJavaScript(QString::fromLatin1(kFindDropZone), [this, view, files, attempts_left,
                                                                   done](const QVariant& found) {
    if (!view) return done(kNoWindow);
    if (found.toString() == QLatin1String("loading") || !found.isValid()) {
      if (attempts_left <= 1) return done(QStringLiteral("Ferryhold's window did not load"));
      QTimer::singleShot(200, this, [=, this] { try_drop(files, attempts_left - 1, done); });
      return;
    }
    const auto at = found.toList();
    if (at.size() != 2) return done(kBusy);
    const QPoint point(qRound(at[0].toDouble()), qRound(at[1].toDouble()));
    auto mime = std::make_shared<QMimeData>();
    QList<QUrl> urls;
    for (const auto& file : files) urls << QUrl::fromLocalFile(file);
    mime->setUrls(urls);
    drop_step(view, point, std::move(mime), 0, done);
  });
}

// The drag's entry, its move and the drop, each a step after the one before.
void Instance::drop_step(QPointer<QWebEngineView> view, QPoint point, std::shared_ptr<QMimeData> mime, int step,
                         std::function<void(const QString&)> done) {
  if (!view) return done(kNoWindow);
  if (step == 0) {
    QDragEnterEvent enter(point, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &enter);
  } else if (step == 1) {
    QDragMoveEvent move(point, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
  } else {
    QDropEvent drop(QPointF(point), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &drop);
    // Taken once the page has left its drop zone for the share.
    QTimer::singleShot(kDropSettleMs, this, [view, done] {
      if (!view) return done(kNoWindow);
      view->page()->runJavaScript(QString::fromLatin1(kDropZoneGone), [done](const QVariant& gone) {
        done(gone.toBool() ? QString() : QStringLiteral("Ferryhold could not take the files"));
      });
    });
    return;
  }
  QTimer::singleShot(kDropStepMs, this, [=, this] { drop_step(view, point, mime, step + 1, done); });
}

}  // namespace ferryhold
