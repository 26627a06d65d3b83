/*
 * Checks the application context built from the embedded assets: the window, the content policy,
 * product data, plugin settings, the tray and icons, and the asset table itself. It also tests
 * SemanticVersion parsing and precedence against tables of valid and invalid strings. Each test
 * builds its own context through context(), so tests share no state.
 */
#include "appconfig/app_config.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vantorel::appconfig {
namespace {

AppContext context() {
    // Builds the context from the compiled-in asset table. The expectation reports a failed build
    // in whichever test called this.
    auto built = generate_context(embedded_assets());
    EXPECT_TRUE(built.has_value());
    return *built;
}

TEST(AppContext, MainWindowSettings) {
    const auto config = context().config;
    // Exactly one window is declared, and it is created at start.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_TRUE(main.create);
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Vantorel Drive");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1180, 760));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(940, 600));
    EXPECT_TRUE(main.center);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.visible);
}

TEST(AppContext, PolicyOpensNoNetworkConnection) {
    const auto config = context().config;
    // connect-src allows only the ipc scheme and no host, so the page cannot open a network
    // connection.
    EXPECT_EQ(policy_text(config.security_policy),
              "default-src 'self'; img-src 'self' data: vantorel-asset:; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src vantorel-ipc:");
}

TEST(AppContext, ProductInformation) {
    const auto product = context().product;
    EXPECT_EQ(product.name, "Vantorel Drive");
    EXPECT_EQ(product.version.to_string(), "0.2.0");
    EXPECT_EQ(product.version.major, 0u);
    EXPECT_EQ(product.version.minor, 2u);
    EXPECT_EQ(product.version.patch, 0u);
    EXPECT_EQ(product.authors, "Vantorel");
    // Only the description's length, 68, is pinned, not its text.
    EXPECT_EQ(product.description.size(), 68u);
    EXPECT_EQ(product.package_name, "vantorel-drive");
}

TEST(AppContext, UpdaterSettingsAreTheOnlyPluginSettings) {
    const auto settings = context().config.plugin_settings();
    // The updater is the only plugin with settings, and it holds exactly two keys.
    ASSERT_EQ(settings.size(), 1u);
    const auto& updater = settings.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.begin().key(), "endpoints");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    // Only the endpoint's scheme and final segment are checked, not the host.
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
    // Only the public key's length, 152 characters, is checked, not its value.
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(AppContext, TrayAndIcons) {
    const auto built = context();
    EXPECT_EQ(built.config.tray.id, "main");
    EXPECT_TRUE(built.config.tray.template_image);
    EXPECT_FALSE(built.config.tray.tooltip.has_value());
    ASSERT_NE(built.permissions, nullptr);
    for (const auto& [image, side] :
         {std::pair{built.default_window_icon, 32}, std::pair{built.tray_icon, 512}}) {
        if (image.empty()) {
            // GTEST_SKIP ends the whole test, but the tray checks above have already run.
            GTEST_SKIP() << "the icons are not part of this build";
        }
        EXPECT_EQ(image.width, side);
        EXPECT_EQ(image.height, side);
        // Four bytes per pixel, so the 32-pixel icon holds 32 × 32 × 4 = 4096 bytes.
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(side) * side * 4);
    }
}

TEST(EmbeddedAssets, SortedUniqueAndHoldingTheIndexPage) {
    const auto table = embedded_assets();
    ASSERT_FALSE(table.files.empty());
    // Strictly increasing paths prove, in one pass, that the table is sorted and has no
    // duplicates.
    for (std::size_t i = 1; i < table.files.size(); ++i) {
        EXPECT_LT(table.files[i - 1].path, table.files[i].path);
    }
    for (const auto& file : table.files) {
        EXPECT_TRUE(file.path.starts_with("/")) << file.path;
        auto found = table.get(file.path);
        ASSERT_TRUE(found.has_value()) << file.path;
        // Equal data pointers show that get returns a view of the embedded bytes, not a copy.
        EXPECT_EQ(found->data(), file.bytes.data());
    }
    // Lookups need the leading slash; the same name without it is not found.
    EXPECT_FALSE(table.get("index.html").has_value());
    EXPECT_FALSE(table.get("/nothing").has_value());
    ASSERT_TRUE(table.get("/index.html").has_value());
}

TEST(EmbeddedAssets, EveryFileTheIndexPageNamesIsEmbedded) {
    const auto table = embedded_assets();
    const auto index = *table.get("/index.html");
    const std::string page(index.begin(), index.end());
    EXPECT_NE(page.find("<title>Vantorel Drive</title>"), std::string::npos);
    // Captures only root-relative src and href targets. Relative or external references do not
    // start with a slash and are not checked.
    const std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
    int references = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
         it != std::sregex_iterator(); ++it) {
        ++references;
        EXPECT_TRUE(table.get((*it)[1].str()).has_value()) << (*it)[1].str();
    }
    // At least one reference must match, so a pattern that silently found nothing would fail.
    EXPECT_GT(references, 0);
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
    // The valid strings cover a prerelease, build metadata and hyphens inside identifiers. The
    // rejected ones have too few or too many parts, a leading zero, an empty identifier, a prefix
    // letter, a non-digit part or a sign.
    const std::pair<std::string_view, bool> cases[] = {
        {"0.2.0", true},       {"10.20.30", true},    {"1.0.0-rc.1", true}, {"1.0.0+build.5", true},
        {"1.0.0-a-b+c", true}, {"1.0", false},        {"1.0.0.0", false},   {"01.0.0", false},
        {"1.0.0-", false},     {"1.0.0-a..b", false}, {"v1.0.0", false},    {"", false},
        {"1.0.x", false},      {"-1.0.0", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(SemanticVersion::parse(text).has_value(), valid) << text;
    }
    // to_string rebuilds the same text, prerelease and build parts included.
    EXPECT_EQ(SemanticVersion::parse("1.0.0-rc.1+b7")->to_string(), "1.0.0-rc.1+b7");
}

TEST(SemanticVersion, PrecedenceOrder) {
    // Each is below the next.
    const char* ordered[] = {"0.1.9",      "0.2.0-alpha",  "0.2.0-alpha.1", "0.2.0-alpha.beta",
                             "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",
                             "0.2.0",      "0.2.1",        "0.10.0",        "1.0.0"};
    // Adjacent pairs each test one rule. Numeric identifiers compare as numbers (beta.2 below
    // beta.11) and minor 10 ranks above 2. A shorter prerelease ranks lower (alpha below alpha.1),
    // numeric ranks below alphanumeric (alpha.1 below alpha.beta), and any prerelease ranks below
    // its release.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const auto low = *SemanticVersion::parse(ordered[i]);
        const auto high = *SemanticVersion::parse(ordered[i + 1]);
        EXPECT_EQ(low.compare(high), -1) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(high.compare(low), 1) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata takes no part in precedence, so differing builds compare equal.
    EXPECT_EQ(SemanticVersion::parse("1.0.0+a")->compare(*SemanticVersion::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace vantorel::appconfig
