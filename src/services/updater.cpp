#include "app/manifest.h"
#include "services/service_util.h"
#include "services/services.h"

namespace ferryhold {

void register_updater_service(Dispatcher& dispatcher, const AppManifest&) {
  // Registered so the page's calls pass the gate; the operations arrive with the updater.
  dispatcher.register_service("updater", {});
}

}  // namespace ferryhold
