/*
 * Defines the compile-time permission table that the shell consults. It is a list of plugin and
 * core operation names, each given the same single grant: local pages in the window "main". It has
 * no denied entries, and its opener scope allows mailto, tel, http and https patterns with nothing
 * denied. Everything is constexpr, so the table lives in static storage, and `permission_table`
 * hands out a reference that stays valid for the whole run.
 */
#include "appconfig/permissions.hpp"

#include <array>

namespace vantorel::appconfig {

namespace {

// `kMainGrant`'s span refers to this array, so the array needs static storage, which its namespace
// scope gives it.
constexpr std::string_view kMainWindow[] = {"main"};
// Every operation the program allows is allowed to the page the shell serves
// itself in the window "main", and to nothing else.
constexpr CommandGrant kMainGrant[] = {{Origin::Local, kMainWindow}};

// Each name here becomes one entry of `kAllowed`, in this order, and every entry shares the single
// main-window grant.
constexpr std::string_view kAllowedNames[] = {
    // application information
    "app.name",
    "app.version",
    "app.identifier",
    "app.bundle_type",
    "app.shell_version",
    "app.register_listener",
    "app.remove_listener",
    "app.supports_multiple_windows",
    // events
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // images
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // menus
    "menu.new",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    "menu.set_as_windows_menu_for_nsapp",
    "menu.set_as_help_menu_for_nsapp",
    // paths
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // resources
    "resources.close",
    // tray icons
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_menu",
    "tray.set_tooltip",
    "tray.set_title",
    "tray.set_visible",
    "tray.set_temp_dir_path",
    "tray.set_icon_as_template",
    "tray.set_show_menu_on_left_click",
    // web views
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.internal_toggle_devtools",
    // windows: read-only queries and the shell's own maximise toggle
    "window.get_all_windows",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.title",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.available_monitors",
    "window.cursor_position",
    "window.theme",
    "window.is_always_on_top",
    "window.activity_name",
    "window.scene_identifier",
    "window.internal_toggle_maximize",
    // start at login
    "autostart.enable",
    "autostart.disable",
    "autostart.is_enabled",
    // dialogs: the message box and the open picker
    "dialog.message",
    "dialog.open",
    // logging
    "log.log",
    // opener
    "opener.open_url",
    "opener.open_path",
    "opener.reveal_item_in_dir",
    // process
    "process.restart",
    // updater
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.download_and_install",
};

// An immediately invoked constexpr lambda builds the array at compile time. Its size comes from
// `std::size(kAllowedNames)`, so adding or removing a name resizes the table with no other change;
// each entry's grants span points at `kMainGrant`.
constexpr auto kAllowed = [] {
    std::array<AllowedOperation, std::size(kAllowedNames)> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = AllowedOperation{kAllowedNames[i], kMainGrant};
    }
    return table;
}();

constexpr std::string_view kOpenerAllow[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The denied list and the opener's deny list are both empty spans.
constexpr PermissionTable kTable{kAllowed, {}, UrlScope{kOpenerAllow, {}}};

}  // namespace

const PermissionTable& permission_table() {
    return kTable;
}

}  // namespace vantorel::appconfig
