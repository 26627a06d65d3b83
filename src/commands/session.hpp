#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace vantorel::app {
class AppState;
}

namespace vantorel::commands {

// The view of the account and the settings that the web interface keeps.
struct Session {
    bool connected = false;
    std::optional<std::string> username;
    std::optional<std::string> org;
    std::string webdav_url;
    std::string app_url;
    std::string device_name;
    std::optional<std::string> sync_root;
    std::optional<std::string> sync_zone;
    bool notifications = true;
    // While signed out because the keyring could not give the stored
    // account's token: the Keychain error's text.
    std::optional<std::string> keychain_error;

    // Copies the settings, then builds the session under the client lock
    // (connected = a client is held; the server is not asked). Fails only on a
    // broken lock.
    static Result<Session> from_state(app::AppState& state);

    // The nine keys in their fixed order, absent values as null, then
    // "keychainError" only when there is one.
    nlohmann::ordered_json to_json() const;
};

}  // namespace vantorel::commands
