#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/app_config.hpp"
#include "error/app_error.hpp"
#include "platform/services.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_opener.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vantorel::shell {

class Application;

// A top-level window of the shell with its web view, found by its label.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual bool is_visible() const = 0;
    virtual GtkWindow* gtk_window() const = 0;
    virtual WebKitWebView* web_view() const = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: keep the window (the shell then does not close it).
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

// The program's three hooks. The setup hook runs once on the main thread when
// the loop is ready and the configuration's windows exist; an error ends the
// program. The window-event hook sees every event of every window.
using SetupHook = std::function<Status(Application&)>;
using WindowEventHook = std::function<void(Application&, Window&, WindowEvent&)>;
// The command dispatcher: see CommandHandler.
using InvokeHandler = std::function<bool(Application&, const Invocation&)>;

class Builder {
  public:
    Builder& plugin(std::shared_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    // Connects to the display, prepares the web context and its scheme and
    // initialises the plugins registered so far, in their order.
    Result<std::unique_ptr<Application>> build(appconfig::AppContext context);

  private:
    std::vector<std::shared_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowEventHook window_event_;
    InvokeHandler invoke_;
};

// The running application: windows, plugins, the managed-state registry, the
// event broadcast and the exit. Every method may be called from the main
// thread; those marked "any thread" also from others.
class Application final : public platform::EventEmitter {
  public:
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the event loop until exit; returns the exit status.
    int run();
    // Ends the loop with this status (any thread).
    void exit(int code);
    // Replaces the process by a new start of the program installed at the
    // running program's path (the new one after an update).
    void restart();

    // Registers and initialises a plugin on the running application.
    Status register_plugin(std::shared_ptr<Plugin> plugin);

    // The registered plugin of that name, when it is a T.
    template <class T>
    std::shared_ptr<T> plugin(std::string_view name) const {
        return std::dynamic_pointer_cast<T>(find_plugin(name));
    }

    Window* window(std::string_view label);
    const appconfig::AppContext& context() const { return context_; }

    // Managed state, one value per type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto found = state_.find(std::type_index(typeid(T)));
        return found == state_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    // Sends the event to every window whose page listens to its name (any thread).
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    // Sends one message of a plugin's channel to the page of a window (any thread).
    void send_channel(std::string window, std::int64_t channel, nlohmann::ordered_json message);
    // Runs the function on the main thread, later (any thread).
    static void run_on_main(std::function<void()> task);

    // The page's event subscriptions of one window.
    std::int64_t listen(const std::string& window, const std::string& event);
    void unlisten(const std::string& window, std::int64_t id);

    // The desktop's default handlers for URLs and paths.
    DesktopOpener& opener();

    struct Impl;

  private:
    friend class Builder;
    Application(appconfig::AppContext context, std::unique_ptr<Impl> impl);
    std::shared_ptr<Plugin> find_plugin(std::string_view name) const;

    appconfig::AppContext context_;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace vantorel::shell
