#pragma once

namespace ferryhold {

class Dispatcher;
class Shell;
struct AppManifest;

// The host services, registered in this order by run().
void register_clipboard_service(Dispatcher& dispatcher);
void register_dialog_service(Dispatcher& dispatcher, Shell& shell);
void register_notification_service(Dispatcher& dispatcher, const AppManifest& manifest);
void register_opener_service(Dispatcher& dispatcher);
void register_updater_service(Dispatcher& dispatcher, const AppManifest& manifest);
void register_process_service(Dispatcher& dispatcher);

// The platform's built-in operations: application information, events and windows,
// plus the groups this host answers with "not supported".
void register_platform_services(Dispatcher& dispatcher, Shell& shell);

}  // namespace ferryhold
