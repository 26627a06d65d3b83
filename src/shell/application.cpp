#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/assets.hpp"
#include "shell/automation.hpp"
#include "shell/desktop_opener.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/permissions.hpp"
#include "updater/install.hpp"

namespace vantorel::shell {

namespace {

constexpr std::string_view kTarget = "vantorel_drive_lib::shell";
constexpr const char* kMessageHandler = "vantorel";

// The reply of one script message, released on the main thread where it was taken.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* taken, JSCContext* of)
        : reply(webkit_script_message_reply_ref(taken)), context(JSC_CONTEXT(g_object_ref(of))) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
};

GdkPixbuf* pixbuf_of(const appconfig::RgbaImage& image) {
    if (image.empty()) {
        return nullptr;
    }
    // The pixels are static data of the program: nothing to free.
    return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                    image.height, image.width * 4, nullptr, nullptr);
}

}  // namespace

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

void Application::Impl::ShellWindow::deliver(WindowEventKind kind, bool* prevented) {
    WindowEvent event{kind};
    if (owner_.window_event) {
        owner_.window_event(*owner_.app, *this, event);
    }
    if (prevented != nullptr) {
        *prevented = event.close_prevented;
    }
}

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

gboolean Application::Impl::ShellWindow::on_quit_accel(GtkAccelGroup*, GObject*, guint,
                                                       GdkModifierType, gpointer self) {
    // The keyboard's Quit: the shell's normal exit.
    static_cast<ShellWindow*>(self)->owner_.app->exit(0);
    return TRUE;
}

gboolean Application::Impl::ShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                                    WebKitScriptMessageReply* reply,
                                                    gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    // The message carries no frame or origin of its own: the view's page decides.
    const gchar* uri = webkit_web_view_get_uri(window->view_);
    const std::string page_uri = uri != nullptr ? uri : "";

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The reply is only touched on the main thread, and released there. It
    // travels as JSON text that the page parses: an object built here from JSON
    // reaches the page with its keys in an order that changes from call to call.
    Responder responder([pending](nlohmann::ordered_json answer) mutable {
        Application::run_on_main([pending = std::move(pending), text = answer.dump()] {
            GObjectPtr<JSCValue> result(jsc_value_new_string(pending->context.get(), text.c_str()));
            webkit_script_message_reply_return_value(pending->reply, result.get());
        });
    });

    GCharPtr json(jsc_value_to_json(value, 0));
    nlohmann::json message =
        json ? nlohmann::json::parse(json.get(), nullptr, false) : nlohmann::json();
    window->owner_.bridge.dispatch(window->label_, page_uri, message, responder);
    return TRUE;
}

gboolean Application::Impl::ShellWindow::on_decide_policy(WebKitWebView*,
                                                          WebKitPolicyDecision* decision,
                                                          WebKitPolicyDecisionType type,
                                                          gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* window = static_cast<ShellWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view never leaves the program's pages: links elsewhere go to the
    // desktop's browser, when the opener's scope allows them.
    webkit_policy_decision_ignore(decision);
    const auto* permissions = window->owner_.app->context().permissions;
    if (permissions != nullptr && url_in_scope(permissions->opener_scope, uri)) {
        if (auto opened = window->owner_.opener.open_url(uri); !opened) {
            log::warn(kTarget, "ouverture de {} : {}", uri, opened.error().message());
        }
    } else if (!uri.empty() && !is_own_page(uri)) {
        log::warn(kTarget, "navigation refusée : {}", uri);
    }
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

void Application::Impl::ShellWindow::build(const appconfig::MainWindowSettings& settings,
                                           const appconfig::AppContext& context) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, label_.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorations);
    if (settings.center) {
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    if (GObjectPtr<GdkPixbuf> icon{pixbuf_of(context.default_window_icon)}) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
    }

    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(on_quit_accel), this, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window_), accels);
    g_object_unref(accels);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content,
                     fmt::format("script-message-with-reply-received::{}", kMessageHandler).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", owner_.web_context.get(), "user-content-manager",
        content, "is-controlled-by-automation", owner_.automation, nullptr));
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
    if (url.find("://") == std::string::npos) {
        url = fmt::format("{}/{}", appconfig::kAppOrigin, url);
    }
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (settings.visible) {
        gtk_widget_show(window_);
        if (settings.focus) {
            gtk_window_present(GTK_WINDOW(window_));
        }
    }
}

