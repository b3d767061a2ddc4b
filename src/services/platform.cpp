/*
 * Answers the page's questions about the app, its window and the screens, passes events through
 * the page channel and carries out window operations. Tables of commands are built per service and
 * handed to the dispatcher; those for windows go through window_command, which finds the target
 * before the body runs. Qt works in logical pixels while positions and sizes are answered in
 * physical ones, so values are multiplied by the scale on the way out and physical input is
 * divided by it on the way in.
 */
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <cmath>

#include "app/manifest.h"
#include "services/service_util.h"
#include "services/services.h"
#include "shell/page_channel.h"
#include "shell/popup_window.h"
#include "shell/shell.h"

namespace ferryhold {

namespace json = boost::json;

namespace {

using Operations = std::map<std::string, Command, std::less<>>;

// At scale 1.25 the logical point (100, 51) becomes (125, 64), from 63.75. lround rounds halves
// away from zero, which also holds for the negative coordinates of screens left of or above the
// main one.
json::object physical_point(QPoint logical, qreal scale) {
  return {{"x", std::lround(logical.x() * scale)}, {"y", std::lround(logical.y() * scale)}};
}

// Width and height are rounded apart from the position, so position plus size can miss the scaled
// far edge by a pixel: at 1.5, x 1 and width 1 give 2 + 2, while the edge at 2 scales to 3.
json::object physical_size(QSize logical, qreal scale) {
  return {{"width", std::lround(logical.width() * scale)}, {"height", std::lround(logical.height() * scale)}};
}

// A null screen becomes a JSON null, which is how a point outside the screens is reported.
json::value monitor_json(const QScreen* screen) {
  if (!screen) return nullptr;
  const qreal scale = screen->devicePixelRatio();
  return json::object{{"name", screen->name().toStdString()},
                      {"position", physical_point(screen->geometry().topLeft(), scale)},
                      {"size", physical_size(screen->geometry().size(), scale)},
                      {"scaleFactor", scale}};
}

// A window operation on the window named by "label" (the page's own by default).
Command window_command(Shell& shell, std::vector<ArgSpec> args,
                       std::function<CommandResult(PopupWindow&, const json::object&)> body) {
  // Added here for all window commands, so the callers list only their own arguments.
  args.push_back({"label", ArgType::String, false});
  return sync_command(std::move(args), [&shell, body = std::move(body)](const json::object& a) -> CommandResult {
    const auto label = qstring_arg(a, "label", QString::fromStdString(shell.manifest().window.label)).toStdString();
    // The window is looked up again on each call and a missing one ends the command with an error,
    // so bodies can take a reference and need no null check.
    auto* popup = shell.window(label);
    if (!popup) return CommandError{"window not found: " + label};
    return body(*popup, a);
  });
}

using WindowQuery = std::function<json::value(PopupWindow&)>;

Operations window_operations(Shell& shell) {
  Operations ops;
  // Registers an operation that takes no argument but the label and cannot fail once the window is
  // found. The helper's own references to ops and shell are used only while this function runs;
  // the body is moved into the stored command.
  const auto query = [&](const char* name, WindowQuery body) {
    ops[name] = window_command(shell, {}, [body = std::move(body)](PopupWindow& w, const json::object&) -> CommandResult {
      return body(w);
    });
  };
  const auto scale = [](PopupWindow& w) { return w.devicePixelRatioF(); };

  // The list holds at most the manifest's own window, whichever label the call named.
  query("list", [&shell](PopupWindow&) -> json::value {
    json::array labels;
    if (shell.window(shell.manifest().window.label)) labels.emplace_back(shell.manifest().window.label);
    return labels;
  });
  query("scale_factor", [scale](PopupWindow& w) -> json::value { return scale(w); });
  // The inner values leave out the window frame that the desktop draws; the outer ones, from
  // frameGeometry, include it.
  query("inner_position", [scale](PopupWindow& w) -> json::value { return physical_point(w.geometry().topLeft(), scale(w)); });
  query("outer_position", [scale](PopupWindow& w) -> json::value { return physical_point(w.frameGeometry().topLeft(), scale(w)); });
  query("inner_size", [scale](PopupWindow& w) -> json::value { return physical_size(w.size(), scale(w)); });
  query("outer_size", [scale](PopupWindow& w) -> json::value { return physical_size(w.frameGeometry().size(), scale(w)); });
  query("is_fullscreen", [](PopupWindow& w) -> json::value { return w.isFullScreen(); });
  query("is_minimized", [](PopupWindow& w) -> json::value { return w.isMinimized(); });
  query("is_maximized", [](PopupWindow& w) -> json::value { return w.isMaximized(); });
  query("is_focused", [](PopupWindow& w) -> json::value { return w.isActiveWindow(); });
  query("is_decorated", [](PopupWindow& w) -> json::value { return !w.windowFlags().testFlag(Qt::FramelessWindowHint); });
  // A window of fixed size is recognized by equal minimum and maximum sizes.
  query("is_resizable", [](PopupWindow& w) -> json::value { return w.minimumSize() != w.maximumSize(); });
  query("is_maximizable", [](PopupWindow& w) -> json::value { return w.maximizable(); });
  query("is_minimizable", [](PopupWindow& w) -> json::value { return w.minimizable(); });
  query("is_closable", [](PopupWindow& w) -> json::value { return w.closable(); });
  query("is_visible", [](PopupWindow& w) -> json::value { return w.isVisible(); });
  query("is_enabled", [](PopupWindow& w) -> json::value { return w.isEnabled(); });
  query("is_always_on_top", [](PopupWindow& w) -> json::value { return w.windowFlags().testFlag(Qt::WindowStaysOnTopHint); });
  query("title", [](PopupWindow& w) -> json::value { return json_string(w.windowTitle()); });
  // Judged by the window's background colour, whose lightness runs from 0 to 255: #202020 has 32
  // and reads as dark, #f0f0f0 has 240 and reads as light.
  query("theme", [](PopupWindow& w) -> json::value {
    return w.palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light";
  });
  query("current_monitor", [](PopupWindow& w) -> json::value { return monitor_json(w.screen()); });
  query("primary_monitor", [](PopupWindow&) -> json::value { return monitor_json(QGuiApplication::primaryScreen()); });
  query("available_monitors", [](PopupWindow&) -> json::value {
    json::array monitors;
    for (const auto* screen : QGuiApplication::screens()) monitors.push_back(monitor_json(screen));
    return monitors;
  });
  query("cursor_position", [scale](PopupWindow& w) -> json::value { return physical_point(QCursor::pos(), scale(w)); });
  ops["monitor_from_point"] = window_command(
      shell, {{"x", ArgType::Number}, {"y", ArgType::Number}}, [](PopupWindow& w, const json::object& a) -> CommandResult {
        // Divides by the same window scale that cursor_position multiplies by, so a position from
        // there can be passed back in. At scale 2, (301, 200) becomes the logical point (151,
        // 100).
        const qreal s = w.devicePixelRatioF();
        const QPoint point(std::lround(a.at("x").to_number<double>() / s), std::lround(a.at("y").to_number<double>() / s));
        return monitor_json(QGuiApplication::screenAt(point));
      });
  ops["toggle_maximize"] = window_command(shell, {}, [](PopupWindow& w, const json::object&) -> CommandResult {
    // A window that may not be maximized is left as it is, and the page gets null, not an error.
    if (!w.maximizable()) return json::value(nullptr);
    w.isMaximized() ? w.showNormal() : w.showMaximized();
    return json::value(nullptr);
  });

  ops["hide"] = window_command(shell, {}, [](PopupWindow& w, const json::object&) -> CommandResult {
    w.hide();
    return json::value(nullptr);
  });
  ops["show"] = window_command(shell, {}, [](PopupWindow& w, const json::object&) -> CommandResult {
    w.show();
    return json::value(nullptr);
  });
  ops["set_focus"] = window_command(shell, {}, [](PopupWindow& w, const json::object&) -> CommandResult {
    // Focus does not bring back a hidden window; "show" has to come first.
    if (w.isVisible()) w.present();
    return json::value(nullptr);
  });
  // Physical pixels unless "logical" is true.
  ops["set_position"] = window_command(
      shell, {{"x", ArgType::Number}, {"y", ArgType::Number}, {"logical", ArgType::Boolean, false}},
      [](PopupWindow& w, const json::object& a) -> CommandResult {
        // With scale 2, x 300 moves the window to logical 150, or to 300 when "logical" is true.
        // move() places the frame's corner, so the matching query is outer_position, not
        // inner_position.
        const qreal s = bool_arg(a, "logical") ? 1.0 : w.devicePixelRatioF();
        w.move(std::lround(a.at("x").to_number<double>() / s), std::lround(a.at("y").to_number<double>() / s));
        return json::value(nullptr);
      });
  return ops;
}

Operations app_operations(const AppManifest& manifest) {
  Operations ops;
  // The value is copied into the command at registration, so a later change to the manifest would
  // not show.
  const auto constant = [&](const char* name, json::value value) {
    ops[name] = sync_command({}, [value](const json::object&) -> CommandResult { return value; });
  };
  constant("name", json::value(manifest.identity.product_name));
  constant("version", json::value(manifest.identity.version));
  constant("identifier", json::value(manifest.identity.identifier));
  // This is the version of the Qt library in use at run time, not that of the operating system.
  constant("platform_version", json::value(qVersion()));
  constant("installer_kind", nullptr);  // not installed by a package this copy knows of
  return ops;
}

Operations event_operations(Shell& shell) {
  Operations ops;
  auto& channel = shell.channel();
  ops["listen"] = sync_command({{"event", ArgType::String}}, [&channel](const json::object& a) -> CommandResult {
    const std::string event(a.at("event").get_string());
    if (!valid_event_name(event))
      return CommandError{"invalid event name " + event + ": use letters, digits, -, /, : and _"};
    // The answered id is what the page passes to "unlisten", together with the event name.
    return json::value(channel.add_listener(event));
  });
  ops["unlisten"] = sync_command({{"event", ArgType::String}, {"id", ArgType::Integer}},
                                 [&channel](const json::object& a) -> CommandResult {
                                   channel.remove_listener(std::string(a.at("event").get_string()),
                                                           a.at("id").to_number<std::uint64_t>());
                                   return json::value(nullptr);
                                 });
  ops["emit"] = sync_command({{"event", ArgType::String}, {"payload", ArgType::Any, false}},
                             [&channel](const json::object& a) -> CommandResult {
                               // The channel takes the payload as JSON text. A payload left out is
                               // sent as "null", the same text that an explicit null gives.
                               const auto* payload = a.if_contains("payload");
                               channel.emit_event(a.at("event").get_string(), payload ? json::serialize(*payload) : "null");
                               return json::value(nullptr);
                             });
  ops["emit_to"] = sync_command(
      {{"target", ArgType::String}, {"event", ArgType::String}, {"payload", ArgType::Any, false}},
      [&shell, &channel](const json::object& a) -> CommandResult {
        // Every listener lives in the one window's page; other targets have none.
        if (a.at("target").get_string() == shell.manifest().window.label) {
          const auto* payload = a.if_contains("payload");
          channel.emit_event(a.at("event").get_string(), payload ? json::serialize(*payload) : "null");
        }
        // Null is answered for an unknown target too, so the page cannot tell from it whether the
        // event was emitted.
        return json::value(nullptr);
      });
  return ops;
}

}  // namespace

// The app's values are copied into their commands, but the event and window commands keep
// references to the shell and its channel, so the shell must outlive the use of these services.
void register_platform_services(Dispatcher& dispatcher, Shell& shell) {
  dispatcher.register_service("app", app_operations(shell.manifest()));
  dispatcher.register_service("event", event_operations(shell));
  dispatcher.register_service("window", window_operations(shell));
  // Permitted groups this page never uses: they pass the gate and answer "not supported".
  for (const char* service : {"image", "menu", "path", "resources", "tray", "webview"})
    dispatcher.register_service(service, {});
}

}  // namespace ferryhold
