#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "appconfig/app_config.hpp"
#include "error/app_error.hpp"
#include "keychain/keychain.hpp"
#include "shell/application.hpp"
#include "webdav/client.hpp"

namespace vantorel::lib {

// What a test build changes before the program starts; the shipped program
// passes none of it.
struct StartOptions {
    // Applied to the application configuration right after it is built, before
    // anything reads it.
    std::function<void(appconfig::AppContext&)> amend_context;
    // The only certificate authority that the updater's transfers trust.
    std::string updater_ca_file;
};

// Builds the application and runs its event loop; ends the process with the
// loop's exit status and does not return.
[[noreturn]] void run(StartOptions options = {});

// The setup hook: the steps that need the running loop, in order; an error ends
// the program.
Status setup(shell::Application& app, const StartOptions& options = {});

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
RestoreOutcome restore_session(app::AppState& state, keychain::Keychain& keychain,
                               const webdav::ClientOptions& client_options = {});

// The folders whose paths the page may hand to the opener: the sync root, the
// preview copies and the download folder.
std::vector<std::filesystem::path> page_opener_scope(shell::Application& app);

// A close request hides the window instead; every other event is left alone.
void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event);
void hide_on_close(shell::Window& window, shell::WindowEvent& event);

}  // namespace vantorel::lib
