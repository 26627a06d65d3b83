#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "auth/pairing.hpp"
#include "error/app_error.hpp"
#include "keychain/keychain.hpp"

namespace vantorel::commands {

// Everything a command may reach: the application handle (state, desktop
// services, runtime, folders) and the token store. Built from those two only,
// so that no caller can hand the commands a setting it did not mean to.
struct Context {
    Context(app::AppHandle app, std::shared_ptr<keychain::Keychain> keychain)
        : app(std::move(app)), keychain(std::move(keychain)) {}

    app::AppHandle app;
    std::shared_ptr<keychain::Keychain> keychain;
    // How long the browser has to come back; only tests shorten it, by
    // assigning it after construction.
    std::chrono::steady_clock::duration pairing_timeout = auth::kPairingTimeout;
};

using Json = nlohmann::ordered_json;
// How a command that waits answers: exactly once, later, from any thread.
using Done = std::function<void(Result<Json>)>;

// The folder of the preview copies that open_file fetches.
std::filesystem::path preview_folder(const platform::AppDirs& dirs);
// Removes the preview copies, which are the signed-in account's files: on a
// sign-out and when another account takes over. A failure is logged; it
// never stops the sign-out.
void empty_preview_folder(const app::AppHandle& app);

// Starts one sync run on the runtime and returns at once; nothing waits for it.
void spawn_sync(const app::AppHandle& app);

// What a sign-out leaves behind once the token and the account are gone from
// the keyring and the settings: no client, an empty record, the status
// "disabled" (no event: the page goes back to its login screen on its own),
// no watcher, no preview copies.
Status end_session(const Context& ctx);

// Session commands (main thread).
Result<Json> get_session(const Context& ctx);
// The same, answered on the calling thread at once, or from the restore's own
// thread once the session restore of the start has ended.
void get_session_when_restored(const Context& ctx, Done done);
Result<Json> get_sync_status(const Context& ctx);
Result<Json> disconnect(const Context& ctx);
Result<Json> reveal_sync_root(const Context& ctx);

// Settings commands (main thread).
Result<Json> set_sync_root(const Context& ctx, const std::string& path);
Result<Json> set_sync_zone(const Context& ctx, const std::string& path);
Result<Json> set_notifications(const Context& ctx, bool enabled);
Result<Json> set_hosts(const Context& ctx, const std::string& webdav_url,
                       const std::string& app_url);
Result<Json> set_zone_writable(const Context& ctx, const std::string& path,
                               std::optional<bool> writable);

// Zone and listing commands (tasks).
Result<Json> list_zones(const Context& ctx);
Result<Json> list_dir(const Context& ctx, const std::string& path);

// File commands (tasks).
Result<Json> open_file(const Context& ctx, const std::string& path);
Result<Json> download_file(const Context& ctx, const std::string& path);
Result<Json> upload_file(const Context& ctx, const std::string& folder,
                         const std::string& local_path);
Result<Json> rename_entry(const Context& ctx, const std::string& from, const std::string& to);
Result<Json> delete_entry(const Context& ctx, const std::string& path);
Result<Json> create_folder(const Context& ctx, const std::string& path);
Result<Json> sync_now(const Context& ctx);

// Connecting an account (tasks).
Result<Json> connect_with_token(const Context& ctx, const std::string& username,
                                const std::string& token);
// Answers through `done` once the browser has come back (or not) and the
// account is connected; holds no thread while it waits for the browser.
void connect_with_browser(const Context& ctx, Done done);

// Text with the Unicode white space at both ends removed.
std::string trim_unicode_space(const std::string& text);

}  // namespace vantorel::commands
