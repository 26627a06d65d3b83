/*
 * Holds the command handlers for the session: reading it, reading the sync status, signing out and
 * opening the local sync folder. disconnect deletes the keyring token and records whose account
 * the kept folder belongs to. It then clears username and org in the saved settings and calls
 * end_session, which drops the client, clears the database, resets the status, stops the watcher
 * and empties the preview folder. Each step returns on its first error, leaving later steps
 * undone. On success disconnect answers with the new session's JSON.
 */
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "commands/commands.hpp"
#include "commands/local_files.hpp"
#include "commands/session.hpp"
#include "config/settings.hpp"

namespace vantorel::commands {

Result<Json> session_json(app::AppState& state) {
    auto session = Session::from_state(state);
    if (!session) {
        return fail(session.error());
    }
    return session->to_json();
}

void spawn_sync(const app::AppHandle& app) {
    // The handle is captured by copy, so the task keeps its own handle however long it runs.
    app.spawn([app] { app::run_sync(app); });
}

Result<Json> get_session(const Context& ctx) {
    return session_json(*ctx.app.state);
}

void get_session_when_restored(const Context& ctx, Done done) {
    // ctx is copied and done is moved into the callback, since the callback may run after this
    // function has returned.
    ctx.app.state->when_restored([ctx, done = std::move(done)] { done(get_session(ctx)); });
}

Result<Json> get_sync_status(const Context& ctx) {
    auto status = app::current_status(*ctx.app.state);
    if (!status) {
        return fail(status.error());
    }
    return status->to_json();
}

Status end_session(const Context& ctx) {
    app::AppState& state = *ctx.app.state;
    // Each slot access returns a Result. A failed access stops here, leaving the later resets
    // undone.
    if (auto dropped = state.client_slot().with([](auto& client) { client.reset(); }); !dropped) {
        return fail(dropped.error());
    }
    if (auto cleared = state.db()->clear(); !cleared) {
        return fail(cleared.error());
    }
    if (auto reset = state.status_slot().with([](sync::SyncStatus& s) { s = sync::SyncStatus{}; });
        !reset) {
        return fail(reset.error());
    }
    if (auto stopped = state.watcher_slot().with([](auto& watcher) { watcher.reset(); });
        !stopped) {
        return fail(stopped.error());
    }
    // The preview folder is emptied without any result checked, so this step cannot make
    // end_session fail.
    empty_preview_folder(ctx.app);
    return {};
}

Result<Json> disconnect(const Context& ctx) {
    app::AppState& state = *ctx.app.state;
    auto settings = state.settings();
    if (!settings) {
        return fail(settings.error());
    }
    // The keyring goes first: when it fails nothing else has been touched and
    // the user can simply try again.
    if (settings->username) {
        if (auto deleted = ctx.keychain->delete_token({settings->webdav_url, *settings->username});
            !deleted) {
            return fail(deleted.error());
        }
    }
    // Whose the folder and zone that stay chosen are, for the next sign-in,
    // when no sign-in has recorded it yet.
    if (settings->username) {
        // The answer is a Result holding an optional account, and an account is written only when
        // none is recorded.
        auto recorded = state.db()->account();
        if (!recorded) {
            return fail(recorded.error());
        }
        if (!*recorded) {
            auto kept = state.db()->set_account({settings->webdav_url, *settings->username});
            if (!kept) {
                return fail(kept.error());
            }
        }
    }
    const auto file = config::settings_path(ctx.app.dirs);
    // Only username and org are cleared; the server URL, the sync folder and the zone stay saved.
    auto saved = state.settings_slot().with([&](config::Settings& current) {
        current.username.reset();
        current.org.reset();
        return current.save(file);
    });
    if (!saved) {
        return fail(saved.error());
    }
    // There are two layers of failure: the outer one when the slot cannot be entered, the inner
    // one when writing the file fails.
    if (!*saved) {
        return fail(saved->error());
    }
    // end_session runs only after the settings are saved, so a failed save leaves the client and
    // the database untouched.
    if (auto ended = end_session(ctx); !ended) {
        return fail(ended.error());
    }
    return session_json(state);
}

Result<Json> reveal_sync_root(const Context& ctx) {
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return fail(settings.error());
    }
    if (!settings->sync_root) {
        return fail(AppError::other("Aucun dossier local choisi."));
    }
    if (!ctx.app.opener) {
        return fail(AppError::other("ouverture du dossier : aucun gestionnaire disponible"));
    }
    if (auto opened = ctx.app.opener->open_path(*settings->sync_root); !opened) {
        return fail(
            AppError::other(fmt::format("ouverture du dossier : {}", opened.error().message())));
    }
    // Success carries no data, so a JSON null is returned.
    return Json(nullptr);
}

}  // namespace vantorel::commands
