#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "appconfig/app_config.hpp"
#include "commands/app_handle.hpp"
#include "commands/app_state.hpp"
#include "commands/bridge_handler.hpp"
#include "commands/commands.hpp"
#include "config/app_dirs.hpp"
#include "config/settings.hpp"
#include "keychain/keychain.hpp"
#include "log/log.hpp"
#include "notify/libnotify_notifier.hpp"
#include "runtime/runtime.hpp"
#include "shell/autostart_plugin.hpp"
#include "shell/plugins.hpp"
#include "shell/updater_plugin.hpp"
#include "state/state_db.hpp"
#include "sync/scheduler.hpp"
#include "sync/watcher.hpp"
// A build without the tray module still starts, and stops at the tray step.
#if __has_include("tray/status_notifier.hpp")
#define VANTOREL_WITH_TRAY 1
#include "tray/status_notifier.hpp"
#include "tray/tray.hpp"
#endif
#include "webdav/client.hpp"

namespace vantorel::lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<Result<appconfig::AppContext>> result;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    job->result = appconfig::generate_context(appconfig::embedded_assets());
    return nullptr;
}

// The context is built on a thread of its own with a large stack, the main
// thread waiting for it.
std::optional<appconfig::AppContext> build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int error = pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attr, &build_context, &job);
    }
    pthread_attr_destroy(&attr);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        return std::nullopt;
    }
    if (int joined = pthread_join(thread, nullptr); joined != 0 || !job.result) {
        std::fprintf(stderr, "the generated context failed during creation\n");
        return std::nullopt;
    }
    if (!*job.result) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n",
                     job.result->error().message().c_str());
        return std::nullopt;
    }
    return std::move(**job.result);
}

log::Config logging_config(const appconfig::AppContext& context) {
    log::Config config;
    config.to_stdout = true;
    config.max_file_bytes = 40000;
    if (auto dirs = config::resolve_app_dirs(context.config.identifier)) {
        config.file = dirs->log / "vantorel-drive.log";
    }
    return config;
}

#ifdef VANTOREL_WITH_TRAY
// The status-bar icons live as long as the application.
struct TrayIcons {
    std::unique_ptr<tray::TrayHost> host;
    std::unique_ptr<tray::TrayIcon> configured;
    std::unique_ptr<tray::TrayIcon> program;
};

tray::TrayActions tray_actions(shell::Application& app) {
    return tray::TrayActions{
        .show_main_window =
            [&app] {
                if (shell::Window* window = app.window("main")) {
                    window->show();
                    window->unminimize();
                    window->focus();
                }
            },
        .reveal_sync_root = [&app]() -> Status {
            auto handle = app.state<commands::AppHandle>();
            if (!handle) {
                return fail(AppError::other("état de l'application absent"));
            }
            auto revealed = commands::reveal_sync_root(commands::Context{
                *handle, keychain::system_keychain(app.context().config.identifier), {}});
            if (!revealed) {
                return fail(revealed.error());
            }
            return {};
        },
        .quit = [&app] { app.exit(0); },
    };
}

// The status-bar host and the icon the configuration declares, set up with
// the application; its clicks reach the handler the program's own icon
// registers for the same id.
Status build_tray_host(shell::Application& app) {
    auto host = tray::make_status_notifier_host();
    if (!host) {
        return fail(host.error());
    }
    auto configured =
        tray::build_configured_icon(**host, app.context().config.tray, app.context().tray_icon);
    if (!configured) {
        return fail(configured.error());
    }
    app.manage(
        std::make_shared<TrayIcons>(TrayIcons{std::move(*host), std::move(*configured), nullptr}));
    return {};
}
#else
Status build_tray_host(shell::Application&) {
    return {};
}
#endif

// The notifier the "notification" plugin carries, none when it has none.
std::shared_ptr<platform::Notifier> notifier_of(shell::Application& app) {
    auto plugin = app.plugin<shell::NotificationPlugin>("notification");
    return plugin ? plugin->notifier() : nullptr;
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    // No shutdown step of the program's own: the workers still running (watcher,
    // scheduler, transfers) are not waited for, nothing is torn down.
    std::_Exit(status);
}

}  // namespace

void restore_session(commands::AppState& state, keychain::Keychain& keychain,
                     const webdav::ClientOptions& client_options) {
    auto settings = state.settings();
    if (!settings || !settings->username) {
        return;
    }
    const std::string& user = *settings->username;
    auto token = keychain.load_token(user);
    if (!token) {
        log::error(log::kCommands, "trousseau inaccessible : {}", token.error().message());
        return;
    }
    if (!*token) {
        log::info(log::kCommands, "aucun jeton dans le trousseau pour {}", user);
        return;
    }
    auto client = webdav::WebDavClient::create(settings->webdav_url, user, std::move(**token),
                                               client_options);
    if (!client) {
        log::error(log::kCommands, "client WebDAV non initialisable : {}",
                   client.error().message());
        return;
    }
    if (auto slot = state.client_slot().lock()) {
        **slot = std::move(*client);
    }
}

