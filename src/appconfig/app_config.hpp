#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/assets.hpp"
#include "appconfig/icons.hpp"
#include "appconfig/permissions.hpp"
#include "error/app_error.hpp"

namespace vantorel::appconfig {

// The URL schemes of the window shell. The page is served from
// "vantorel://app/"; the asset and ipc schemes only name sources of the policy
// (the shell serves nothing under them: its command bridge is a script-message
// channel, not a fetchable URL).
inline constexpr std::string_view kAppScheme = "vantorel";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "vantorel://app";
inline constexpr std::string_view kAssetScheme = "vantorel-asset";
inline constexpr std::string_view kIpcScheme = "vantorel-ipc";

inline constexpr std::string_view kProductName = "Vantorel Drive";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "com.vantorel.drive";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    // "1.2.3", "1.2.3-rc.1", "1.2.3+build"; no leading zeros, no missing part.
    static std::optional<SemanticVersion> parse(std::string_view text);
    // Precedence order; build metadata is ignored.
    int compare(const SemanticVersion& other) const;
    std::string to_string() const;
};

struct ProductInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct MainWindowSettings {
    std::string label;
    bool create = true;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
};

struct PolicyDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct TrayConfig {
    std::string id;
    bool template_image = false;
    bool menu_on_left_click = true;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the two-line public-key file
};

struct BuildSettings {
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icon_files;
    std::string minimum_system_version;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    std::vector<PolicyDirective> security_policy;
    TrayConfig tray;
    BundleSettings bundle;
    BuildSettings build;
    UpdaterSettings updater;

    // {"updater": {"endpoints": [...], "pubkey": "..."}}
    nlohmann::ordered_json plugin_settings() const;
};

struct AppContext {
    AppConfiguration config;
    ProductInfo product;
    AssetTable assets;
    RgbaImage default_window_icon;
    RgbaImage tray_icon;
    const PermissionTable* permissions = nullptr;
};

// The policy's directives joined by "; ", each name followed by its sources.
std::string policy_text(std::span<const PolicyDirective> directives);

// "VantorelDrive/" and the version: the product token of every HTTP request of
// the program (WebDAV and updates).
std::string user_agent(std::string_view version);
std::string user_agent(const AppContext& context);

// Builds the fixed description of the application around the asset table. Its
// only checks are on its own constants; a failure means a broken build.
Result<AppContext> generate_context(const AssetTable& assets);

}  // namespace vantorel::appconfig
