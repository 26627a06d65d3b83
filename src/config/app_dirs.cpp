/*
 * Works out the application's folders from replaceable sources. DirSources::system supplies the
 * environment, a home folder from HOME or the password database, and the desktop's download
 * folder. resolve_app_dirs builds each XDG base from its variable or falls back under home, then
 * appends the identifier. The downloads folder comes from the desktop, else ~/Downloads.
 */
#include "config/app_dirs.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace vantorel::config {

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

std::optional<std::filesystem::path> password_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // A non-positive answer from sysconf means no fixed size is known, so a 16384-byte buffer is
    // used instead.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Also fails when there is no entry for the user, or when its home folder is missing or
    // relative.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> desktop_downloads() {
    // GLib reads the user-dirs settings of the desktop ($XDG_CONFIG_HOME/user-dirs.dirs).
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder == nullptr || folder[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(folder);
}

}  // namespace

DirSources DirSources::system() {
    DirSources sources;
    sources.env = process_env;
    sources.home = [] {
        auto home = process_env("HOME");
        // HOME wins only when it is absolute. An unset, empty or relative HOME falls back to the
        // password entry.
        if (home && !home->empty() && home->front() == '/') {
            return std::optional<std::filesystem::path>(*home);
        }
        return password_home();
    };
    sources.user_downloads = desktop_downloads;
    return sources;
}

Result<platform::AppDirs> resolve_app_dirs(std::string_view identifier, const DirSources& sources) {
    auto home = sources.home ? sources.home() : std::nullopt;
    std::optional<std::string> missing;
    // Every base is computed even after one has failed, so `missing` keeps only the first variable
    // that could not be resolved. A failed base yields an empty path, which is never returned
    // because the function fails.
    auto base = [&](const char* variable, const char* fallback) -> std::filesystem::path {
        if (auto value = sources.env ? sources.env(variable) : std::nullopt;
            value && !value->empty() && value->front() == '/') {
            return std::filesystem::path(*value);
        }
        if (!home) {
            if (!missing) {
                missing = fmt::format("ni {} ni HOME ne désignent un dossier absolu", variable);
            }
            return {};
        }
        return *home / fallback;
    };
    platform::AppDirs dirs;
    dirs.config = base("XDG_CONFIG_HOME", ".config") / identifier;
    dirs.data = base("XDG_DATA_HOME", ".local/share") / identifier;
    dirs.cache = base("XDG_CACHE_HOME", ".cache") / identifier;
    dirs.log = base("XDG_STATE_HOME", ".local/state") / identifier;
    if (missing) {
        return fail(
            AppError::other(fmt::format("dossier de configuration introuvable : {}", *missing)));
    }
    // Downloads need the home folder only when the desktop gives no folder. For example, with no
    // desktop folder and HOME=/home/u, this gives /home/u/Downloads.
    auto downloads = sources.user_downloads ? sources.user_downloads() : std::nullopt;
    if (!downloads && !home) {
        return fail(AppError::other(
            "dossier de téléchargement introuvable : HOME ne désigne pas de dossier absolu"));
    }
    dirs.downloads = downloads ? *downloads : *home / "Downloads";
    return dirs;
}

}  // namespace vantorel::config
