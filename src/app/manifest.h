#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/embedded_asset.h"
#include "app/permissions.h"

namespace ferryhold {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

// The application's one window. Settings the manifest leaves out stay at the
// window system's defaults.
struct WindowDefinition {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  bool visible = false;
  bool focus = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool resizable = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
  bool intercept_file_drops = false;  // drops reach the page as drag-and-drop events
  bool zoom_hotkeys = false;
  bool private_profile = false;
};

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // Base64 of the minisign public-key file
};

// Built once at start-up; nothing in it changes while the program runs.
struct AppManifest {
  Identity identity;
  WindowDefinition window;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
  std::span<const PermissionGroup> permissions;
  UpdaterSettings updater;
  std::span<const std::uint8_t> icon_rgba;  // 16 x 16, RGBA; empty when the build has none
};

AppManifest build_manifest();

}  // namespace ferryhold
