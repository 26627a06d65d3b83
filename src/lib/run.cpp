#include "lib/run.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/scheduler.hpp"
#include "app/watcher_state.hpp"
#include "appconfig/app_config.hpp"
#include "commands/bridge_handler.hpp"
#include "commands/commands.hpp"
#include "commands/session.hpp"
#include "config/app_dirs.hpp"
#include "config/settings.hpp"
#include "instance/instance.hpp"
#include "keychain/keychain.hpp"
#include "keychain/secret_service_watch.hpp"
#include "lib/startup_failure.hpp"
#include "log/log.hpp"
#include "notify/libnotify_notifier.hpp"
#include "runtime/runtime.hpp"
#include "shell/automation.hpp"
#include "shell/autostart_plugin.hpp"
#include "shell/plugins.hpp"
#include "shell/updater_plugin.hpp"
#include "state/state_db.hpp"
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
constexpr std::chrono::seconds kSchedulerWaitForPage{5};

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
            auto handle = app.state<app::AppHandle>();
            if (!handle) {
                return fail(AppError::other("état de l'application absent"));
            }
            auto revealed = commands::reveal_sync_root(commands::Context(
                *handle, keychain::system_keychain(app.context().config.identifier)));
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

// Shows the main window, as a click on the tray does.
void show_main_window(shell::Application& app) {
    if (shell::Window* window = app.window("main")) {
        window->show();
        window->unminimize();
        window->focus();
    }
}

void publish_session(const app::AppHandle& handle) {
    if (auto session = commands::Session::from_state(*handle.state)) {
        handle.emit("session:changed", session->to_json());
    }
}

// Runs the session restore on the runtime, never on the main thread: the
// keyring is another process, which may be slow or gone. The first run ends the
// state's restore gate (get_session waits for it). While the keyring cannot
// answer (locked, absent), each change of it asks for another run, until one
// gives an answer (a client, or no token for the user); asks that come while a
// run is under way make one more run after it.
class SessionRestorer : public std::enable_shared_from_this<SessionRestorer> {
  public:
    SessionRestorer(std::shared_ptr<app::AppHandle> handle,
                    std::shared_ptr<keychain::Keychain> keychain,
                    webdav::ClientOptions client_options)
        : handle_(std::move(handle)),
          keychain_(std::move(keychain)),
          client_options_(std::move(client_options)) {}

    // Any thread.
    void request() {
        {
            std::lock_guard lock(mutex_);
            if (answered_) {
                return;
            }
            if (running_) {
                again_ = true;
                return;
            }
            running_ = true;
        }
        handle_->spawn([self = shared_from_this()] { self->run(); });
    }

  private:
    void run() {
        for (;;) {
            const auto outcome = restore_session(*handle_->state, *keychain_, client_options_);
            const bool first = !ran_;
            ran_ = true;
            if (first) {
                handle_->state->end_restore();
            }
            publish_session(*handle_);
            if (outcome == RestoreOutcome::KeyringUnavailable) {
                if (first) {
                    shell::Application::run_on_main([self = shared_from_this()] { self->watch(); });
                }
            } else {
                {
                    std::lock_guard lock(mutex_);
                    answered_ = true;
                    running_ = false;
                }
                shell::Application::run_on_main([self = shared_from_this(), first, outcome] {
                    self->answered(first, outcome);
                });
                return;
            }
            std::lock_guard lock(mutex_);
            if (!again_) {
                running_ = false;
                return;
            }
            again_ = false;
        }
    }

