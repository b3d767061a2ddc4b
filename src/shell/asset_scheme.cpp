/*
 * Declares the custom scheme the page is loaded from and answers its requests out of the asset
 * store. A request passes the host and method tests first, and each path ends in either a reply or
 * a failure.
 */
#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/asset_store.h"

namespace ferryhold {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax gives these addresses a host part but no port or user, which requestStarted()
  // compares.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(const AssetStore& store, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), store_(store) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kAppHost)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);
  try {
    auto served = store_.serve(url.path().toStdString());
    // The engine reads the body after this function returns, so the buffer belongs to the job and
    // goes with it. setData() copies the bytes, so served may end here.
    auto* body = new QBuffer(job);
    body->setData(served.body.data(), static_cast<qsizetype>(served.body.size()));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served.content_type), body);
  } catch (const std::exception&) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
  }
}

}  // namespace ferryhold
