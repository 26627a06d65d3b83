/*
 * Checks the shell's permission helpers against the app's own permission table. is_allowed decides
 * an operation for a Caller made of a window label and an origin. url_in_scope filters the URLs
 * the opener may hand on, path_in_scope keeps paths inside the given folders, and glob_match
 * supplies the * matching. The tests pin the exact list the page may use, refuse everything else
 * and every other caller, and show that denial lists override allow lists.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include "appconfig/permissions.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::shell {
namespace {

using appconfig::Origin;
namespace fs = std::filesystem;

// The only kind of caller the real table grants anything to: window "main" with a local origin.
const Caller kMainPage{"main", Origin::Local};

TEST(PermissionTable, AllowsWhatThePageUsesToItsOwnPageInMain) {
    const auto& table = appconfig::permission_table();
    for (std::string_view op : {"app.version",
                                "app.name",
                                "event.listen",
                                "event.unlisten",
                                "dialog.open",
                                "dialog.message",
                                "opener.open_url",
                                "opener.open_path",
                                "opener.reveal_item_in_dir",
                                "autostart.enable",
                                "autostart.disable",
                                "autostart.is_enabled",
                                "updater.check",
                                "updater.download_and_install",
                                "process.restart",
                                "log.log",
                                "window.is_visible",
                                "window.internal_toggle_maximize",
                                "webview.internal_toggle_devtools",
                                "tray.set_icon",
                                "menu.popup",
                                "path.join",
                                "image.size",
                                "resources.close"}) {
        // Each operation the page relies on must be granted to its own page in main.
        EXPECT_TRUE(is_allowed(table, op, kMainPage)) << op;
    }
}

// The list includes near misses. The empty name and "app" name no operation, and "app.versions"
// only extends the allowed "app.version", so names are matched whole, not by prefix.
TEST(PermissionTable, RefusesEverythingElse) {
    const auto& table = appconfig::permission_table();
    for (std::string_view op : {"dialog.save",
                                "process.exit",
                                "notification.notify",
                                "notification.is_permission_granted",
                                "notification.request_permission",
                                "window.hide",
                                "window.show",
                                "window.close",
                                "window.set_title",
                                "window.create",
                                "webview.create_webview",
                                "webview.set_webview_size",
                                "webview.clear_all_browsing_data",
                                "app.hide",
                                "app.show",
                                "app.set_theme",
                                "app.default_window_icon",
                                "app.remove_data_store",
                                "shell.execute",
                                "fs.read_file",
                                "",
                                "app",
                                "app.versions"}) {
        EXPECT_FALSE(is_allowed(table, op, kMainPage)) << op;
    }
}

// Every allowed entry is refused to another window, to a remote origin and to "main-2". The last
// shows that the grant is not a prefix match on "main".
TEST(PermissionTable, NothingForAnotherWindowOrARemotePage) {
    const auto& table = appconfig::permission_table();
    for (const auto& entry : table.allowed) {
        EXPECT_FALSE(is_allowed(table, entry.name, {"other", Origin::Local})) << entry.name;
        EXPECT_FALSE(is_allowed(table, entry.name, {"main", Origin::Remote})) << entry.name;
        EXPECT_FALSE(is_allowed(table, entry.name, {"main-2", Origin::Local})) << entry.name;
    }
}

// These are static arrays for hand-built tables: a single grant for a local origin and any window
// label.
constexpr std::string_view kAnyWindow[] = {"*"};
constexpr appconfig::CommandGrant kAnyGrant[] = {{Origin::Local, kAnyWindow}};

TEST(PermissionTable, ADeniedGrantWins) {
    const auto& grants = kAnyGrant;
    const appconfig::AllowedOperation allowed[] = {{"dialog.open", grants}};
    const appconfig::AllowedOperation denied[] = {{"dialog.open", grants}};
    EXPECT_TRUE(is_allowed({allowed, {}, {}}, "dialog.open", {"any", Origin::Local}));
    // Listing the same operation as denied refuses what the allowed list grants.
    EXPECT_FALSE(is_allowed({allowed, denied, {}}, "dialog.open", {"any", Origin::Local}));
}

TEST(OpenerScope, MailTelephoneAndWebLinksOnly) {
    const auto& scope = appconfig::permission_table().opener_scope;
    // Only http, https, mailto and tel pass. The scheme must begin the text exactly, so a leading
    // space or "httpx" fails. The app's own scheme and file URLs are refused.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://app.vantorel.example/pair?x=1", true},
        {"http://example.org", true},
        {"mailto:support@vantorel.example", true},
        {"tel:+33123456789", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/", false},
        {"vantorel://app/", false},
        {"smb://server/share", false},
        {" https://example.org", false},
        {"httpx://example.org", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(url_in_scope(scope, url), allowed) << url;
    }
}

TEST(OpenerScope, ADeniedPatternWins) {
    constexpr std::string_view allow[] = {"https://*"};
    constexpr std::string_view deny[] = {"https://*.internal/*"};
    const appconfig::UrlScope scope{allow, deny};
    // The allow pattern matches both URLs, but the deny pattern takes the second one.
    EXPECT_TRUE(url_in_scope(scope, "https://example.org/"));
    EXPECT_FALSE(url_in_scope(scope, "https://wiki.internal/page"));
}

// Paths are judged after resolving ".." and links, and containment is by whole components. A path
// that does not exist yet is still allowed. Relative and empty paths are refused, and an empty
// folder list refuses everything.
TEST(OpenerPaths, OnlyInsideTheGivenFolders) {
    test::TempDir dir;
    const fs::path root = dir.path() / "Drive";
    const fs::path preview = dir.path() / "cache" / "apercu";
    fs::create_directories(root / "Projets");
    fs::create_directories(preview);
    // A link inside the root that points at /etc, used to show that a path is judged by where it
    // leads.
    fs::create_directory_symlink("/etc", root / "lien");
    const fs::path folders[] = {root, preview};
    struct Case {
        fs::path path;
        bool allowed;
    };
    const Case cases[] = {
        {root, true},
        {root / "Projets" / "plan.pdf", true},
        {root / "pas encore là" / "x.txt", true},
        {preview / "note.txt", true},
        {root / ".." / "cache" / "apercu" / "note.txt", true},
        {"/etc/passwd", false},
        {root / ".." / ".." / "etc" / "passwd", false},
        // A link inside the folder leads where it points.
        {root / "lien" / "passwd", false},
        // A sibling whose name starts like the folder is not inside it.
        {dir.path() / "Drive2" / "a.txt", false},
        {dir.path() / "cache", false},
        {"Drive/a.txt", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_in_scope(folders, c.path), c.allowed) << c.path;
    }
    EXPECT_FALSE(path_in_scope({}, root / "a.txt"));
}

// Without *, the pattern must equal the whole text. A * matches any run of text, even an empty
// one, so "a*b*c" needs a c at the end and fails on "a-c-b".
TEST(GlobMatch, StarIsAnyText) {
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("main", "mai"));
    EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
    EXPECT_FALSE(glob_match("a*b*c", "a-c-b"));
    EXPECT_TRUE(glob_match("tel:*", "tel:"));
    EXPECT_FALSE(glob_match("tel:*", "tel"));
}

}  // namespace
}  // namespace vantorel::shell
