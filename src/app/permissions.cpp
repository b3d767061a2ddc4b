/*
 * Holds a fixed allow list of operation names and answers whether a given "service.operation" is
 * on it. Each service has its own array of names, and one table ties the service name to a view of
 * that array. Lookups and the exported list both read that table, so they cannot disagree. Nothing
 * changes at run time, and a name found nowhere is refused by default.
 */
#include "app/permissions.h"

#include <array>

namespace ferryhold {

namespace {
using namespace std::string_view_literals;

// The sv suffix is needed here and below: the array takes its element type and length from the
// initialisers, and plain literals would make it an array of char pointers, which the string_view
// spans in the table cannot view.
constexpr std::array app_ops{"name"sv, "version"sv, "identifier"sv, "platform_version"sv,
                             "installer_kind"sv, "add_listener"sv, "remove_listener"sv};
constexpr std::array event_ops{"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};
constexpr std::array image_ops{"from_rgba"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};
constexpr std::array menu_ops{"new"sv,          "create_default"sv,  "append"sv,
                              "prepend"sv,      "insert"sv,          "remove"sv,
                              "remove_at"sv,    "items"sv,           "get"sv,
                              "text"sv,         "set_text"sv,        "is_enabled"sv,
                              "set_enabled"sv,  "is_checked"sv,      "set_checked"sv,
                              "set_accelerator"sv, "set_icon"sv,     "popup"sv,
                              "set_as_app_menu"sv, "set_as_window_menu"sv,
                              "set_as_windows_menu_for_nsapp"sv, "set_as_help_menu_for_nsapp"sv};
constexpr std::array path_ops{"resolve_directory"sv, "resolve"sv,  "normalize"sv, "join"sv,
                              "dirname"sv,           "extname"sv,  "basename"sv,  "is_absolute"sv};
// A group with a single entry still needs its array, since the table stores a view and not the
// names.
constexpr std::array resources_ops{"close"sv};
constexpr std::array tray_ops{"new"sv,          "get_by_id"sv,  "remove_by_id"sv,
                              "set_icon"sv,     "set_icon_as_template"sv, "set_menu"sv,
                              "set_show_menu_on_left_click"sv, "set_temp_dir_path"sv,
                              "set_title"sv,    "set_tooltip"sv, "set_visible"sv};
constexpr std::array webview_ops{"list"sv, "position"sv, "size"sv, "toggle_devtools"sv};
// Permission goes by exact name, so reading a property does not imply changing it: window.title is
// listed, while window.set_title is refused because it is absent.
constexpr std::array window_ops{
    // queries and the maximise toggle
    "list"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv, "inner_size"sv, "outer_size"sv,
    "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv, "is_focused"sv, "is_decorated"sv,
    "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv, "is_closable"sv, "is_visible"sv,
    "is_enabled"sv, "is_always_on_top"sv, "title"sv, "theme"sv, "current_monitor"sv,
    "primary_monitor"sv, "monitor_from_point"sv, "available_monitors"sv, "cursor_position"sv,
    "toggle_maximize"sv,
    // actions
    "hide"sv, "show"sv, "set_focus"sv, "set_position"sv};
constexpr std::array clipboard_ops{"read_text"sv, "write_text"sv};
constexpr std::array dialog_ops{"message"sv, "open"sv, "save"sv};
constexpr std::array notification_ops{
    "notify"sv, "show"sv,
    "request_permission"sv, "is_permission_granted"sv, "permission_state"sv, "check_permissions"sv,
    "batch"sv, "cancel"sv, "get_pending"sv, "get_active"sv, "remove_active"sv,
    "register_action_types"sv, "register_listener"sv,
    "create_channel"sv, "delete_channel"sv, "list_channels"sv};
constexpr std::array process_ops{"exit"sv, "restart"sv};
// Only URLs can be opened through this group; an operation for opening local paths would need its
// own entry.
constexpr std::array opener_ops{"open_url"sv};
constexpr std::array settings_ops{"get"sv, "set"sv, "reset"sv, "test"sv, "set_start_at_login"sv};
constexpr std::array incoming_ops{"default_folder"sv, "open"sv,    "begin"sv, "write"sv, "continue_from"sv,
                                  "finish"sv,         "discard"sv, "close"sv, "reveal"sv};
constexpr std::array updater_ops{"check"sv, "download"sv, "install"sv, "download_and_install"sv};

// An array above has no effect until it is named here. The entries hold views, so the arrays must
// have static storage, as they do at namespace scope. A new service needs both its array and a
// row.
const std::array groups{
    PermissionGroup{"app", app_ops},
    PermissionGroup{"event", event_ops},
    PermissionGroup{"image", image_ops},
    PermissionGroup{"menu", menu_ops},
    PermissionGroup{"path", path_ops},
    PermissionGroup{"resources", resources_ops},
    PermissionGroup{"tray", tray_ops},
    PermissionGroup{"webview", webview_ops},
    PermissionGroup{"window", window_ops},
    PermissionGroup{"clipboard", clipboard_ops},
    PermissionGroup{"dialog", dialog_ops},
    PermissionGroup{"notification", notification_ops},
    PermissionGroup{"process", process_ops},
    PermissionGroup{"opener", opener_ops},
    PermissionGroup{"updater", updater_ops},
    PermissionGroup{"settings", settings_ops},
    PermissionGroup{"incoming", incoming_ops},
};
}  // namespace

// The returned span and the names behind it refer to static data, so callers may keep them without
// copying.
std::span<const PermissionGroup> page_permissions() { return groups; }

// Splits at the first dot and compares both halves exactly, case included. "menu.popup" becomes
// "menu" and "popup" and is found; "menu.popup.x" looks for "popup.x" and is refused, as are
// "menu", "menu." and ".popup".
bool operation_permitted(std::string_view operation) {
  const auto dot = operation.find('.');
  if (dot == std::string_view::npos) return false;
  const auto service = operation.substr(0, dot);
  const auto name = operation.substr(dot + 1);
  for (const auto& group : groups) {
    // The search goes on after a matching group without a hit, so a service split over two rows
    // would still work.
    if (group.service != service) continue;
    for (const auto op : group.operations)
      if (op == name) return true;
  }
  return false;
}

}  // namespace ferryhold
