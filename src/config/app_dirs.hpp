#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/services.hpp"

namespace vantorel::config {

// Where folder names come from. The defaults read the process environment, the
// password database for the home folder, and the desktop's user-dirs settings
// for the download folder; tests replace them.
struct DirSources {
    std::function<std::optional<std::string>(const std::string& name)> env;
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::optional<std::filesystem::path>()> user_downloads;

    static DirSources system();
};

// The value of an environment variable, none when unset.
std::optional<std::string> process_env(const std::string& name);

// The application's folders: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and
// $XDG_STATE_HOME (each falling back to its usual place under the home folder)
// followed by the application's identifier, and the user's download folder (the desktop's
// download folder, else ~/Downloads). A base variable that is unset, empty or
// relative is ignored. Fails with Other "dossier de configuration introuvable : {}"
// when no home folder can be found to fall back on.
Result<platform::AppDirs> resolve_app_dirs(std::string_view identifier,
                                           const DirSources& sources = DirSources::system());

}  // namespace vantorel::config
