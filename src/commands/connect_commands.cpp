#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/app_state.hpp"
#include "app/watcher_state.hpp"
#include "auth/pairing.hpp"
#include "commands/commands.hpp"
#include "commands/session.hpp"
#include "config/settings.hpp"
#include "runtime/runtime.hpp"
#include "state/state_db.hpp"

namespace vantorel::commands {

Result<Json> session_json(app::AppState& state);

namespace {

struct PreviousAccounts {
    // Whose the record and the folder and zone chosen are: the account the
    // record names, else (a record written before accounts were recorded)
    // the saved user's.
    std::optional<state::Account> owner;
    // Every account that may still hold a token: that one and the saved user's.
    std::vector<state::Account> all;
};

Result<PreviousAccounts> previous_accounts(app::AppState& state) {
    auto recorded = state.db()->account();
    if (!recorded) {
        return fail(recorded.error());
    }
    auto current = state.settings();
    if (!current) {
        return fail(current.error());
    }
    PreviousAccounts out;
    out.owner = *recorded;
    if (*recorded) {
        out.all.push_back(**recorded);
    }
    if (current->username) {
        const state::Account saved{current->webdav_url, *current->username};
        if (!out.owner) {
            out.owner = saved;
        }
        if (std::ranges::find(out.all, saved) == out.all.end()) {
            out.all.push_back(saved);
        }
    }
    return out;
}

// The steps shared by both ways of connecting. `org` is set only by the browser
// pairing (an empty optional then means "none"); the token way leaves it be.
Result<Json> connect_account(const Context& ctx, const config::Settings& settings,
                             const std::string& username, const std::string& token,
                             std::optional<std::optional<std::string>> org) {
    app::AppState& state = *ctx.app.state;
    auto client =
        webdav::WebDavClient::create(settings.webdav_url, username, token, ctx.app.client_options);
    if (!client) {
        return fail(client.error());
    }
    if (auto checked = client->check(); !checked) {
        return fail(checked.error());
    }
    const state::Account signing_in{settings.webdav_url, username};
    auto before = previous_accounts(state);
    if (!before) {
        return fail(before.error());
    }
    // The record and the folder and zone chosen are another account's: kept,
    // its files would be compared with this account's drive, and what the
    // other drive lacks deleted locally or uploaded into it. As on a first
    // sign-in, the folder and the zone are chosen again; nothing else of that
    // account stays either: its token, its zones' forced rights, its files
    // seen in previews. Its token goes first, so that a keyring failure
    // leaves everything as it was.
    const bool another_account = before->owner && *before->owner != signing_in;
    for (const auto& other : before->all) {
        if (other != signing_in) {
            if (auto deleted = ctx.keychain->delete_token({other.webdav_url, other.username});
                !deleted) {
                return fail(deleted.error());
            }
        }
    }
    if (auto stored = ctx.keychain->store_token({settings.webdav_url, username}, token); !stored) {
        return fail(stored.error());
    }
    const auto file = config::settings_path(ctx.app.dirs);
    auto saved =
        state.with_settings_and_db([&](config::Settings& current, state::StateDb& db) -> Status {
            current.username = username;
            if (org) {
                current.org = *org;
            }
            if (another_account) {
                current.sync_root.reset();
                current.sync_zone.reset();
                current.forced_writable.clear();
                current.forced_readonly.clear();
            }
            if (auto written = current.save(file); !written) {
                return written;
            }
            if (another_account) {
                if (auto cleared = db.clear(); !cleared) {
                    return cleared;
                }
            }
            return db.set_account(signing_in);
        });
    if (!saved) {
        return fail(saved.error());
    }
    auto replaced = state.client_slot().with(
        [&](std::optional<webdav::WebDavClient>& slot) { slot = std::move(*client); });
    if (!replaced) {
        return fail(replaced.error());
    }
    // Once the previous account's client is gone: a preview it was fetching
    // sees the folder emptied and keeps nothing.
    if (another_account) {
        empty_preview_folder(ctx.app);
    }
    auto session = session_json(state);
    app::restart_watcher(ctx.app);
    spawn_sync(ctx.app);
    return session;
}

}  // namespace

std::string trim_unicode_space(const std::string& text) {
    const auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t start = 0;
    int32_t end = unicode.length();
    while (start < end && u_isUWhiteSpace(unicode.char32At(start))) {
        start = unicode.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t before = unicode.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(unicode.char32At(before))) {
            break;
        }
        end = before;
    }
    std::string out;
    unicode.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

Result<Json> connect_with_token(const Context& ctx, const std::string& username,
                                const std::string& token) {
    const std::string user = trim_unicode_space(username);
    const std::string secret = trim_unicode_space(token);
    if (user.empty() || secret.empty()) {
        return fail(AppError::other("Renseignez votre e-mail et votre jeton."));
    }
    app::AppState& state = *ctx.app.state;
    if (auto cleared = state.settings_slot().with([](config::Settings& s) { s.org.reset(); });
        !cleared) {
        return fail(cleared.error());
    }
    auto settings = state.settings();
    if (!settings) {
        return fail(settings.error());
    }
    return connect_account(ctx, *settings, user, secret, std::nullopt);
}

void connect_with_browser(const Context& ctx, Done done) {
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return done(fail(settings.error()));
    }
    runtime::Runtime* rt = ctx.app.runtime;
    if (rt == nullptr) {
        return done(
            fail(AppError::other("appairage interrompu : aucun environnement d'exécution")));
    }
    auto started = auth::PairingListener::start("127.0.0.1:0");
    if (!started) {
        return done(fail(started.error()));
    }
    std::shared_ptr<auth::PairingListener> listener = std::move(*started);
    if (listener->port() == 0) {
        return done(fail(AppError::other("adresse d'écoute inattendue")));
    }
    auto state_value = auth::new_state_value();
    if (!state_value) {
        return done(fail(state_value.error()));
    }
    const auto url =
        auth::pairing_url(settings->app_url, listener->port(), *state_value, settings->device_name);
    if (!ctx.app.opener) {
        return done(
            fail(AppError::other("ouverture du navigateur : aucun gestionnaire disponible")));
    }
    if (auto opened = ctx.app.opener->open_url(url); !opened) {
        listener->close();
        return done(fail(AppError::other(
            fmt::format("ouverture du navigateur : {}", opened.error().message()))));
    }

    // The wait may last minutes and holds no thread: the listener's own threads
    // judge the requests and a timer of the runtime keeps the deadline. What
    // follows blocks (closing the listener waits for its threads, connecting
    // asks the server), so it is a task of its own.
    auto arm = [rt](std::chrono::steady_clock::duration delay, std::function<void(bool)> then) {
        const auto timer = rt->after(delay, std::move(then));
        return std::function<void()>([timer] { timer.cancel(); });
    };
    auth::await_pairing_callback(
        listener, std::move(*state_value), ctx.pairing_timeout, arm,
        [ctx, settings = std::move(*settings), listener,
         done = std::move(done)](Result<auth::PairingResult> paired) mutable {
            ctx.app.spawn([ctx, settings = std::move(settings), listener, done = std::move(done),
                           paired = std::move(paired)] {
                listener->close();
                if (!paired) {
                    return done(fail(paired.error()));
                }
                try {
                    done(connect_account(ctx, settings, paired->username, paired->token,
                                         std::optional<std::optional<std::string>>(paired->org)));
                } catch (const std::exception& e) {
                    // The call must still be answered (the dispatcher answers once).
                    done(fail(AppError::other(fmt::format("erreur interne : {}", e.what()))));
                }
            });
        });
}

}  // namespace vantorel::commands
