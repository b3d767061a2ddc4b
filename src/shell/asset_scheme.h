#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace ferryhold {

class AssetStore;

// The app's own origin: ferryhold://app. Registered as secure so the page is a
// secure context (Web Crypto, WebRTC).
inline constexpr char kAppScheme[] = "ferryhold";
inline constexpr char kAppHost[] = "app";
inline constexpr char kAppOrigin[] = "ferryhold://app";

// Must run before the application object exists.
void register_app_scheme();

// Answers ferryhold://app/<path> from the compiled-in page.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const AssetStore& store, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetStore& store_;
};

}  // namespace ferryhold
