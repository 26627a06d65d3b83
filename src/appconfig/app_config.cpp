/*
 * Builds and checks the program's fixed application description, plus the small helpers around it:
 * a semantic-version parser and comparator, the content-security-policy text, the user-agent token
 * and the updater settings as JSON. `generate_context` first parses `kVersion`. It then fills an
 * `AppConfiguration` from constants and checks the development URL, each updater endpoint and
 * every window label of the permission table. Only when all of these pass does it assemble the
 * `AppContext`, which points at the permission table. The URL and identifier checks here cover
 * only the shapes these constants use.
 */
#include "appconfig/app_config.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vantorel::appconfig {

namespace {

// Accepts only a plain decimal numeral that fits in 64 bits: empty text and leading zeros ("01")
// fail, a lone "0" passes, and `from_chars` must consume the whole text, so "1a" and "-1" fail; an
// overflow sets an error code and fails too.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// Accepts dot-separated fields, each non-empty and made only of ASCII letters, digits and '-':
// "rc.1" passes, while "rc..1", ".rc" and "rc." fail because an empty field appears.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    // The `<=` lets a trailing dot be caught: for "rc." start becomes 3, `substr(3)` is empty, and
    // the empty-field check fails.
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const auto part =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty()) {
            return false;
        }
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return true;
}

// "scheme://host[:port]/..." with a non-empty host: enough for the build's own URLs.
bool looks_like_url(std::string_view text, std::string_view scheme) {
    const std::string prefix = std::string(scheme) + "://";
    if (!text.starts_with(prefix)) {
        return false;
    }
    const auto rest = text.substr(prefix.size());
    const auto host_end = rest.find_first_of(":/");
    return host_end != 0 && !rest.empty();
}

// The image and connection directives name the asset and ipc schemes as "scheme:" sources.
std::vector<PolicyDirective> security_policy() {
    const std::string asset = fmt::format("{}:", kAssetScheme);
    const std::string ipc = fmt::format("{}:", kIpcScheme);
    return {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "data:", asset}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"font-src", {"'self'", "data:"}},
        {"connect-src", {ipc}},
    };
}

}  // namespace

