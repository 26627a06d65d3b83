/*
 * Builder gathers plugins and hooks. build prepares the environment, initialises GTK, creates the
 * Application with its Impl, registers the app URI scheme with WebKit and initialises the plugins,
 * failing on the first error. run creates the main loop and queues window creation and the setup
 * hook through run_on_main, so both run once the loop is running. It then returns the code that
 * exit stored. run_on_main is also the way other threads reach the GTK main thread; restart
 * replaces the process image.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/application_impl.hpp"
#include "shell/automation.hpp"
#include "updater/install.hpp"

namespace vantorel::shell {

// ---------------------------------------------------------------- Builder

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    // Plugins are only stored here; build initialises them in the order added.
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    // A later call replaces the earlier hook.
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
    // Checked first because Impl is built from *context.permissions below.
    if (context.permissions == nullptr) {
        return fail(AppError::other("table des permissions absente"));
    }
    const bool automation = automation_requested();
    if (!automation) {
        // The web engine opens a remote-inspector socket whenever these are set.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        // Removed before GTK and WebKit start, so the engine never sees them.
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // WebKit's memory-pressure monitor reads /proc/meminfo and cgroup files many times a
    // second in this process, at rest too; a window of this size never needs its warnings.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // The program's name is also its windows' class, which the installed
    // launcher entry names (StartupWMClass) so that the desktop matches the
    // two; GTK would otherwise give the class a capital first letter.
    g_set_prgname("vantorel-drive");
    g_set_application_name(context.product.name.c_str());
    // gtk_init_check reports a missing display instead of aborting, which turns it into an error
    // here.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail(AppError::other("affichage indisponible (DISPLAY)"));
    }
    // Set after init so the class matches the lowercase program name set above.
    gdk_set_program_class(g_get_prgname());

    auto impl = std::make_unique<Application::Impl>(*context.permissions);
    impl->automation = automation;
    impl->setup = std::move(setup_);
    impl->window_event = std::move(window_event_);
    std::unique_ptr<Application> app(new Application(std::move(context), std::move(impl)));
    Application::Impl& state = *app->impl_;
    // Impl is owned by the app, so this back-pointer stays valid as long as Impl exists.
    state.app = app.get();
    if (invoke_) {
        // The raw app pointer is safe in the handler because the bridge lives in Impl, which the
        // app owns.
        state.bridge.set_command_handler(
            [handler = std::move(invoke_), owner = app.get()](const Invocation& call) {
                return handler(*owner, call);
            });
    }

    state.web_context.reset(webkit_web_context_new());
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(state.web_context.get());
    const std::string scheme(appconfig::kAppScheme);
    // serve_scheme receives &state as user data, so requests on the scheme reach this
    // application's Impl.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(state.web_context.get(), scheme.c_str(),
                                           &Application::Impl::serve_scheme, &state, nullptr);
    if (automation) {
        // The lookup runs each time it is needed and yields null while no "main" window exists.
        enable_automation(state.web_context.get(), app->context().product, [owner = app.get()] {
            Window* main = owner->window("main");
            return main != nullptr ? main->web_view() : nullptr;
        });
    }

    // The default icon is set only when a pixbuf could be made.
    if (GObjectPtr<GdkPixbuf> icon{pixbuf_of(app->context().default_window_icon)}) {
        gtk_window_set_default_icon(icon.get());
    }

    for (auto& plugin : plugins_) {
        // The first failing plugin ends build; plugins_ is consumed by the moves either way.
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
    // Idle sources queued by run_on_main run on the default context once this loop runs.
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    run_on_main([this] {
        for (const auto& settings : context_.config.windows) {
            if (!settings.create) {
                continue;
            }
            // On the first failure, exit(1) queues a quit and return skips the remaining windows
            // and setup.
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
    // exit_code holds what exit stored before quitting the loop.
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
    // Arguments are NUL-separated. For "a\0b\0", the words are "a" and "b"; the final NUL sets
    // start to size, so no empty word is added. Without a trailing NUL, find gives npos and substr
    // takes the rest.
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
        // Static storage keeps the pointer valid through execv; used only when cmdline is empty.
        static char name[] = "vantorel-drive";
        argv.push_back(name);
    }
    // execv needs a null-terminated argv.
    argv.push_back(nullptr);
    // The installed path, which an update has made the new program's: the
    // running image's own link would start the old, replaced file again.
    auto installed = updater::installed_program_path();
    const std::string program = installed ? installed->string() : "/proc/self/exe";
    // exec replaces the image, so stdio output still buffered would otherwise be lost.
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    // execv returns only on failure, and the current process then keeps running.
    log::error(kTarget, "redémarrage impossible : {}", g_strerror(errno));
}

Status Application::register_plugin(std::shared_ptr<Plugin> plugin) {
    // A duplicate name is rejected before its init can run.
    if (impl_->bridge.has_plugin(plugin->name())) {
        return fail(AppError::other(fmt::format("module « {} » déjà présent", plugin->name())));
    }
    if (auto status = plugin->init(*this); !status) {
        return fail(AppError::other(
            fmt::format("module « {} » : {}", plugin->name(), status.error().message())));
    }
    // Added only once init succeeded, so the bridge never holds a plugin whose init failed.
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
    // The task is heap-owned; the destroy callback deletes it after its single run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            // Removes the source, so each task runs exactly once.
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
}

DesktopOpener& Application::opener() {
    // A reference into Impl, valid while the application lives.
    return impl_->opener;
}

}  // namespace vantorel::shell
