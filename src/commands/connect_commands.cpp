#include <exception>
#include <future>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "auth/pairing.hpp"
#include "commands/app_state.hpp"
#include "commands/commands.hpp"
#include "commands/session.hpp"
#include "config/settings.hpp"
#include "sync/watcher.hpp"

namespace vantorel::commands {

Result<Json> session_json(AppState& state);

namespace {

// The steps shared by both ways of connecting. `org` is set only by the browser
// pairing (an empty optional then means "none"); the token way leaves it be.
Result<Json> connect_account(const Context& ctx, const config::Settings& settings,
                             const std::string& username, const std::string& token,
                             std::optional<std::optional<std::string>> org) {
    AppState& state = *ctx.app.state;
    auto client =
        webdav::WebDavClient::create(settings.webdav_url, username, token, ctx.app.client_options);
    if (!client) {
        return fail(client.error());
    }
    if (auto checked = client->check(); !checked) {
        return fail(checked.error());
    }
    if (auto stored = ctx.keychain->store_token(username, token); !stored) {
        return fail(stored.error());
    }
    const auto file = config::settings_path(ctx.app.dirs);
    auto saved = state.settings_slot().with([&](config::Settings& current) {
        current.username = username;
        if (org) {
            current.org = *org;
        }
        return current.save(file);
    });
    if (!saved) {
        return fail(saved.error());
    }
    if (!*saved) {
        return fail(saved->error());
    }
    auto replaced = state.client_slot().with(
        [&](std::optional<webdav::WebDavClient>& slot) { slot = std::move(*client); });
    if (!replaced) {
        return fail(replaced.error());
    }
    auto session = session_json(state);
    sync::restart_watcher(ctx.app);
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
    AppState& state = *ctx.app.state;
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

Result<Json> connect_with_browser(const Context& ctx) {
    auto settings = ctx.app.state->settings();
    if (!settings) {
        return fail(settings.error());
    }
    auto started = auth::PairingListener::start("127.0.0.1:0");
    if (!started) {
        return fail(started.error());
    }
    std::shared_ptr<auth::PairingListener> listener = std::move(*started);
    if (listener->port() == 0) {
        return fail(AppError::other("adresse d'écoute inattendue"));
    }
    auto state_value = auth::new_state_value();
    if (!state_value) {
        return fail(state_value.error());
    }
    const auto url =
        auth::pairing_url(settings->app_url, listener->port(), *state_value, settings->device_name);
    if (!ctx.app.opener) {
        return fail(AppError::other("ouverture du navigateur : aucun gestionnaire disponible"));
    }
    if (auto opened = ctx.app.opener->open_url(url); !opened) {
        listener->close();
        return fail(
            AppError::other(fmt::format("ouverture du navigateur : {}", opened.error().message())));
    }

    // The wait may last minutes: it goes to the blocking pool so that it never
    // holds one of the workers that serve the other commands.
    auto task = std::make_shared<std::packaged_task<Result<auth::PairingResult>()>>(
        [listener, expected = *state_value, clock = ctx.pairing_clock] {
            return auth::wait_for_pairing_callback(*listener, expected, clock);
        });
    auto future = task->get_future();
    if (ctx.app.runtime != nullptr) {
        // Only the pool holds the task: should it be dropped unrun, the
        // future reports a broken promise instead of waiting for ever.
        ctx.app.runtime->spawn_blocking([task = std::move(task)] { (*task)(); });
    } else {
        (*task)();
    }
    Result<auth::PairingResult> paired = fail(AppError::other(""));
    try {
        paired = future.get();
    } catch (const std::future_error& e) {
        paired = fail(AppError::other(fmt::format("appairage interrompu : {}", e.what())));
    } catch (const std::exception& e) {
        paired = fail(AppError::other(fmt::format("appairage interrompu : {}", e.what())));
    }
    listener->close();
    if (!paired) {
        return fail(paired.error());
    }
    return connect_account(ctx, *settings, paired->username, paired->token,
                           std::optional<std::optional<std::string>>(paired->org));
}

}  // namespace vantorel::commands