    // Main thread: the watch calls back on the thread that starts it.
    void watch() {
        std::lock_guard lock(mutex_);
        if (answered_ || watch_) {
            return;
        }
        auto started = keychain::SecretServiceWatch::start([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->request();
            }
        });
        if (!started) {
            log::warn(log::kCommands, "trousseau non surveillé : {}", started.error().message());
            return;
        }
        watch_ = std::move(*started);
    }

    // Main thread.
    void answered(bool first, RestoreOutcome outcome) {
        std::unique_ptr<keychain::SecretServiceWatch> done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(watch_);
        }
        // At start the setup hook starts the watcher, and the scheduler makes the
        // first pass once the page is up.
        if (first || outcome != RestoreOutcome::Restored) {
            return;
        }
        log::info(log::kCommands, "session restaurée depuis le trousseau");
        app::restart_watcher(*handle_);
        commands::spawn_sync(*handle_);
    }

    std::shared_ptr<app::AppHandle> handle_;
    std::shared_ptr<keychain::Keychain> keychain_;
    webdav::ClientOptions client_options_;
    // Only the running restore touches it: runs never overlap.
    bool ran_ = false;
    std::mutex mutex_;
    bool running_ = false;
    bool again_ = false;
    bool answered_ = false;
    std::unique_ptr<keychain::SecretServiceWatch> watch_;
};

// The window the configuration shows at start is of no use when the start
// failed: the dialog says why instead.
Status setup_or_report(shell::Application& app, const StartOptions& options) {
    auto status = setup(app, options);
    if (!status) {
        if (shell::Window* window = app.window("main")) {
            window->hide();
        }
        show_startup_failure(status.error().message());
    }
    return status;
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    // No shutdown step of the program's own: the workers still running (watcher,
    // scheduler, transfers) are not waited for, nothing is torn down.
    std::_Exit(status);
}

// The one running copy: a later launch shows the first copy's window and ends
// with status 0 before anything of its own starts. A WebDriver session starts
// the program itself and must get a fresh copy each time.
std::unique_ptr<instance::RunningCopy> claim_running_copy(const appconfig::AppContext& context) {
    if (shell::automation_requested()) {
        return nullptr;
    }
    const std::string& identifier = context.config.identifier;
    auto dirs = config::resolve_app_dirs(identifier);
    if (!dirs) {
        return nullptr;
    }
    auto claimed = instance::claim(identifier, dirs->data / "vantorel-drive.lock");
    if (!claimed) {
        // The data folder is unusable: the start fails there, with its dialog.
        return nullptr;
    }
    switch (claimed->outcome) {
        case instance::Outcome::HandedOver:
            end_process(EXIT_SUCCESS);
        case instance::Outcome::AlreadyRunning:
            std::fprintf(stderr, "Vantorel Drive est déjà lancé.\n");
            end_process(EXIT_SUCCESS);
        case instance::Outcome::First:
            break;
    }
    return std::move(claimed->copy);
}

// What the login screen says while the keyring cannot give the token: what to
// do when the user can do something, then the keyring's own words.
std::string keychain_alert(const AppError& error) {
    if (keychain::is_locked_failure(error)) {
        return fmt::format(
            "Trousseau système verrouillé : déverrouillez-le pour reprendre la synchronisation. "
            "({})",
            error.text());
    }
    return error.message();
}

// A record that cannot be opened stops the start until the user moves it (or
// the file that stands where its folder should be) out of the way; the next
// start then makes a new one, as on a first start.
AppError with_record_advice(const AppError& error, const std::filesystem::path& data) {
    std::error_code ec;
    const bool data_is_a_file =
        std::filesystem::exists(data, ec) && !std::filesystem::is_directory(data, ec);
    const auto in_the_way = data_is_a_file ? data : data / "state.db";
    return AppError::state(fmt::format(
        "{}. Pour repartir d'un registre de synchronisation neuf, déplacez ou renommez « {} », "
        "puis relancez Vantorel Drive.",
        error.text(), in_the_way.string()));
}

void set_keychain_failure(app::AppState& state, std::optional<std::string> text) {
    if (auto slot = state.keychain_failure_slot().lock()) {
        **slot = std::move(text);
    }
}

}  // namespace