std::vector<std::filesystem::path> page_opener_scope(shell::Application& app) {
    auto handle = app.state<commands::AppHandle>();
    if (!handle) {
        return {};
    }
    std::vector<std::filesystem::path> folders;
    if (auto settings = handle->state->settings(); settings && settings->sync_root) {
        folders.push_back(*settings->sync_root);
    }
    folders.push_back(commands::preview_folder(handle->dirs));
    if (!handle->dirs.downloads.empty()) {
        folders.push_back(handle->dirs.downloads);
    }
    return folders;
}

Status setup(shell::Application& app, const StartOptions& options) {
    const appconfig::AppContext& context = app.context();
    // 1 to 3: the plugins that need the running application.
    if (auto status =
            app.register_plugin(std::make_shared<shell::UpdaterPlugin>(options.updater_ca_file));
        !status) {
        return status;
    }
    if (auto status = app.register_plugin(std::make_shared<shell::ProcessPlugin>()); !status) {
        return status;
    }
    if (auto status = app.register_plugin(std::make_shared<shell::AutostartPlugin>()); !status) {
        return status;
    }

    // 4: settings, never fatal.
    auto dirs = config::resolve_app_dirs(context.config.identifier);
    const config::Settings settings =
        config::load_settings(dirs ? Result<std::filesystem::path>(config::settings_path(*dirs))
                                   : Result<std::filesystem::path>(fail(dirs.error())));

    // 5: the state database in the data folder.
    if (!dirs) {
        return fail(dirs.error());
    }
    auto db = state::StateDb::open(dirs->data / "state.db");
    if (!db) {
        return fail(db.error());
    }

    // 6 to 8: the application state, the session, its registration.
    auto state = std::make_shared<commands::AppState>(std::move(*db), settings);
    webdav::ClientOptions client_options;
    client_options.user_agent = appconfig::user_agent(context);
    restore_session(*state, *keychain::system_keychain(context.config.identifier), client_options);
    auto runtime = std::make_shared<runtime::Runtime>();
    // The application outlives everything that holds the handle: no ownership here.
    std::shared_ptr<shell::Application> shell_app(&app, [](shell::Application*) {});
    auto handle = std::make_shared<commands::AppHandle>(commands::AppHandle{
        .state = state,
        .emitter = shell_app,
        .notifier = notifier_of(app),
        .opener = std::shared_ptr<platform::Opener>(shell_app, &app.opener()),
        .dirs = *dirs,
        .runtime = runtime.get(),
        .clock = {},
        .client_options = client_options,
    });
    app.manage(state);
    app.manage(runtime);
    app.manage(handle);

#ifdef VANTOREL_WITH_TRAY
    // 9: the program's own tray icon.
    auto icons = app.state<TrayIcons>();
    if (!icons) {
        return fail(AppError::other("zone de notification absente"));
    }
    auto own = tray::build_tray(*icons->host, tray_actions(app));
    if (!own) {
        return fail(own.error());
    }
    icons->program = std::move(*own);

#else
    return fail(AppError::other("zone de notification : non disponible dans cette construction"));
#endif

    // 10 and 11: the watcher (its failure only logged) and the scheduler.
    sync::restart_watcher(*handle);
    sync::start_scheduler(*handle);
    return {};
}

void on_window_event(shell::Application&, shell::Window& window, shell::WindowEvent& event) {
    hide_on_close(window, event);
}

void hide_on_close(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::CloseRequested) {
        event.prevent_close();
        window.hide();
    }
}

void run(StartOptions options) {
    auto context = build_context_on_thread();
    if (!context) {
        end_process(EXIT_FAILURE);
    }
    if (options.amend_context) {
        options.amend_context(*context);
    }
    shell::Builder builder;
    builder.plugin(std::make_shared<shell::LogPlugin>(logging_config(*context)))
        .plugin(std::make_shared<shell::OpenerPlugin>(&page_opener_scope))
        .plugin(std::make_shared<shell::DialogPlugin>())
        .plugin(std::make_shared<shell::NotificationPlugin>(
            std::make_shared<notify::LibnotifyNotifier>()))
        .plugin(std::make_shared<shell::AppInfoPlugin>())
        .plugin(std::make_shared<shell::EventPlugin>())
        .setup([options](shell::Application& app) { return setup(app, options); })
        .on_window_event(&on_window_event)
        .invoke_handler(
            commands::make_invoke_handler(keychain::system_keychain(context->config.identifier)));

    auto app = builder.build(std::move(*context));
    if (!app) {
        std::fprintf(stderr, "erreur au lancement de Vantorel Drive : %s\n",
                     app.error().message().c_str());
        end_process(EXIT_FAILURE);
    }
    if (auto tray = build_tray_host(**app); !tray) {
        std::fprintf(stderr, "erreur au lancement de Vantorel Drive : %s\n",
                     tray.error().message().c_str());
        end_process(EXIT_FAILURE);
    }
    end_process((*app)->run());
}

}  // namespace vantorel::lib