Status Application::Impl::create_window(const appconfig::MainWindowSettings& settings) {
    auto window = std::make_unique<ShellWindow>(*this, settings.label);
    window->build(settings, app->context());
    windows.push_back(std::move(window));
    return {};
}

Application::Impl::ShellWindow* Application::Impl::find(std::string_view label) {
    for (auto& window : windows) {
        if (window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

void Application::Impl::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto& context = impl->app->context();
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto served =
        serve_asset(context.assets, context.config.security_policy, path != nullptr ? path : "");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable : %s",
                                    path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are static data of the program: the stream borrows them.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        served->bytes.data(), static_cast<gssize>(served->bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served->bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response knew: they carry the type as well.
    soup_message_headers_set_content_type(headers, served->mime_type.c_str(), nullptr);
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---------------------------------------------------------------- Builder

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

Result<std::unique_ptr<Application>> Builder::build(appconfig::AppContext context) {
    if (context.permissions == nullptr) {
        return fail(AppError::other("table des permissions absente"));
    }
    const bool automation = automation_requested();
    if (!automation) {
        // The web engine opens a remote-inspector socket whenever these are set.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // WebKit's memory-pressure monitor reads /proc/meminfo and cgroup files many times a
    // second in this process, at rest too; a window of this size never needs its warnings.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    g_set_prgname("vantorel-drive");
    g_set_application_name(context.product.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail(AppError::other("affichage indisponible (DISPLAY)"));
    }

    auto impl = std::make_unique<Application::Impl>(*context.permissions);
    impl->automation = automation;
    impl->setup = std::move(setup_);
    impl->window_event = std::move(window_event_);
    std::unique_ptr<Application> app(new Application(std::move(context), std::move(impl)));
    Application::Impl& state = *app->impl_;
    state.app = app.get();
    if (invoke_) {
        state.bridge.set_command_handler(
            [handler = std::move(invoke_), owner = app.get()](const Invocation& call) {
                return handler(*owner, call);
            });
    }

    state.web_context.reset(webkit_web_context_new());
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(state.web_context.get());
    const std::string scheme(appconfig::kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(state.web_context.get(), scheme.c_str(),
                                           &Application::Impl::serve_scheme, &state, nullptr);
    if (automation) {
        enable_automation(state.web_context.get(), app->context().product, [owner = app.get()] {
            Window* main = owner->window("main");
            return main != nullptr ? main->web_view() : nullptr;
        });
    }

    if (GObjectPtr<GdkPixbuf> icon{pixbuf_of(app->context().default_window_icon)}) {
        gtk_window_set_default_icon(icon.get());
    }

    for (auto& plugin : plugins_) {
        if (auto status = app->register_plugin(std::move(plugin)); !status) {
            return fail(status.error());
        }
    }
    return app;
}

// ---------------------------------------------------------------- Application

Application::Application(appconfig::AppContext context, std::unique_ptr<Impl> impl)
    : context_(std::move(context)), impl_(std::move(impl)) {}

Application::~Application() = default;

int Application::run() {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    run_on_main([this] {
        for (const auto& settings : context_.config.windows) {
            if (!settings.create) {
                continue;
            }
            if (auto created = impl_->create_window(settings); !created) {
                std::fprintf(stderr, "fenêtre « %s » non créée : %s\n", settings.label.c_str(),
                             created.error().message().c_str());
                exit(1);
                return;
            }
        }
        if (impl_->setup) {
            if (auto status = impl_->setup(*this); !status) {
                std::fprintf(stderr, "erreur au démarrage : %s\n",
                             status.error().message().c_str());
                exit(1);
            }
        }
    });
    g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

void Application::exit(int code) {
    run_on_main([this, code] {
        impl_->exit_code = code;
        if (impl_->loop != nullptr) {
            g_main_loop_quit(impl_->loop);
        }
    });
}

void Application::restart() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        const auto end = cmdline.find('\0', start);
        words.push_back(cmdline.substr(start, end - start));
        start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    if (argv.empty()) {
        static char name[] = "vantorel-drive";
        argv.push_back(name);
    }
    argv.push_back(nullptr);
    // The installed path, which an update has made the new program's: the
    // running image's own link would start the old, replaced file again.
    auto installed = updater::installed_program_path();
    const std::string program = installed ? installed->string() : "/proc/self/exe";
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    log::error(kTarget, "redémarrage impossible : {}", g_strerror(errno));
}

Status Application::register_plugin(std::shared_ptr<Plugin> plugin) {
    if (impl_->bridge.has_plugin(plugin->name())) {
        return fail(AppError::other(fmt::format("module « {} » déjà présent", plugin->name())));
    }
    if (auto status = plugin->init(*this); !status) {
        return fail(AppError::other(
            fmt::format("module « {} » : {}", plugin->name(), status.error().message())));
    }
    impl_->bridge.add_plugin(std::move(plugin));
    return {};
}

std::shared_ptr<Plugin> Application::find_plugin(std::string_view name) const {
    return impl_->bridge.find_plugin(name);
}

Window* Application::window(std::string_view label) {
    return impl_->find(label);
}

void Application::run_on_main(std::function<void()> task) {
    using Task = std::function<void()>;
    // Always later, from the loop, even when called on the main thread: the
    // start-up relies on it to run once the loop is running.
    auto owned = std::make_unique<Task>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
}

std::int64_t Application::listen(const std::string& window, const std::string& event) {
    std::lock_guard lock(impl_->listeners_mutex);
    const std::int64_t id = impl_->next_listener++;
    impl_->listeners[window][id] = event;
    return id;
}

void Application::unlisten(const std::string& window, std::int64_t id) {
    std::lock_guard lock(impl_->listeners_mutex);
    auto found = impl_->listeners.find(window);
    if (found != impl_->listeners.end()) {
        found->second.erase(id);
    }
}

void Application::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump();
    bool schedule = false;
    {
        std::lock_guard lock(impl_->events_mutex);
        impl_->queued_events.emplace_back(std::string(event), std::move(text));
        schedule = !std::exchange(impl_->events_flush_scheduled, true);
    }
    if (schedule) {
        run_on_main([impl = impl_.get()] { impl->deliver_events(); });
    }
}

void Application::Impl::deliver_events() {
    std::vector<std::pair<std::string, std::string>> events;
    {
        std::lock_guard lock(events_mutex);
        events.swap(queued_events);
        events_flush_scheduled = false;
    }
    std::map<std::string, std::string> batches;  // window label → JSON array of [name, payload]
    {
        std::lock_guard lock(listeners_mutex);
        for (const auto& [name, payload] : events) {
            for (const auto& [window, subscriptions] : listeners) {
                const bool wanted = std::ranges::any_of(
                    subscriptions,
                    [&](const auto& subscription) { return subscription.second == name; });
                if (!wanted) {
                    continue;
                }
                std::string& batch = batches[window];
                batch += batch.empty() ? "[" : ",";
                batch += nlohmann::json(name).dump();
                batch += ',';
                batch += payload;
            }
        }
    }
    for (auto& [label, batch] : batches) {
        Window* window = find(label);
        if (window == nullptr) {
            continue;
        }
        batch += ']';
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(batch.c_str()));
        // Pairs of name and payload, flat: one parse for the whole batch.
        webkit_web_view_call_async_javascript_function(
            window->web_view(),
            "const all = JSON.parse(events); if (window.__vantorelBridge) "
            "for (let i = 0; i < all.length; i += 2) window.__vantorelBridge.event(all[i], all[i + "
            "1]);",
            -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void Application::send_channel(std::string window, std::int64_t channel,
                               nlohmann::ordered_json message) {
    run_on_main([this, label = std::move(window), channel, text = message.dump()] {
        Window* target = this->window(label);
        if (target == nullptr) {
            return;
        }
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "id",
                              g_variant_new_double(static_cast<double>(channel)));
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            target->web_view(),
            "if (window.__vantorelBridge) window.__vantorelBridge.channel(id, "
            "JSON.parse(message));",
            -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

DesktopOpener& Application::opener() {
    return impl_->opener;
}

}  // namespace vantorel::shell
