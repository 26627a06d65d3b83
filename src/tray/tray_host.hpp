#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/icons.hpp"
#include "error/app_error.hpp"

// Status-bar icons, independent of the desktop's protocol: the Linux layer
// (status_notifier.hpp) is one implementation of TrayHost.
namespace vantorel::tray {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct IconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct MenuEntry {
    std::string id;  // empty for a separator
    std::string label;
    bool separator = false;

    static MenuEntry item(std::string id, std::string label) {
        return {std::move(id), std::move(label), false};
    }
    static MenuEntry separator_line() { return {{}, {}, true}; }
};

using IconHandler = std::function<void(const IconEvent&)>;
using MenuHandler = std::function<void(std::string_view entry_id)>;

struct IconSpec {
    std::string id;
    appconfig::RgbaImage image;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    std::vector<MenuEntry> menu;  // empty: no menu
    bool menu_on_left_click = true;
    // Registered with the host when the icon is created; the host keeps one
    // icon handler per icon id and one menu handler for the whole program.
    IconHandler on_icon;
    MenuHandler on_menu;
};

// One icon in the status bar; dropping it removes the icon.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
};

// Creates icons and routes their events: a click goes to the icon handler
// registered for the icon's id (so icons sharing an id share a handler), a
// menu choice to the program's menu handler. Events arrive on the thread that
// runs the host's main loop.
class TrayHost {
  public:
    virtual ~TrayHost() = default;
    virtual Result<std::unique_ptr<TrayIcon>> create(const IconSpec& spec) = 0;

    void set_icon_handler(const std::string& id, IconHandler handler) {
        icon_handlers_[id] = std::move(handler);
    }
    void set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

  protected:
    // Called by implementations from create().
    void register_handlers(const IconSpec& spec) {
        if (spec.on_icon) {
            set_icon_handler(spec.id, spec.on_icon);
        }
        if (spec.on_menu) {
            set_menu_handler(spec.on_menu);
        }
    }
    void dispatch_icon(const std::string& id, const IconEvent& event) const {
        // Copied: a handler may replace itself while it runs.
        if (auto it = icon_handlers_.find(id); it != icon_handlers_.end() && it->second) {
            IconHandler handler = it->second;
            handler(event);
        }
    }
    void dispatch_menu(std::string_view entry_id) const {
        if (menu_handler_) {
            MenuHandler handler = menu_handler_;
            handler(entry_id);
        }
    }

  private:
    std::map<std::string, IconHandler, std::less<>> icon_handlers_;
    MenuHandler menu_handler_;
};

}  // namespace vantorel::tray
