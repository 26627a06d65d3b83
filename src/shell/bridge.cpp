/*
 * Routes each page message to native code. dispatch checks the window and page origin, reads "cmd"
 * and "args", and sends a command without a dot to the program's dispatcher. A dotted command goes
 * through the permission table, then to the plugins whose name is its prefix, in registration
 * order.
 */
#include "shell/bridge.hpp"

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace vantorel::shell {

// Linear search: with duplicate names the first registered wins; null when none matches.
std::shared_ptr<Plugin> Bridge::find_plugin(std::string_view name) const {
    for (const auto& plugin : plugins_) {
        if (plugin->name() == name) {
            return plugin;
        }
    }
    return nullptr;
}

void Bridge::dispatch(std::string_view window, std::string_view page_uri,
                      const nlohmann::json& message, const Responder& responder) const {
    // Only the program's own page in its main window may reach native code.
    if (window != "main" || !is_own_page(page_uri)) {
        responder.reject("origine refusée");
        return;
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        responder.reject("message illisible : « cmd » manquant");
        return;
    }
    // "args" defaults to an empty object so every handler can index it.
    Invocation call{message["cmd"].get<std::string>(), nlohmann::json::object(),
                    std::string(window), responder};
    if (message.contains("args")) {
        if (!message["args"].is_object()) {
            responder.reject(invalid_argument_text(call.command, "args"));
            return;
        }
        call.args = message["args"];
    }

    // A command without a dot, e.g. "greet", skips the permission table; a missing dispatcher or
    // one returning false both give "unknown command".
    const auto dot = call.command.find('.');
    if (dot == std::string::npos) {
        if (!commands_ || !commands_(call)) {
            responder.reject(unknown_command_text(call.command));
        }
        return;
    }

    // A plugin or core operation: the table decides before anything runs.
    const Caller caller{window, appconfig::Origin::Local};
    if (!is_allowed(permissions_, call.command, caller)) {
        responder.reject(not_allowed_text(call.command));
        return;
    }
    // E.g. "autostart.enable" targets plugin "autostart"; each plugin of that name is tried until
    // one returns true.
    const std::string_view plugin_name = std::string_view(call.command).substr(0, dot);
    for (const auto& plugin : plugins_) {
        if (plugin->name() == plugin_name && plugin->handle(call)) {
            return;
        }
    }
    responder.reject(unknown_command_text(call.command));
}

}  // namespace vantorel::shell
