/*
 * Builds the Session snapshot from application state and turns it into JSON. from_state first
 * reads the settings and the stored keychain failure, either of which can fail, and then fills the
 * session inside the client slot's with call. to_json writes the fields, with absent optionals as
 * null.
 */
#include "commands/session.hpp"

#include "app/app_state.hpp"
#include "commands/local_files.hpp"

namespace vantorel::commands {

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

Result<Session> Session::from_state(app::AppState& state) {
    auto settings = state.settings();
    if (!settings) {
        return fail(settings.error());
    }
    // The copy gives an optional text that is assigned as is to keychain_error below.
    auto keychain_failure = state.keychain_failure_slot().copy();
    if (!keychain_failure) {
        return fail(keychain_failure.error());
    }
    return state.client_slot().with([&](const std::optional<webdav::WebDavClient>& client) {
        Session session;
        session.connected = client.has_value();
        session.username = settings->username;
        session.org = settings->org;
        session.webdav_url = settings->webdav_url;
        session.app_url = settings->app_url;
        session.device_name = settings->device_name;
        if (settings->sync_root) {
            // display_path is used so that bytes of the local folder that are not UTF-8 appear as
            // U+FFFD.
            session.sync_root = display_path(*settings->sync_root);
        }
        session.sync_zone = settings->sync_zone;
        session.notifications = settings->notifications;
        // The keychain error is reported only when signed out with a username still stored. A
        // connected session never carries one, even if the slot holds text.
        if (!session.connected && session.username) {
            session.keychain_error = *keychain_failure;
        }
        return session;
    });
}

nlohmann::ordered_json Session::to_json() const {
    nlohmann::ordered_json json;
    json["connected"] = connected;
    json["username"] = text_or_null(username);
    json["org"] = text_or_null(org);
    json["webdavUrl"] = webdav_url;
    json["appUrl"] = app_url;
    json["deviceName"] = device_name;
    json["syncRoot"] = text_or_null(sync_root);
    json["syncZone"] = text_or_null(sync_zone);
    json["notifications"] = notifications;
    // When there is no error, the key is left out entirely rather than written as null.
    if (keychain_error) {
        json["keychainError"] = *keychain_error;
    }
    return json;
}

}  // namespace vantorel::commands
