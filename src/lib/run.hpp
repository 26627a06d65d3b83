#pragma once

#include "commands/app_state.hpp"
#include "error/app_error.hpp"
#include "keychain/keychain.hpp"
#include "shell/application.hpp"

namespace vantorel::lib {

// Builds the application and runs its event loop; ends the process with the
// loop's exit status and does not return.
[[noreturn]] void run();

// The setup hook: the steps that need the running loop, in order; an error ends
// the program.
Status setup(shell::Application& app);

enum class RestoreOutcome {
    // A client for the stored user is in the state (or one already was).
    Restored,
    // No stored user, no token for it, or no client to build: signed out.
    SignedOut,
    // The keyring could not answer (locked, absent): worth trying again when
    // it changes. The state keeps the error's text for the login screen.
    KeyringUnavailable,
};

// Puts a client for the stored user in the state when the keyring holds its
// token; the server is not asked, and a client already there stays. Never
// fails: each miss is one log line.
RestoreOutcome restore_session(commands::AppState& state, keychain::Keychain& keychain);

// A close request hides the window instead; every other event is left alone.
void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event);
void hide_on_close(shell::Window& window, shell::WindowEvent& event);

}  // namespace vantorel::lib
