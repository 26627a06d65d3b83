#include <algorithm>

#include "app/app_state.hpp"
#include "app/watcher_state.hpp"
#include "commands/commands.hpp"
#include "commands/local_files.hpp"
#include "commands/session.hpp"
#include "config/settings.hpp"

namespace vantorel::commands {

Result<Json> session_json(app::AppState& state);

namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Runs `change` under the settings lock with the record at hand and flattens
// a broken lock and the change's own failure into one result.
template <class F>
Status change_settings(app::AppState& state, F&& change) {
    return state.with_settings_and_db(
        [&](config::Settings& settings, state::StateDb& db) -> Status {
            return change(settings, db);
        });
}

}  // namespace

Result<Json> set_sync_root(const Context& ctx, const std::string& path) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        const std::filesystem::path root(path);
        if (!settings.sync_root || !same_local_folder(*settings.sync_root, root)) {
            if (auto cleared = db.clear(); !cleared) {
                return cleared;
            }
        }
        settings.sync_root = root;
        return settings.save(file);
    });
    if (!changed) {
        return fail(changed.error());
    }
    auto session = session_json(state);
    app::restart_watcher(ctx.app);
    spawn_sync(ctx.app);
    return session;
}

Result<Json> set_sync_zone(const Context& ctx, const std::string& path) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        if (!settings.sync_zone || *settings.sync_zone != path) {
            if (auto cleared = db.clear(); !cleared) {
                return cleared;
            }
        }
        settings.sync_zone = path;
        return settings.save(file);
    });
    if (!changed) {
        return fail(changed.error());
    }
    auto session = session_json(state);
    spawn_sync(ctx.app);
    return session;
}

Result<Json> set_notifications(const Context& ctx, bool enabled) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto saved = state.settings_slot().with([&](config::Settings& settings) {
        settings.notifications = enabled;
        return settings.save(file);
    });
    if (!saved) {
        return fail(saved.error());
    }
    if (!*saved) {
        return fail(saved->error());
    }
    return session_json(state);
}

Result<Json> set_hosts(const Context& ctx, const std::string& webdav_url,
                       const std::string& app_url) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    std::optional<std::string> user;
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        auto new_webdav = without_trailing_slashes(webdav_url);
        const bool url_changed = new_webdav != settings.webdav_url;
        settings.webdav_url = std::move(new_webdav);
        settings.app_url = without_trailing_slashes(app_url);
        if (auto saved = settings.save(file); !saved) {
            return saved;
        }
        // Here after the save: the new URLs stay saved even when the record
        // cannot be emptied.
        if (url_changed) {
            if (auto cleared = db.clear(); !cleared) {
                return cleared;
            }
        }
        user = settings.username;
        return Status{};
    });
    if (!changed) {
        return fail(changed.error());
    }
    if (user) {
        auto token = ctx.keychain->load_token(*user);
        if (!token) {
            return fail(token.error());
        }
        if (*token) {
            auto settings = state.settings();
            if (!settings) {
                return fail(settings.error());
            }
            auto client = webdav::WebDavClient::create(settings->webdav_url, *user, **token,
                                                       ctx.app.client_options);
            if (!client) {
                return fail(client.error());
            }
            auto stored = state.client_slot().with(
                [&](std::optional<webdav::WebDavClient>& slot) { slot = std::move(*client); });
            if (!stored) {
                return fail(stored.error());
            }
        }
    }
    auto session = session_json(state);
    spawn_sync(ctx.app);
    return session;
}

Result<Json> set_zone_writable(const Context& ctx, const std::string& path,
                               std::optional<bool> writable) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto saved = state.settings_slot().with([&](config::Settings& settings) {
        std::erase(settings.forced_writable, path);
        std::erase(settings.forced_readonly, path);
        if (writable) {
            (*writable ? settings.forced_writable : settings.forced_readonly).push_back(path);
        }
        return settings.save(file);
    });
    if (!saved) {
        return fail(saved.error());
    }
    if (!*saved) {
        return fail(saved->error());
    }
    return Json(nullptr);
}

}  // namespace vantorel::commands
