/*
 * Turns each shell command call into a dispatcher call. A fresh Context is built from the
 * application handle found in the shell's state and the captured keychain. The dispatcher's Reply
 * is routed to the call's responder: resolve when ok, reject otherwise.
 */
#include "commands/bridge_handler.hpp"

#include "app/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "shell/application.hpp"
#include "shell/invocation.hpp"

namespace vantorel::commands {

std::function<bool(shell::Application&, const shell::Invocation&)> make_invoke_handler(
    std::shared_ptr<keychain::Keychain> keychain) {
    return [keychain](shell::Application& app, const shell::Invocation& call) {
        const auto handle = app.state<app::AppHandle>();
        // Before the handle is registered, the call is rejected at once and reported as handled.
        if (!handle) {
            call.responder.reject(nlohmann::ordered_json("commande " + call.command +
                                                         " : application pas encore prête"));
            return true;
        }
        const Dispatcher dispatcher(Context(*handle, keychain));
        return dispatcher.invoke(call.command, call.args,
                                 [responder = call.responder](Reply reply) {
                                     if (reply.ok) {
                                         responder.resolve(std::move(reply.value));
                                     } else {
                                         responder.reject(std::move(reply.value));
                                     }
                                 });
    };
}

}  // namespace vantorel::commands