RestoreOutcome restore_session(app::AppState& state, keychain::Keychain& keychain,
                               const webdav::ClientOptions& client_options) {
    auto settings = state.settings();
    if (!settings || !settings->username) {
        set_keychain_failure(state, std::nullopt);
        return RestoreOutcome::SignedOut;
    }
    const std::string& user = *settings->username;
    auto token = keychain.load_token({settings->webdav_url, user});
    if (!token) {
        log::error(log::kCommands, "trousseau inaccessible : {}", token.error().message());
        set_keychain_failure(state, keychain_alert(token.error()));
        return RestoreOutcome::KeyringUnavailable;
    }
    set_keychain_failure(state, std::nullopt);
    if (!*token) {
        log::info(log::kCommands, "aucun jeton dans le trousseau pour {}", user);
        return RestoreOutcome::SignedOut;
    }
    auto client = webdav::WebDavClient::create(settings->webdav_url, user, std::move(**token),
                                               client_options);
    if (!client) {
        log::error(log::kCommands, "client WebDAV non initialisable : {}",
                   client.error().message());
        return RestoreOutcome::SignedOut;
    }
    if (auto slot = state.client_slot().lock()) {
        // A connect command may have got there first: its client stays.
        if (!(**slot).has_value()) {
            **slot = std::move(*client);
        }
    }
    return RestoreOutcome::Restored;
}

std::vector<std::filesystem::path> page_opener_scope(shell::Application& app) {
    auto handle = app.state<app::AppHandle>();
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
        return fail(with_record_advice(db.error(), dirs->data));
    }

    // 6 to 8: the application state, the session, its registration.
    auto state = std::make_shared<app::AppState>(std::move(*db), settings);
    webdav::ClientOptions client_options;
    client_options.user_agent = appconfig::user_agent(context);
    auto keyring = keychain::system_keychain(context.config.identifier);
    state->begin_restore();
    auto runtime = std::make_shared<runtime::Runtime>();
    // The application outlives everything that holds the handle: no ownership here.
    std::shared_ptr<shell::Application> shell_app(&app, [](shell::Application*) {});
    auto handle = std::make_shared<app::AppHandle>(app::AppHandle{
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
    auto restorer = std::make_shared<SessionRestorer>(handle, keyring, client_options);
    app.manage(restorer);
    restorer->request();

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

    // 10 and 11: the watcher (its failure only logged) and the scheduler. The scheduler's
    // first pass would compete with the page's start for the processor: it waits for the
    // main window's page, and for no more than a few seconds when that page never loads.
    app::restart_watcher(*handle);
    auto start = std::make_shared<std::once_flag>();
    auto start_scheduler = [start, handle] {
        std::call_once(*start, [&handle] { app::start_scheduler(*handle); });
    };
    if (shell::Window* window = app.window("main")) {
        window->when_page_loaded(start_scheduler);
        runtime->after(kSchedulerWaitForPage, [start_scheduler](bool elapsed) {
            if (elapsed) {
                start_scheduler();
            }
        });
    } else {
        start_scheduler();
    }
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
        show_startup_failure("configuration de l'application non construite");
        end_process(EXIT_FAILURE);
    }
    if (options.amend_context) {
        options.amend_context(*context);
    }
    auto running_copy = claim_running_copy(*context);
    shell::Builder builder;
    builder.plugin(std::make_shared<shell::LogPlugin>(logging_config(*context)))
        .plugin(std::make_shared<shell::OpenerPlugin>(&page_opener_scope))
        .plugin(std::make_shared<shell::DialogPlugin>())
        .plugin(
            std::make_shared<shell::NotificationPlugin>(std::make_shared<notify::LibnotifyNotifier>(
                context->product.name, 16, context->config.identifier)))
        .plugin(std::make_shared<shell::AppInfoPlugin>())
        .plugin(std::make_shared<shell::EventPlugin>())
        .setup([options](shell::Application& app) { return setup_or_report(app, options); })
        .on_window_event(&on_window_event)
        .invoke_handler(
            commands::make_invoke_handler(keychain::system_keychain(context->config.identifier)));

    auto app = builder.build(std::move(*context));
    if (!app) {
        report_startup_failure(app.error().message());
        end_process(EXIT_FAILURE);
    }
    if (auto tray = build_tray_host(**app); !tray) {
        report_startup_failure(tray.error().message());
        end_process(EXIT_FAILURE);
    }
    if (running_copy) {
        running_copy->on_handover([&app] { show_main_window(**app); });
    }
    end_process((*app)->run());
}

}  // namespace vantorel::lib
