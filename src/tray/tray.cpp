/*
 * Fills in the two icon specs, the configured one and the program's own with its menu, routes
 * their menu and click events to the TrayActions callbacks, and asks a TrayHost to create the
 * icons.
 */
#include "tray/tray.hpp"

#include "log/log.hpp"

namespace vantorel::tray {

// Leaves menu, on_menu and on_icon at their defaults.
IconSpec configured_icon_spec(const appconfig::TrayConfig& config, appconfig::RgbaImage image) {
    IconSpec spec;
    spec.id = config.id;
    spec.image = image;
    spec.title = config.title;
    spec.tooltip = config.tooltip;
    spec.menu_on_left_click = config.menu_on_left_click;
    return spec;
}

IconSpec program_icon_spec(const TrayActions& actions, appconfig::RgbaImage image) {
    IconSpec spec;
    spec.id = std::string(kIconId);
    spec.image = image;
    spec.tooltip = "Vantorel Drive";
    spec.menu = {
        MenuEntry::item(std::string(kMenuOpen), "Ouvrir Vantorel Drive"),
        MenuEntry::item(std::string(kMenuFolder), "Ouvrir le dossier local"),
        MenuEntry::separator_line(),
        MenuEntry::item(std::string(kMenuQuit), "Quitter"),
    };
    spec.menu_on_left_click = false;
    // The lambdas hold copies of the actions, so the spec still works after the caller's
    // TrayActions is gone.
    spec.on_menu = [actions](std::string_view id) { on_tray_menu_event(actions, id); };
    spec.on_icon = [actions](const IconEvent& event) { on_tray_icon_event(actions, event); };
    return spec;
}

// Each action may be empty and is then skipped; an unknown id does nothing, and a failure to
// reveal the folder is only logged.
void on_tray_menu_event(const TrayActions& actions, std::string_view entry_id) {
    if (entry_id == kMenuOpen) {
        if (actions.show_main_window) {
            actions.show_main_window();
        }
    } else if (entry_id == kMenuFolder) {
        if (!actions.reveal_sync_root) {
            return;
        }
        if (auto opened = actions.reveal_sync_root(); !opened) {
            log::warn(log::kTray, "dossier local non ouvert : {}", opened.error().message());
        }
    } else if (entry_id == kMenuQuit) {
        if (actions.quit) {
            actions.quit();
        }
    }
}

// Only a left-button release opens the window; the status notifier side reports every click as Up,
// so each left click counts.
void on_tray_icon_event(const TrayActions& actions, const IconEvent& event) {
    if (event.kind == IconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up && actions.show_main_window) {
        actions.show_main_window();
    }
}

Result<std::unique_ptr<TrayIcon>> build_configured_icon(TrayHost& host,
                                                        const appconfig::TrayConfig& config,
                                                        appconfig::RgbaImage image) {
    return host.create(configured_icon_spec(config, image));
}

Result<std::unique_ptr<TrayIcon>> build_tray(TrayHost& host, TrayActions actions,
                                             appconfig::RgbaImage image) {
    // Checked before the host is asked, so a missing window icon never publishes an icon.
    if (image.empty()) {
        return fail(AppError::other("icône de fenêtre par défaut absente"));
    }
    return host.create(program_icon_spec(actions, image));
}

}  // namespace vantorel::tray
