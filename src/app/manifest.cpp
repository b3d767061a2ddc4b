/*
 * Gathers settings, embedded assets, permissions and the icon into the start-up manifest. The
 * policy is derived from the share-site and signaling addresses; one without a scheme or host
 * makes build_manifest() throw.
 */
#include "app/manifest.h"

#include "app/content_policy.h"
#include "app/settings.h"
#include "icons/app_icon.h"

namespace ferryhold {

AppManifest build_manifest() {
  AppManifest manifest;
  manifest.identity = {"Ferryhold", std::string(settings::kVersion), "app.ferryhold.desktop",
                       "Ferryhold Desktop - Native file sharing", "ferryhold-desktop"};

  // Fields not set here keep WindowDefinition's initial values, such as hidden and undecorated.
  auto& window = manifest.window;
  window.label = "main";
  window.page = "index.html";
  window.width = 360;
  window.height = 620;

  manifest.content_security_policy = content_security_policy(
      {settings::kShareSiteOrigin, settings::kSignalingUrl});
  manifest.assets = embedded_assets();
  manifest.permissions = page_permissions();
  manifest.icon_rgba = icons::kAppIconRgba;
  manifest.updater = {std::string(settings::kUpdateEndpoint), std::string(settings::kUpdatePublicKey)};
  return manifest;
}

}  // namespace ferryhold
