#include "commands/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vantorel::commands {

std::string invalid_argument_text(std::string_view command, std::string_view key) {
    return fmt::format("commande {} : argument « {} » manquant ou invalide", command, key);
}

std::string invalid_text_argument_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "commande {} : argument « {} » invalide : il contient un caractère nul ou un caractère "
        "UTF-16 incomplet",
        command, key);
}

namespace {

// The decoded arguments of one call, read from the object under exact keys.
class Args {
  public:
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    bool text(const char* key, std::string& out) {
        const auto* value = find(key);
        if (value == nullptr || !value->is_string()) {
            return missing(key);
        }
        out = value->get<std::string>();
        // Cut short by every C interface on the way (paths, URLs, the keyring),
        // such a text would reach the server or the disk as another one.
        if (out.find('\0') != std::string::npos) {
            return refuse(invalid_text_argument_text(command_, key));
        }
        return true;
    }
    bool boolean(const char* key, bool& out) {
        const auto* value = find(key);
        if (value == nullptr || !value->is_boolean()) {
            return missing(key);
        }
        out = value->get<bool>();
        return true;
    }
    // true, false or null; an absent key counts as null.
    bool optional_boolean(const char* key, std::optional<bool>& out) {
        const auto* value = find(key);
        if (value == nullptr || value->is_null()) {
            out.reset();
            return true;
        }
        if (!value->is_boolean()) {
            return missing(key);
        }
        out = value->get<bool>();
        return true;
    }

    // The text naming the first key that failed.
    const std::string& rejection() const { return rejection_; }

  private:
    const nlohmann::json* find(const char* key) const {
        if (!args_.is_object()) {
            return nullptr;
        }
        const auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    bool missing(const char* key) { return refuse(invalid_argument_text(command_, key)); }
    bool refuse(std::string text) {
        if (rejection_.empty()) {
            rejection_ = std::move(text);
        }
        return false;
    }

    std::string_view command_;
    const nlohmann::json& args_;
    std::string rejection_;
};

// A command bound to its decoded arguments.
using Bound = std::function<Result<Json>(const Context&)>;
// A command that answers later through its Done, holding no thread meanwhile.
using Waiting = std::function<void(const Context&, Done)>;

enum class Runs { Main, Task, Waits, MainOrLater };

struct Entry {
    Runs runs;
    // Decodes the arguments; an empty function when one is missing or ill-typed.
    std::function<Bound(Args&)> bind;
    Waiting waiting;
};

template <class F>
Entry main_thread(F f) {
    return {Runs::Main, f, {}};
}
template <class F>
Entry task(F f) {
    return {Runs::Task, f, {}};
}
// Takes no arguments.
Entry waits(Waiting command) {
    return {Runs::Waits, [](Args&) -> Bound { return [](const Context&) { return Json(); }; },
            std::move(command)};
}

// Takes no arguments; answers on the main thread before returning unless what
// it needs is not ready yet, and then later from the thread that readies it.
Entry main_or_later(Waiting command) {
    return {Runs::MainOrLater, [](Args&) -> Bound { return [](const Context&) { return Json(); }; },
            std::move(command)};
}

const std::map<std::string, Entry, std::less<>>& table() {
    using O = Bound;
    static const std::map<std::string, Entry, std::less<>> entries{
        {"get_session", main_or_later(get_session_when_restored)},
        {"connect_with_token", task([](Args& a) -> O {
             std::string username, token;
             if (!(a.text("username", username) && a.text("token", token))) {
                 return {};
             }
             return Bound([u = username, t = token](const Context& c) {
                 return connect_with_token(c, u, t);
             });
         })},
        {"connect_with_browser", waits(connect_with_browser)},
        // Signing out asks the keyring and empties the record, whose lock a
        // pass may hold for a while: never on the main thread.
        {"disconnect", task([](Args&) -> O { return Bound(disconnect); })},
        {"list_zones", task([](Args&) -> O { return Bound(list_zones); })},
        {"list_dir", task([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return list_dir(c, p); });
         })},
        {"open_file", task([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return open_file(c, p); });
         })},
        {"download_file", task([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return download_file(c, p); });
         })},
        {"upload_file", task([](Args& a) -> O {
             std::string folder, local;
             if (!(a.text("folder", folder) && a.text("localPath", local))) {
                 return {};
             }
             return Bound(
                 [f = folder, l = local](const Context& c) { return upload_file(c, f, l); });
         })},
        {"rename_entry", task([](Args& a) -> O {
             std::string from, to;
             if (!(a.text("from", from) && a.text("to", to))) {
                 return {};
             }
             return Bound([f = from, t = to](const Context& c) { return rename_entry(c, f, t); });
         })},
        {"delete_entry", task([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return delete_entry(c, p); });
         })},
        {"create_folder", task([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return create_folder(c, p); });
         })},
        {"sync_now", task([](Args&) -> O { return Bound(sync_now); })},
        {"get_sync_status", main_thread([](Args&) -> O { return Bound(get_sync_status); })},
        {"reveal_sync_root", main_thread([](Args&) -> O { return Bound(reveal_sync_root); })},
        {"set_zone_writable", main_thread([](Args& a) -> O {
             std::string path;
             std::optional<bool> writable;
             if (!(a.text("path", path) && a.optional_boolean("writable", writable))) {
                 return {};
             }
             return Bound(
                 [p = path, w = writable](const Context& c) { return set_zone_writable(c, p, w); });
         })},
        {"set_sync_root", main_thread([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return set_sync_root(c, p); });
         })},
        {"set_sync_zone", main_thread([](Args& a) -> O {
             std::string path;
             if (!a.text("path", path)) {
                 return {};
             }
             return Bound([p = path](const Context& c) { return set_sync_zone(c, p); });
         })},
        {"set_notifications", main_thread([](Args& a) -> O {
             bool enabled = false;
             if (!a.boolean("enabled", enabled)) {
                 return {};
             }
             return Bound([e = enabled](const Context& c) { return set_notifications(c, e); });
         })},
        // A new address signs the account out; the same one reads the keyring.
        {"set_hosts", task([](Args& a) -> O {
             std::string webdav, app;
             if (!(a.text("webdavUrl", webdav) && a.text("appUrl", app))) {
                 return {};
             }
             return Bound([w = webdav, u = app](const Context& c) { return set_hosts(c, w, u); });
         })},
    };
    return entries;
}

