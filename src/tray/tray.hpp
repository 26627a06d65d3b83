#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "appconfig/app_config.hpp"
#include "appconfig/icons.hpp"
#include "error/app_error.hpp"
#include "tray/tray_host.hpp"

// The program's use of the status bar: the icon the configuration declares and
// the program's own, with its menu, and what their events do.
namespace vantorel::tray {

// What the tray's handlers do to the application; the shell fills these in.
struct TrayActions {
    std::function<void()> show_main_window;
    std::function<Status()> reveal_sync_root;
    std::function<void()> quit;  // ends the program with status 0
};

inline constexpr std::string_view kIconId = "main";
inline constexpr std::string_view kMenuOpen = "open";
inline constexpr std::string_view kMenuFolder = "folder";
inline constexpr std::string_view kMenuQuit = "quit";

// The configuration's icon: its id, title, tooltip and left-click setting from
// the application configuration, the 512 px image, no menu, no handler of its
// own (its clicks reach the one registered for its id).
IconSpec configured_icon_spec(const appconfig::TrayConfig& config,
                              appconfig::RgbaImage image = appconfig::tray_icon_image());

// The program's own icon: id "main", the window icon, tooltip "Vantorel Drive",
// the menu, no menu on left click, and the two handlers below.
IconSpec program_icon_spec(const TrayActions& actions,
                           appconfig::RgbaImage image = appconfig::default_window_icon());

void on_tray_menu_event(const TrayActions& actions, std::string_view entry_id);
void on_tray_icon_event(const TrayActions& actions, const IconEvent& event);

// Creates the configuration's icon (at application build, before setup).
Result<std::unique_ptr<TrayIcon>> build_configured_icon(
    TrayHost& host, const appconfig::TrayConfig& config,
    appconfig::RgbaImage image = appconfig::tray_icon_image());

// Creates the program's own icon (the setup hook); fails when the window icon
// is missing or the host refuses the icon.
Result<std::unique_ptr<TrayIcon>> build_tray(
    TrayHost& host, TrayActions actions,
    appconfig::RgbaImage image = appconfig::default_window_icon());

}  // namespace vantorel::tray
