/*
 * Checks resolve_app_dirs, which derives the config, data, cache, log and downloads folders from
 * the XDG base variables, the home folder and the user's downloads folder. Every folder except
 * downloads gets the app identifier appended. DirSources injects these three lookups, so most
 * tests never touch the real environment; the last test uses the system sources.
 */
#include "config/app_dirs.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "appconfig/app_config.hpp"
#include "config/settings.hpp"

namespace vantorel::config {
namespace {

namespace fs = std::filesystem;

// Builds DirSources from a fixed map and optional folders. The lambdas capture copies, so the
// sources outlive the arguments.
DirSources sources(std::map<std::string, std::string> env, std::optional<fs::path> home,
                   std::optional<fs::path> downloads = std::nullopt) {
    DirSources s;
    s.env = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.home = [home] { return home; };
    s.user_downloads = [downloads] { return downloads; };
    return s;
}

// The identifier is appended to each variable, and log comes from XDG_STATE_HOME. The given
// downloads folder is used as is, without the identifier.
TEST(AppDirs, BaseVariablesFollowedByTheIdentifier) {
    auto dirs =
        resolve_app_dirs(appconfig::kIdentifier,
                         sources({{"XDG_CONFIG_HOME", "/x/config"},
                                  {"XDG_DATA_HOME", "/x/data"},
                                  {"XDG_CACHE_HOME", "/x/cache"},
                                  {"XDG_STATE_HOME", "/x/state"}},
                                 fs::path("/home/anne"), fs::path("/home/anne/Téléchargements")));
    ASSERT_TRUE(dirs.has_value()) << dirs.error().message();
    EXPECT_EQ(dirs->config, fs::path("/x/config/com.vantorel.drive"));
    EXPECT_EQ(dirs->data, fs::path("/x/data/com.vantorel.drive"));
    EXPECT_EQ(dirs->cache, fs::path("/x/cache/com.vantorel.drive"));
    EXPECT_EQ(dirs->log, fs::path("/x/state/com.vantorel.drive"));
    EXPECT_EQ(dirs->downloads, fs::path("/home/anne/Téléchargements"));
    EXPECT_EQ(settings_path(*dirs), fs::path("/x/config/com.vantorel.drive/settings.json"));
}

// Empty or relative variables are treated as unset. The fallbacks are .config, .local/share,
// .cache and .local/state under home, and Downloads when no user folder is given.
TEST(AppDirs, UnsetEmptyOrRelativeVariablesFallBackUnderHome) {
    auto dirs =
        resolve_app_dirs(appconfig::kIdentifier,
                         sources({{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "relative/data"}},
                                 fs::path("/home/anne")));
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->config, fs::path("/home/anne/.config/com.vantorel.drive"));
    EXPECT_EQ(dirs->data, fs::path("/home/anne/.local/share/com.vantorel.drive"));
    EXPECT_EQ(dirs->cache, fs::path("/home/anne/.cache/com.vantorel.drive"));
    EXPECT_EQ(dirs->log, fs::path("/home/anne/.local/state/com.vantorel.drive"));
    EXPECT_EQ(dirs->downloads, fs::path("/home/anne/Downloads"));
}

// With XDG_CONFIG_HOME unset and no home, resolution fails even though XDG_DATA_HOME is absolute,
// and the error names only the config lookup.
TEST(AppDirs, NoHomeToFallBackOnIsAnError) {
    auto dirs = resolve_app_dirs(appconfig::kIdentifier,
                                 sources({{"XDG_DATA_HOME", "/x/data"}}, std::nullopt));
    ASSERT_FALSE(dirs.has_value());
    EXPECT_EQ(dirs.error().kind(), error::ErrorKind::Other);
    EXPECT_EQ(dirs.error().text(),
              "dossier de configuration introuvable : ni XDG_CONFIG_HOME ni HOME ne désignent "
              "un dossier absolu");
}

TEST(AppDirs, SystemSourcesReadTheEnvironment) {
    auto dirs = resolve_app_dirs(appconfig::kIdentifier);
    ASSERT_TRUE(dirs.has_value()) << dirs.error().message();
    // Compared only when the real variable is absolute, since otherwise the home fallback applies.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        EXPECT_EQ(dirs->config, fs::path(config) / "com.vantorel.drive");
    }
    EXPECT_TRUE(dirs->config.is_absolute());
    EXPECT_TRUE(dirs->downloads.is_absolute());
}

}  // namespace
}  // namespace vantorel::config
