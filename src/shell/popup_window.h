#pragma once

#include <QString>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace ferryhold {

struct WindowDefinition;

// The frameless popup that hosts the page, built from the manifest's window definition.
class PopupWindow : public QWidget {
  Q_OBJECT
 public:
  PopupWindow(const WindowDefinition& definition, QWebEngineProfile* profile, QWidget* parent = nullptr);

  const QString& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  bool maximizable() const { return maximizable_; }
  bool minimizable() const { return minimizable_; }
  bool closable() const { return closable_; }

  // Shows the window and gives it keyboard focus.
  void present();

 signals:
  void focusChanged(bool focused);

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString label_;
  QWebEngineView* view_;
  bool zoom_hotkeys_;
  bool maximizable_;
  bool minimizable_;
  bool closable_;
};

}  // namespace ferryhold
