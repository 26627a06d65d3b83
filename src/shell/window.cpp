// The shell's windows: a toolkit window around one web view, its signals and its page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/application_impl.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace vantorel::shell {

namespace {

// Name of the script message handler. build uses the same constant for the signal detail and for
// the registration, so both always match.
constexpr const char* kMessageHandler = "vantorel";

}  // namespace

// Wraps the image without copying: 8-bit RGB channels with alpha and rows of width * 4 bytes, so a
// 32×32 icon has a stride of 128. An empty image gives null, which build treats as no icon.
GdkPixbuf* pixbuf_of(const appconfig::RgbaImage& image) {
    if (image.empty()) {
        return nullptr;
    }
    // The pixels are static data of the program: nothing to free.
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                    image.height, image.width * 4, nullptr, nullptr);
}

// Gives one event to the owner's window_event callback, if one is set, and copies back
// close_prevented so a handler can veto a close. With no callback nothing is prevented.
void Application::Impl::ShellWindow::deliver(WindowEventKind kind, bool* prevented) {
    WindowEvent event{kind};
    if (owner_.window_event) {
        owner_.window_event(*owner_.app, *this, event);
    }
    if (prevented != nullptr) {
        *prevented = event.close_prevented;
    }
}

// Returning TRUE stops the toolkit's delete and keeps the window. Otherwise Destroyed is delivered
// and the application exits with 0, then FALSE lets the default handler destroy the window.
gboolean Application::Impl::ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    bool prevented = false;
    window->deliver(WindowEventKind::CloseRequested, &prevented);
    if (prevented) {
        return TRUE;
    }
    // Nobody kept it: the window goes, and the program with its last window.
    window->deliver(WindowEventKind::Destroyed);
    window->owner_.app->exit(0);
    return FALSE;
}

gboolean Application::Impl::ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ShellWindow*>(self)->deliver(WindowEventKind::Focused);
    return FALSE;
}

gboolean Application::Impl::ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ShellWindow*>(self)->deliver(WindowEventKind::Unfocused);
    return FALSE;
}

// Returns TRUE so the accelerator counts as handled.
gboolean Application::Impl::ShellWindow::on_quit_accel(GtkAccelGroup*, GObject*, guint,
                                                       GdkModifierType, gpointer self) {
    // The keyboard's Quit: the shell's normal exit.
    static_cast<ShellWindow*>(self)->owner_.app->exit(0);
    return TRUE;
}

gboolean Application::Impl::ShellWindow::on_decide_policy(WebKitWebView*,
                                                          WebKitPolicyDecision* decision,
                                                          WebKitPolicyDecisionType type,
                                                          gpointer self) {
    // Response decisions go to WebKit's default handling by returning FALSE. Only navigation and
    // new-window decisions are judged here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* window = static_cast<ShellWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw != nullptr ? raw : "";
    // Only a navigation action onto the program's own pages is used. A new-window action is
    // ignored even when it targets an own page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view never leaves the program's pages: links elsewhere go to the
    // desktop's browser, when the opener's scope allows them.
    webkit_policy_decision_ignore(decision);
    // After the ignore, a URL inside the opener scope goes to the desktop opener, and a failure
    // there is only logged. Without permissions nothing is opened.
    const auto* permissions = window->owner_.app->context().permissions;
    if (permissions != nullptr && url_in_scope(permissions->opener_scope, uri)) {
        if (auto opened = window->owner_.opener.open_url(uri); !opened) {
            log::warn(kTarget, "ouverture de {} : {}", uri, opened.error().message());
        }
    } else if (!uri.empty() && !is_own_page(uri)) {
        log::warn(kTarget, "navigation refusée : {}", uri);
    }
    // TRUE in every remaining path, because the decision has already been used or ignored above.
    return TRUE;
}

void Application::Impl::ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event,
                                                     gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        // A new page starts with no subscription of the old one.
        window->owner_.clear_listeners(window->label_);
    } else if (event == WEBKIT_LOAD_FINISHED && !window->page_loaded_) {
        window->page_loaded_ = true;
        for (auto& run : std::exchange(window->page_waiters_, {})) {
            run();
        }
    }
}

// The handler is registered on the content manager before the view is created with it. All signals
// are connected before load_uri, so the first decide-policy and load-changed already reach this
// window.
void Application::Impl::ShellWindow::build(const appconfig::MainWindowSettings& settings,
                                           const appconfig::AppContext& context) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, label_.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    // Only the minimum size is hinted; the default size above is where the window starts.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorations);
    if (settings.center) {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    // GObjectPtr releases this reference at the end of the block; the window keeps a reference of
    // its own to the icon.
    if (GObjectPtr<GdkPixbuf> icon{pixbuf_of(context.default_window_icon)}) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
    }

    // Ctrl+Q runs on_quit_accel. The window holds the group, so the local reference is dropped
    // right after adding it.
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(on_quit_accel), this, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window_), accels);
    g_object_unref(accels);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detailed signal name catches only replies-capable messages posted to kMessageHandler,
    // not those of any other handler.
    g_signal_connect(content,
                     fmt::format("script-message-with-reply-received::{}", kMessageHandler).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    // Every view shares the owner's web context. The same automation flag also turns developer
    // extras on a few lines below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", owner_.web_context.get(), "user-content-manager",
        content, "is-controlled-by-automation", owner_.automation, nullptr));
    // The view now holds the content manager, so the local reference is released.
    g_object_unref(content);

    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(web_settings, owner_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
    // The page is a small form, not a scene: composited through GPU buffers it paints a second
    // later and holds about 120 MiB more across the processes for the same picture.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Only the variable's presence is checked: any value, even an empty one, sends page console
    // messages to standard output.
    if (std::getenv("VANTOREL_WEB_CONSOLE") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
    }

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    std::string url = settings.url;
    // A URL without "://" is taken as relative to the program's origin, so "index.html" becomes
    // kAppOrigin followed by "/index.html".
    if (url.find("://") == std::string::npos) {
        url = fmt::format("{}/{}", appconfig::kAppOrigin, url);
    }
    webkit_web_view_load_uri(view_, url.c_str());
    // The view is always shown. The window is shown only when visible, and focus is honoured only
    // for a visible window.
    gtk_widget_show(GTK_WIDGET(view_));
    if (settings.visible) {
        gtk_widget_show(window_);
        if (settings.focus) {
            gtk_window_present(GTK_WINDOW(window_));
        }
    }
}

// build runs before the window is stored, and the function always reports success.
Status Application::Impl::create_window(const appconfig::MainWindowSettings& settings) {
    // Each window lives in its own heap allocation, so the this pointer given to the signal
    // handlers stays valid while windows grows.
    auto window = std::make_unique<ShellWindow>(*this, settings.label);
    window->build(settings, app->context());
    windows.push_back(std::move(window));
    return {};
}

// Linear search by label. The first match wins, so a repeated label hides later windows, and null
// means no window has it.
Application::Impl::ShellWindow* Application::Impl::find(std::string_view label) {
    for (auto& window : windows) {
        if (window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

}  // namespace vantorel::shell
