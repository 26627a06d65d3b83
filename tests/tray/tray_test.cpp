/*
 * Tests the tray logic without a desktop session. It covers menu and icon event routing, the log
 * line for a failed folder opening, and what build_tray and build_configured_icon ask a host to
 * create. FakeHost stands in for the status-notifier host: it records every IconSpec it receives
 * and lets the test fire icon and menu events through the base class's dispatch functions, as a
 * status bar would. Counts tallies the three actions that actions_for builds.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::tray {
namespace {

struct Counts {
    int show = 0;
    int reveal = 0;
    int quit = 0;
};

// Builds the three actions over counts, captured by reference so the caller sees the tallies.
// reveal_result is copied in and returned by the folder action, which lets a test simulate a
// failure.
TrayActions actions_for(Counts& counts, Status reveal_result = {}) {
    return {
        [&counts] { ++counts.show; },
        [&counts, reveal_result] {
            ++counts.reveal;
            return reveal_result;
        },
        [&counts] { ++counts.quit; },
    };
}

// Keeps what it was given and lets the test fire events like a status bar.
class FakeHost final : public TrayHost {
  public:
    struct Icon final : TrayIcon {
        std::string name;
        const std::string& id() const override { return name; }
    };
    // Records the spec, passes it to register_handlers so that click and choose can reach its
    // handlers, and returns an icon whose id is the spec's id.
    Result<std::unique_ptr<TrayIcon>> create(const IconSpec& spec) override {
        specs.push_back(spec);
        register_handlers(spec);
        auto icon = std::make_unique<Icon>();
        icon->name = spec.id;
        return std::unique_ptr<TrayIcon>(std::move(icon));
    }
    void click(const std::string& id, IconEvent event) const { dispatch_icon(id, event); }
    void choose(std::string_view entry) const { dispatch_menu(entry); }
    std::vector<IconSpec> specs;
};

TEST(TrayMenu, EachEntryRunsItsAction) {
    struct Case {
        const char* entry;
        Counts expected;
    };
    // Unknown and empty entry names run no action.
    const Case cases[] = {
        {"open", {1, 0, 0}},  {"folder", {0, 1, 0}}, {"quit", {0, 0, 1}},
        {"other", {0, 0, 0}}, {"", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        Counts counts;
        on_tray_menu_event(actions_for(counts), c.entry);
        EXPECT_EQ(counts.show, c.expected.show) << c.entry;
        EXPECT_EQ(counts.reveal, c.expected.reveal) << c.entry;
        EXPECT_EQ(counts.quit, c.expected.quit) << c.entry;
    }
}

TEST(TrayMenu, FolderFailureWritesOneWarnLine) {
    test::TempDir dir;
    auto file = dir.path() / "log.txt";
    // Logging goes only to the file, so the file's full content can be checked.
    ASSERT_TRUE(log::init({.to_stdout = false, .file = file}));
    Counts counts;
    on_tray_menu_event(actions_for(counts, fail(AppError::other("Aucun dossier local choisi."))),
                       "folder");
    ASSERT_TRUE(log::init({}));
    std::ifstream in(file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // A folder failure must produce one warning line, tagged with the tray module and carrying the
    // error's message. Counting newlines rules out any extra line, and neither the show nor the
    // quit action may run.
    EXPECT_NE(text.find("[WARN][vantorel_drive_lib::tray] dossier local non ouvert : Aucun "
                        "dossier local choisi.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(counts.show + counts.quit, 0);
}

TEST(TrayIcon, OnlyTheLeftButtonsReleaseShowsTheWindow) {
    using K = IconEvent::Kind;
    struct Case {
        IconEvent event;
        int shows;
    };
    // Only the release of the left button (Click, Left, Up) shows the window. A press, other
    // buttons, double clicks and pointer movement do nothing, and no event reveals the folder or
    // quits.
    const Case cases[] = {
        {{K::Click, MouseButton::Left, ButtonState::Up}, 1},
        {{K::Click, MouseButton::Left, ButtonState::Down}, 0},
        {{K::Click, MouseButton::Right, ButtonState::Up}, 0},
        {{K::Click, MouseButton::Middle, ButtonState::Up}, 0},
        {{K::DoubleClick, MouseButton::Left, ButtonState::Up}, 0},
        {{K::Enter, MouseButton::Left, ButtonState::Up}, 0},
        {{K::Move, MouseButton::Left, ButtonState::Up}, 0},
        {{K::Leave, MouseButton::Left, ButtonState::Up}, 0},
    };
    for (const auto& c : cases) {
        Counts counts;
        on_tray_icon_event(actions_for(counts), c.event);
        EXPECT_EQ(counts.show, c.shows);
        EXPECT_EQ(counts.reveal + counts.quit, 0);
    }
}

TEST(BuildTray, ProgramIconHasItsMenuAndServesClicksOnTheConfiguredIcon) {
    FakeHost host;
    Counts counts;
    auto context = appconfig::generate_context({});
    ASSERT_TRUE(context);
    ASSERT_TRUE(build_configured_icon(host, context->config.tray));
    ASSERT_TRUE(build_tray(host, actions_for(counts)));
    ASSERT_EQ(host.specs.size(), 2u);
    // The configured icon is built first, so it is specs[0]: a 512-pixel image with no menu,
    // tooltip or icon handler.
    const IconSpec& configured = host.specs[0];
    EXPECT_EQ(configured.id, "main");
    EXPECT_EQ(configured.image.width, 512);
    EXPECT_TRUE(configured.menu.empty());
    EXPECT_FALSE(configured.tooltip);
    EXPECT_FALSE(configured.on_icon);

    const IconSpec& own = host.specs[1];
    // Both icons share the id "main".
    EXPECT_EQ(own.id, "main");
    EXPECT_EQ(own.image.width, 32);
    EXPECT_EQ(own.tooltip, "Vantorel Drive");
    EXPECT_FALSE(own.menu_on_left_click);
    ASSERT_EQ(own.menu.size(), 4u);
    EXPECT_EQ(own.menu[0].id, "open");
    EXPECT_EQ(own.menu[0].label, "Ouvrir Vantorel Drive");
    EXPECT_EQ(own.menu[1].id, "folder");
    EXPECT_EQ(own.menu[1].label, "Ouvrir le dossier local");
    EXPECT_TRUE(own.menu[2].separator);
    EXPECT_EQ(own.menu[3].id, "quit");
    EXPECT_EQ(own.menu[3].label, "Quitter");

    // The click and the menu choice are dispatched under the shared id "main" and reach the
    // program icon's handlers.
    host.click("main", {IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
    EXPECT_EQ(counts.show, 1);
    host.choose("quit");
    EXPECT_EQ(counts.quit, 1);
}

TEST(BuildTray, TheConfiguredIconFollowsTheConfiguration) {
    FakeHost host;
    // A non-default configuration whose id, title, tooltip and left-click setting must reach the
    // spec unchanged.
    const appconfig::TrayConfig config{.id = "secondary",
                                       .template_image = true,
                                       .menu_on_left_click = false,
                                       .title = "Titre",
                                       .tooltip = "Bulle"};
    ASSERT_TRUE(build_configured_icon(host, config));
    ASSERT_EQ(host.specs.size(), 1u);
    EXPECT_EQ(host.specs[0].id, "secondary");
    EXPECT_EQ(host.specs[0].title, "Titre");
    EXPECT_EQ(host.specs[0].tooltip, "Bulle");
    EXPECT_FALSE(host.specs[0].menu_on_left_click);
}

TEST(BuildTray, FailsWithoutTheWindowIcon) {
    FakeHost host;
    Counts counts;
    // An empty RgbaImage as the window icon makes build_tray fail before it asks the host for any
    // icon.
    auto built = build_tray(host, actions_for(counts), appconfig::RgbaImage{});
    ASSERT_FALSE(built);
    EXPECT_TRUE(host.specs.empty());
}

}  // namespace
}  // namespace vantorel::tray
