/*
 * Carries out the settings commands. Each one changes the settings record under the state's
 * settings lock, saves settings.json as a whole, and then answers with session_json, or with null
 * for zone writability. A new sync root, zone or WebDAV address calls db.clear() inside the same
 * locked step, because the old record described another folder or drive. A new root also restarts
 * the watcher, and all three of those commands then spawn a sync. Notifications and writability
 * lock only the settings slot, without the database.
 */
#include <algorithm>

#include "app/app_state.hpp"
#include "app/watcher_state.hpp"
#include "commands/commands.hpp"
#include "commands/drive_path.hpp"
#include "commands/local_files.hpp"
#include "commands/session.hpp"
#include "config/settings.hpp"

namespace vantorel::commands {

// Declared here so that each setter can answer with the session once its change is saved.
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
    // The lambda only adapts the signature. `change` is captured by reference and runs before
    // with_settings_and_db returns, so its own captures stay valid.
    return state.with_settings_and_db(
        [&](config::Settings& settings, state::StateDb& db) -> Status {
            return change(settings, db);
        });
}

}  // namespace

// The watcher restart and the sync start come only after a successful change, and only once the
// lock has been released.
Result<Json> set_sync_root(const Context& ctx, const std::string& path) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        const std::filesystem::path root(path);
        // Having no root yet counts as a change, so the record is emptied before the first root is
        // set. The clear comes before the save, so a failed clear leaves settings.json untouched.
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
    // The session is taken before the watcher restarts and the sync is spawned. Both still happen
    // when session_json fails, because its result is only returned.
    auto session = session_json(state);
    app::restart_watcher(ctx.app);
    spawn_sync(ctx.app);
    return session;
}

Result<Json> set_sync_zone(const Context& ctx, const std::string& path) {
    // The path is checked before any lock is taken, so a rejected zone changes nothing.
    if (auto checked = check_zone_path(path); !checked) {
        return fail(checked.error());
    }
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        // Zones compare as exact strings, unlike roots, which go through same_local_folder. Unlike
        // set_sync_root, this command leaves the watcher running.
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
    // Only the settings slot is locked, because the database is not involved. `with` wraps the
    // save's Status in a Result.
    auto saved = state.settings_slot().with([&](config::Settings& settings) {
        settings.notifications = enabled;
        return settings.save(file);
    });
    // The outer result reports the lock, for example a poisoned slot.
    if (!saved) {
        return fail(saved.error());
    }
    // The inner Status is the save's own outcome.
    if (!*saved) {
        return fail(saved->error());
    }
    return session_json(state);
}

Result<Json> set_hosts(const Context& ctx, const std::string& webdav_url,
                       const std::string& app_url) {
    app::AppState& state = *ctx.app.state;
    const auto file = config::settings_path(ctx.app.dirs);
    // Normalised before comparing, so "…/dav/" and "…/dav" count as the same address. Neither one
    // signs out or clears the record.
    const std::string new_webdav = without_trailing_slashes(webdav_url);
    // A copy taken under its own lock before the change. It decides the sign-out, which must
    // happen before the settings are locked for writing.
    auto before = state.settings();
    if (!before) {
        return fail(before.error());
    }
    // Another address is another drive, and so another account even under the
    // same user name: its token is never sent there, and its folder, zone and
    // record do not describe that drive. The account signed in is signed out
    // (its token goes first, so that a keyring failure changes nothing) and
    // the user signs in at the new address and chooses again.
    std::optional<keychain::TokenOwner> leaving;
    // With no user signed in there is no token to delete, so only the URLs and the record change.
    if (before->username && new_webdav != before->webdav_url) {
        leaving = keychain::TokenOwner{before->webdav_url, *before->username};
        if (auto deleted = ctx.keychain->delete_token(*leaving); !deleted) {
            return fail(deleted.error());
        }
    }
    std::optional<std::string> user;
    auto changed = change_settings(state, [&](config::Settings& settings, state::StateDb& db) {
        // Compared again, under the lock, against the current record. This comparison decides the
        // database clear, while `leaving` was decided from the earlier copy.
        const bool url_changed = new_webdav != settings.webdav_url;
        settings.webdav_url = new_webdav;
        settings.app_url = without_trailing_slashes(app_url);
        // Drops the account and every choice tied to the former drive. The device name and
        // notifications are kept.
        if (leaving) {
            settings.username.reset();
            settings.org.reset();
            settings.sync_root.reset();
            settings.sync_zone.reset();
            settings.forced_writable.clear();
            settings.forced_readonly.clear();
        }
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
        // Copied out for use after the lock is released. It is empty when the account was signed
        // out here, or when no user was signed in.
        user = settings.username;
        return Status{};
    });
    if (!changed) {
        return fail(changed.error());
    }
    if (leaving) {
        // Runs after the save, so settings.json already shows no account.
        if (auto ended = end_session(ctx); !ended) {
            return fail(ended.error());
        }
    } else if (user) {
        // Read again after the change, so the client uses the normalised, saved URL.
        auto settings = state.settings();
        if (!settings) {
            return fail(settings.error());
        }
        auto token = ctx.keychain->load_token({settings->webdav_url, *user});
        if (!token) {
            return fail(token.error());
        }
        if (*token) {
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

// `writable` has three states: true forces the path writable, false forces it read-only, and
// nullopt removes any forcing. The path is first erased from both lists, so it never sits in both
// lists or twice in one. The answer is null and no sync starts.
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