void answer(const ReplyFn& reply, Result<Json> result) {
    if (result) {
        reply(Reply{true, std::move(*result)});
    } else {
        reply(Reply{false, result.error().to_json()});
    }
}

Result<Json> internal_error(std::string_view name, const std::exception& e) {
    // A fault of the program's own, not of the user's data: the call must
    // still be answered, and the log keeps a trace of it.
    log::error(log::kCommands, "{} : erreur interne : {}", name, e.what());
    return fail(AppError::other(fmt::format("erreur interne : {}", e.what())));
}

void run_and_answer(std::string_view name, const Bound& command, const Context& ctx,
                    const ReplyFn& reply) {
    Result<Json> result = Json(nullptr);
    try {
        result = command(ctx);
    } catch (const std::exception& e) {
        result = internal_error(name, e);
    }
    answer(reply, std::move(result));
}

void start_and_answer_later(const std::string& name, const Waiting& command, const Context& ctx,
                            const ReplyFn& reply) {
    // Whatever path the command takes, and even if it throws after answering,
    // the call is answered once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Done done = [reply, answered](Result<Json> result) {
        if (!answered->exchange(true)) {
            answer(reply, std::move(result));
        }
    };
    try {
        command(ctx, done);
    } catch (const std::exception& e) {
        done(internal_error(name, e));
    }
}

}  // namespace

bool Dispatcher::invoke(std::string_view name, const nlohmann::json& args,
                        const ReplyFn& reply) const {
    const auto& entries = table();
    const auto found = entries.find(name);
    if (found == entries.end()) {
        return false;
    }
    Args decoded(name, args);
    Bound bound = found->second.bind(decoded);
    if (!bound) {
        reply(Reply{false, nlohmann::ordered_json(decoded.rejection())});
        return true;
    }
    if (found->second.runs == Runs::Main) {
        run_and_answer(name, bound, ctx_, reply);
        return true;
    }
    if (found->second.runs == Runs::MainOrLater) {
        start_and_answer_later(std::string(name), found->second.waiting, ctx_, reply);
        return true;
    }
    if (found->second.runs == Runs::Waits) {
        // Its first steps may block (starting a listener, opening the browser):
        // they run as a task, which ends as soon as the waiting begins.
        ctx_.app.spawn(
            [ctx = ctx_, command = found->second.waiting, reply, name = std::string(name)] {
                start_and_answer_later(name, command, ctx, reply);
            });
        return true;
    }
    ctx_.app.spawn([ctx = ctx_, command = std::move(bound), reply, name = std::string(name)] {
        run_and_answer(name, command, ctx, reply);
    });
    return true;
}

}  // namespace vantorel::commands
