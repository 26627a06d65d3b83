#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_dirs.hpp"
#include "error/app_error.hpp"
#include "platform/services.hpp"

namespace vantorel::config {

// The user's configuration, kept as settings.json in the configuration folder.
// Written only by the commands that change it, always as a whole.
struct Settings {
    std::string webdav_url;
    std::string app_url;
    std::optional<std::string> username;
    std::optional<std::string> org;
    std::optional<std::filesystem::path> sync_root;
    std::optional<std::string> sync_zone;
    std::string device_name;
    std::vector<std::string> forced_writable;
    std::vector<std::string> forced_readonly;
    bool notifications = true;

    // The build's default URLs, no account, no folder or zone, empty lists,
    // notifications on, and the device name taken from the environment.
    static Settings defaults();

    // Reads settings.json's text: an object keyed by the camelCase names, or an
    // array of the ten values. The error (Other) carries the reader's text,
    // ending with " at line {} column {}".
    static Result<Settings> from_json(std::string_view text);

    // The pretty-printed object of all ten keys, two-space indent, no final
    // line break. Fails (Other "sérialisation des réglages : {}") when the sync
    // root cannot be written as JSON text.
    Result<std::string> to_json_text() const;

    // Replaces `file` as a whole (temporary file in the same folder, flushed,
    // then renamed), creating its folder first. Other "création de {} : {}" or
    // "écriture de {} : {}" on failure, the former file then left untouched.
    Status save(const std::filesystem::path& file) const;

    bool operator==(const Settings&) const = default;
};

// The first of COMPUTERNAME, HOSTNAME and NAME that is valid UTF-8 and not blank,
// untrimmed; else "Poste de travail".
std::string default_device_name(
    const std::function<std::optional<std::string>(const std::string&)>& env = process_env);

// settings.json inside the configuration folder.
std::filesystem::path settings_path(const platform::AppDirs& dirs);

// The settings found at start-up: the file's content, or the defaults when the
// file is missing or unreadable, or (after a warning on the config target) when
// its content is rejected. Never writes anything.
Settings load_settings(const Result<std::filesystem::path>& file);

}  // namespace vantorel::config
