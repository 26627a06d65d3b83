#pragma once

#include <functional>
#include <memory>

#include "keychain/keychain.hpp"

namespace vantorel::shell {
class Application;
struct Invocation;
}  // namespace vantorel::shell

namespace vantorel::commands {

// The dispatcher as the window shell's command handler: the application
// handle is looked up in the shell's managed state at each call (the setup
// hook registers it before any call is dispatched), the answer goes back
// through the call's responder.
std::function<bool(shell::Application&, const shell::Invocation&)> make_invoke_handler(
    std::shared_ptr<keychain::Keychain> keychain);

}  // namespace vantorel::commands
