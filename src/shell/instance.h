#pragma once
// One Ferryhold per user and display. A later start hands the files it was given
// to the running one over a local socket that only this user can reach, and the
// running one shares them as if they had been dropped on its window.

#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QMimeData;
class QWebEngineView;

namespace ferryhold {

class Shell;

// Where this user's instance on this display listens (in the user's runtime
// folder); empty when there is no private place for it.
QString instance_socket_path();

// With an instance running: hands it `files` (absolute paths; none: show its
// window) and returns this process's exit status, having printed any refusal
// (a server given for this run cannot apply to a running one). Nothing when no
// instance answers.
std::optional<int> hand_to_running_instance(const QStringList& files, bool server_given);

// A restart's new process must not find this one still listening.
void stop_listening_for_later_starts();

class Instance : public QObject {
  Q_OBJECT
 public:
  explicit Instance(Shell& shell, QObject* parent = nullptr);

  // Listens for later starts; false when it cannot (they then start instances of their own).
  bool listen();

  // Shows the window and, when there are files, shares them as a drop on the drop
  // zone would. `done` gets an empty text, or why the files were not taken.
  void share(const QStringList& files, std::function<void(const QString&)> done);

 private:
  void take_connection();
  void try_drop(const QStringList& files, int attempts_left, std::function<void(const QString&)> done);
  void drop_step(QPointer<QWebEngineView> view, QPoint point, std::shared_ptr<QMimeData> mime, int step,
                 std::function<void(const QString&)> done);

  Shell& shell_;
  QLocalServer* server_;
};

}  // namespace ferryhold
