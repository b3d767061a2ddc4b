#pragma once

#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/asset_store.h"

class QImage;
class QWebChannel;
class QWebEngineProfile;

namespace ferryhold {

struct AppManifest;
class Dispatcher;
class PageChannel;
class PopupWindow;

// The manifest's 16 x 16 RGBA icon as an image of its own; null when the manifest has none.
QImage manifest_icon_image(const AppManifest& manifest);

// The platform layer: the page's profile and origin, its windows by label,
// and the channel that carries commands and events.
class Shell : public QObject {
  Q_OBJECT
 public:
  Shell(const AppManifest& manifest, Dispatcher& dispatcher, QObject* parent = nullptr);
  ~Shell() override;

  // Creates the manifest's window, hidden, and starts loading its page.
  PopupWindow* create_main_window();
  PopupWindow* window(std::string_view label) const;
  PageChannel& channel() const { return *channel_; }
  const AppManifest& manifest() const { return manifest_; }
  // The policy of the page documents served from now on.
  void set_content_policy(std::string policy) { assets_.set_policy(std::move(policy)); }

 private:
  const AppManifest& manifest_;
  AssetStore assets_;
  QWebEngineProfile* profile_;
  PageChannel* channel_;
  QWebChannel* web_channel_;
  std::map<std::string, PopupWindow*, std::less<>> windows_;
};

}  // namespace ferryhold
