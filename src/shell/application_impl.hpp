#pragma once

// The application's inner parts, shared by the files that build it: the window,
// the scheme handler, the replies and events to the page, and the application itself.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appconfig/app_config.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_opener.hpp"
#include "shell/gobject_ptr.hpp"

namespace vantorel::shell {

inline constexpr std::string_view kTarget = "vantorel_drive_lib::shell";

// The icon as the toolkit takes it, or null for an empty image.
GdkPixbuf* pixbuf_of(const appconfig::RgbaImage& image);

struct Application::Impl {
    Application* app = nullptr;
    Bridge bridge;
    SetupHook setup;
    WindowEventHook window_event;
    GObjectPtr<WebKitWebContext> web_context;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool automation = false;
    DesktopOpener opener;

    class ShellWindow;
    std::vector<std::unique_ptr<ShellWindow>> windows;

    std::mutex listeners_mutex;
    std::map<std::string, std::map<std::int64_t, std::string>> listeners;
    std::int64_t next_listener = 1;

    // Events waiting for the main loop, in the order they were emitted: each turn of the
    // loop hands all of them to a page in one script call instead of one call each.
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> queued_events;  // name, payload as JSON
    bool events_flush_scheduled = false;
    void deliver_events();

    explicit Impl(const appconfig::PermissionTable& permissions) : bridge(permissions) {}
    ~Impl() {
        if (loop != nullptr) {
            g_main_loop_unref(loop);
        }
    }

    void clear_listeners(const std::string& window) {
        std::lock_guard lock(listeners_mutex);
        listeners.erase(window);
    }

    Status create_window(const appconfig::MainWindowSettings& settings);
    ShellWindow* find(std::string_view label);
    static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
};

class Application::Impl::ShellWindow final : public Window {
  public:
    ShellWindow(Impl& owner, std::string label) : owner_(owner), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void show() override { gtk_widget_show(window_); }
    void hide() override { gtk_widget_hide(window_); }
    void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
    void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
    bool is_visible() const override { return gtk_widget_get_visible(window_) != FALSE; }
    GtkWindow* gtk_window() const override { return GTK_WINDOW(window_); }
    WebKitWebView* web_view() const override { return view_; }
    void when_page_loaded(std::function<void()> run) override {
        if (page_loaded_) {
            run();
        } else {
            page_waiters_.push_back(std::move(run));
        }
    }

    void build(const appconfig::MainWindowSettings& settings, const appconfig::AppContext& context);

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    void deliver(WindowEventKind kind, bool* prevented = nullptr);

    Impl& owner_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool page_loaded_ = false;
    std::vector<std::function<void()>> page_waiters_;
};

}  // namespace vantorel::shell