// The build part after the first '+' is split off first, then a pre-release after the first '-' of
// what remains: "1.2.3-rc.1+b.5" gives build "b.5" and pre-release "rc.1", and a '-' inside the
// build part never reaches the second step.
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion version;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || !parse_number(text.substr(0, first), version.major) ||
        !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(text.substr(second + 1), version.patch)) {
        return std::nullopt;
    }
    return version;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
    for (auto [a, b] : {std::pair{major, other.major}, std::pair{minor, other.minor},
                        std::pair{patch, other.patch}}) {
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    // Equal pre-release strings, both empty included, give 0; the build part is never consulted.
    if (pre_release == other.pre_release) {
        return 0;
    }
    // A version without a pre-release ranks above the same version with one.
    if (pre_release.empty() || other.pre_release.empty()) {
        return pre_release.empty() ? 1 : -1;
    }
    std::string_view left = pre_release;
    std::string_view right = other.pre_release;
    // Walks both pre-release strings field by field: "rc.1" against "rc.2" finds "rc" equal, then
    // 1 < 2 gives -1; "alpha" against "alpha.1" finds the fields equal, and the left one ends
    // first, so it gives -1.
    while (true) {
        const auto ldot = left.find('.');
        const auto rdot = right.find('.');
        const auto l = left.substr(0, ldot);
        const auto r = right.substr(0, rdot);
        std::uint64_t ln = 0;
        std::uint64_t rn = 0;
        const bool lnum = parse_number(l, ln);
        const bool rnum = parse_number(r, rn);
        int order = 0;
        if (lnum && rnum) {
            order = ln == rn ? 0 : (ln < rn ? -1 : 1);
        } else if (lnum != rnum) {
            order = lnum ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else {
            // A field with a leading zero such as "01" is not numeric for `parse_number`, so it
            // lands here; the comparison is by byte value, so "Beta" ranks below "alpha".
            order = l == r ? 0 : (l < r ? -1 : 1);
        }
        if (order != 0) {
            return order;
        }
        if (ldot == std::string_view::npos || rdot == std::string_view::npos) {
            if (ldot == rdot) {
                return 0;
            }
            return ldot == std::string_view::npos ? -1 : 1;  // fewer fields rank lower
        }
        left = left.substr(ldot + 1);
        right = right.substr(rdot + 1);
    }
}

std::string SemanticVersion::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) {
        text += "-" + pre_release;
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

// `ordered_json` keeps insertion order, so "endpoints" is written before "pubkey".
nlohmann::ordered_json AppConfiguration::plugin_settings() const {
    nlohmann::ordered_json updater_json;
    updater_json["endpoints"] = updater.endpoints;
    updater_json["pubkey"] = updater.pubkey;
    nlohmann::ordered_json settings;
    settings["updater"] = std::move(updater_json);
    return settings;
}

// For {"default-src", {"'self'"}} and {"img-src", {"'self'", "data:"}} this yields "default-src
// 'self'; img-src 'self' data:"; a directive with no sources contributes only its name.
std::string policy_text(std::span<const PolicyDirective> directives) {
    std::string text;
    for (const auto& directive : directives) {
        if (!text.empty()) {
            text += "; ";
        }
        text += directive.name;
        for (const auto& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

std::string user_agent(std::string_view version) {
    return fmt::format("VantorelDrive/{}", version);
}

std::string user_agent(const AppContext& context) {
    return user_agent(context.product.version.to_string());
}

Result<AppContext> generate_context(const AssetTable& assets) {
    // A version constant that does not parse stops everything before any configuration is built.
    const auto version = SemanticVersion::parse(kVersion);
    if (!version) {
        return fail(AppError::other(fmt::format("version invalide : {}", kVersion)));
    }

    AppConfiguration config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);
    config.windows.push_back(MainWindowSettings{
        .label = "main",
        .create = true,
        .url = "index.html",
        .title = std::string(kProductName),
        .width = 1180,
        .height = 760,
        .min_width = 940,
        .min_height = 600,
        .center = true,
    });
    config.security_policy = security_policy();
    config.tray = TrayConfig{.id = "main",
                             .template_image = true,
                             .menu_on_left_click = true,
                             .title = {},
                             .tooltip = {}};
    config.bundle = BundleSettings{
        {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
         "icons/icon.ico"},
        "",
    };
    config.build = BuildSettings{"http://localhost:1420", "../dist"};
    // The updater's endpoint and key come from build-time macros, so the endpoint check below is
    // the one check on values chosen when compiling.
    config.updater = UpdaterSettings{{VANTOREL_UPDATER_ENDPOINT}, VANTOREL_UPDATER_PUBKEY};
    if (!looks_like_url(config.build.dev_url, "http")) {
        return fail(AppError::other(fmt::format("URL invalide : {}", config.build.dev_url)));
    }
    for (const auto& endpoint : config.updater.endpoints) {
        // Each endpoint must be an https URL with a host that ends in "/latest.json"; the first
        // one that is not fails the whole context.
        if (!looks_like_url(endpoint, "https") || !endpoint.ends_with("/latest.json")) {
            return fail(
                AppError::other(fmt::format("point de mise à jour invalide : {}", endpoint)));
        }
    }

    // Every window label of every grant in the permission table must be non-empty; an empty one
    // fails the context and names its operation.
    const PermissionTable& permissions = permission_table();
    for (const auto& operation : permissions.allowed) {
        for (const auto& grant : operation.grants) {
            for (const auto& window : grant.windows) {
                if (window.empty()) {
                    return fail(AppError::other(
                        fmt::format("motif de fenêtre vide pour {}", operation.name)));
                }
            }
        }
    }

    // `permissions` points at the table `permission_table` returns, which is a constexpr object
    // with static storage, so the pointer never dangles.
    return AppContext{
        .config = std::move(config),
        .product =
            ProductInfo{
                .name = std::string(kProductName),
                .version = *version,
                .authors = "Vantorel",
                .description =
                    "Vantorel Drive \u2014 your Vantorel organization drive, on your desktop",
                .package_name = "vantorel-drive",
            },
        .assets = assets,
        .default_window_icon = default_window_icon(),
        .tray_icon = tray_icon_image(),
        .permissions = &permissions,
    };
}

}  // namespace vantorel::appconfig
