/*
 * Exercises the settings commands through a CommandsHarness, which bundles the app state, a
 * temporary fixture, a keychain and a timeline of published sync phases. Each test builds a
 * harness from chosen Settings and often seeds one state-db row with add_row. It then sends a
 * command by name with JSON arguments, through call for a reply object or answer for the raw reply
 * text. It checks the reply, the in-memory settings, the file read back by saved, and whether the
 * row survived. break_saving makes the next save fail, so tests can see which side effects happen
 * before a save and which are skipped after it fails.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/commands_support.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;
using test::error_json;

// Seeds exactly one state-db row so record_kept can tell whether a command emptied the record.
// ASSERT_TRUE inside a void helper returns only from this helper on failure, not from the calling
// test.
void add_row(app::AppState& state) {
    ASSERT_TRUE(state.db()->upsert(state::StateEntry{"/Z/a", false, 1, 2, 3, 4}));
}
bool record_kept(app::AppState& state) {
    // True only while the single row from add_row remains; a command that empties the record drops
    // the count to zero.
    return state.db()->load_all()->size() == 1;
}

config::Settings saved(CommandsHarness& h) {
    // Reads the settings file that the harness's dirs point to, so checks see what reached disk
    // rather than the in-memory copy.
    return config::load_settings(config::settings_path(h.context().app.dirs));
}

// The settings folder cannot be created: a file stands where its parent should be.
void break_saving(CommandsHarness& h) {
    // The blocker is written as a regular file, so a folder under it can never be created.
    const auto blocker = h.fixture().dir() / "blocker";
    std::ofstream(blocker) << "x";
    // Pointing the config folder beneath the blocker makes the next save fail while creating its
    // folder, which yields the "création de …" error the tests expect.
    h.context().app.dirs.config = blocker / "config";
}

// Trailing slashes, doubled slashes and "." segments compare equal to the stored root, so the
// seeded row survives. A different case, a suffix, an empty path or no previous root count as a
// change and empty the record. Whatever the comparison decides, the path is stored and saved
// exactly as sent.
TEST(SetSyncRoot, EmptiesTheRecordOnlyWhenTheFolderReallyChanges) {
    struct Case {
        std::optional<std::string> before;
        std::string sent;
        bool kept;
    };
    // Each row gives the previous root (nullopt for none), the path sent, and whether the seeded
    // row should survive.
    const Case cases[] = {
        {std::nullopt, "/home/u/Drive", false},     {"/home/u/Drive", "/home/u/Drive", true},
        {"/home/u/Drive", "/home/u/Drive/", true},  {"/home/u/Drive", "/home//u/./Drive/.", true},
        {"/home/u/Drive/", "/home/u/Drive", true},  {"/home/u/Drive", "/home/u/drive", false},
        {"/home/u/Drive", "/home/u/Drive2", false}, {"/home/u/Drive", "", false},
    };
    for (const auto& c : cases) {
        auto s = config::Settings::defaults();
        if (c.before) {
            s.sync_root = *c.before;
        }
        // A fresh harness for each case, so rows, files and state never carry over between cases.
        CommandsHarness h(s);
        add_row(h.state());
        // On success the reply value carries the new settings as JSON, including syncRoot.
        auto reply = h.call("set_sync_root", {{"path", c.sent}});
        ASSERT_TRUE(reply && reply->ok) << c.sent;
        EXPECT_EQ(reply->value["syncRoot"], c.sent);
        EXPECT_EQ(record_kept(h.state()), c.kept) << c.sent;
        // Stored as sent, and saved.
        EXPECT_EQ(h.state().settings()->sync_root, std::filesystem::path(c.sent));
        EXPECT_EQ(saved(h).sync_root, std::filesystem::path(c.sent));
    }
}

// A successful set_sync_root installs a watcher and starts one sync run. With no account
// connected, that run publishes only the "disabled" phase.
TEST(SetSyncRoot, StartsWatchingTheNewFolderAndASync) {
    CommandsHarness h;
    const auto root = h.fixture().dir() / "Drive";
    // The folder exists before the call, so the watcher is given a real directory.
    std::filesystem::create_directories(root);
    auto reply = h.call("set_sync_root", {{"path", root.string()}});
    ASSERT_TRUE(reply && reply->ok);
    // The watcher sits in a guarded slot; with returns a result that value() unwraps.
    EXPECT_TRUE(h.state().watcher_slot().with([](auto& w) { return w != nullptr; }).value());
    // Not connected: the one-off run publishes "disabled".
    EXPECT_TRUE(h.fixture().timeline().wait_until([](const auto& sent) { return !sent.empty(); }));
    EXPECT_EQ(h.fixture().timeline().phases(), std::vector<std::string>{"disabled"});
}

// The root is changed in memory and the record emptied before the save is tried. A failed save
// reports the error but skips the watcher restart and the sync. The settings lock is released
// without being poisoned.
TEST(SetSyncRoot, AFailedSaveKeepsTheNewRootAndTheEmptiedRecordAndReleasesTheLock) {
    auto s = config::Settings::defaults();
    s.sync_root = "/old";
    CommandsHarness h(s);
    add_row(h.state());
    break_saving(h);
    auto reply = h.call("set_sync_root", {{"path", "/new"}});
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok);
    EXPECT_EQ(reply->value["code"], "other");
    // The folder-creation error from the save reaches the reply unchanged.
    EXPECT_TRUE(reply->value["message"].get<std::string>().starts_with("création de "));
    EXPECT_EQ(h.state().settings()->sync_root, std::filesystem::path("/new"));
    EXPECT_FALSE(record_kept(h.state()));
    // No watcher restart and no sync after a failed save.
    EXPECT_TRUE(h.fixture().timeline().phases().empty());
    // The failure is returned rather than thrown out of the lock holder, so the slot stays usable.
    EXPECT_FALSE(h.state().settings_slot().poisoned());
    // This proves the lock can still be taken. set_notifications changes the flag in memory, then
    // its own save fails on the same blocked folder, so the raw answer starts with "ERR ".
    EXPECT_EQ(h.answer("set_notifications", {{"enabled", false}}).substr(0, 4), "ERR ");
    EXPECT_FALSE(h.state().settings()->notifications);
}

// Unlike set_sync_root, zones are compared byte for byte. A different case or a trailing slash on
// the stored zone counts as a change and empties the record.
TEST(SetSyncZone, ComparesBytes) {
    struct Case {
        std::optional<std::string> before;
        std::string sent;
        bool kept;
    };
    const Case cases[] = {
        {std::nullopt, "/Mon Drive", false},   {"/Mon Drive", "/Mon Drive", true},
        {"/Mon Drive", "/Mon Drive 2", false}, {"/Mon Drive", "/mon drive", false},
        {"/Mon Drive/", "/Mon Drive", false},
    };
    for (const auto& c : cases) {
        auto s = config::Settings::defaults();
        // Assigned even when nullopt, so the "no previous zone" case really starts without one.
        s.sync_zone = c.before;
        CommandsHarness h(s);
        add_row(h.state());
        auto reply = h.call("set_sync_zone", {{"path", c.sent}});
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->value["syncZone"], c.sent);
        EXPECT_EQ(record_kept(h.state()), c.kept) << c.sent;
        // The saved optional holds the text exactly as sent.
        EXPECT_EQ(saved(h).sync_zone, c.sent);
    }
}

// Only "/" and one name that every server reads as itself is a zone; anything
// else would make the next pass read the drive's root, another zone's folder
// or a place of the server's own choosing.
TEST(SetSyncZone, TakesOnlyAZonePath) {
    // The refused list covers empty input, the root alone, a relative name, a trailing slash, a
    // nested path, dot segments, backslashes, and compatibility forms that fold to "." or "/".
    const std::string refused[] = {
        "",
        "/",
        "//",
        "Mon Drive",
        "/Mon Drive/",
        "/Mon Drive/Z",
        "/Mon Drive/..",
        "/..",
        "/.",
        "/Mon\\Drive",
        "/..\\Autre",
        "/\u2025",        // "‥", whose compatibility form is ".."
        "/\uFF0E\uFF0E",  // "．．"
        "/\uFF0E",        // "．"
        "/a\uFF0Fb",      // "a／b", a "/" in compatibility form
    };
    auto s = config::Settings::defaults();
    s.sync_zone = "/Avant";
    // Each refused zone gets a fresh harness built from the same settings with "/Avant", so every
    // refusal starts from the same state.
    for (const auto& zone : refused) {
        CommandsHarness h(s);
        add_row(h.state());
        // The refusal quotes the path as sent, between French quotation marks.
        EXPECT_EQ(h.answer("set_sync_zone", {{"path", zone}}),
                  error_json(AppError::other("Zone invalide : « " + zone +
                                             " ». Une zone est un dossier à la racine du drive, "
                                             "comme « /Mon Drive ».")))
            << zone;
        // Nothing saved, nothing emptied, no pass started.
        EXPECT_EQ(h.state().settings()->sync_zone, "/Avant") << zone;
        // No settings file exists afterwards, so the refusal comes before any save is tried.
        EXPECT_FALSE(std::filesystem::exists(config::settings_path(h.context().app.dirs))) << zone;
        EXPECT_TRUE(record_kept(h.state())) << zone;
        EXPECT_TRUE(h.fixture().timeline().phases().empty()) << zone;
    }
    // Names as long as a file system holds are taken, one byte more is not;
    // the text quoted in the refusal is cut.
    CommandsHarness h(s);
    // 255 bytes after the slash is exactly the per-name limit that the later message states.
    const std::string longest = "/" + std::string(255, 'z');
    // Only the start of the reply is checked; a successful reply here is state JSON that opens
    // with the connected key.
    EXPECT_EQ(h.answer("set_sync_zone", {{"path", longest}}).substr(0, 14), R"({"connected":f)");
    // 254 'z' plus "é", which is two bytes in UTF-8, makes 256 bytes. That is one byte over the
    // limit, although the name is still 255 characters.
    const std::string too_long = "/" + std::string(254, 'z') + "é";
    auto reply = h.call("set_sync_zone", {{"path", too_long}});
    ASSERT_TRUE(reply);
    // The quoted name drops the leading slash and is cut to 120 bytes followed by an ellipsis.
    EXPECT_EQ(reply->value, AppError::other("nom trop long dans le chemin distant (256 octets pour "
                                            "255 au plus) : " +
                                            std::string(120, 'z') + "…")
                                .to_json());
    // 1 << 20 is 1048576 'z'; with the slash that gives 1048577 bytes, over the 4096-byte limit
    // for the whole path. This quote keeps the slash, so it is "/" plus 119 'z', again 120 bytes
    // before the ellipsis.
    const std::string huge = "/" + std::string(1 << 20, 'z');
    reply = h.call("set_sync_zone", {{"path", huge}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value["message"],
              "chemin distant trop long (1048577 octets pour 4096 au plus) : /" +
                  std::string(119, 'z') + "…");
    // Both refusals left the zone at the longest name accepted earlier.
    EXPECT_EQ(h.state().settings()->sync_zone, longest);
}

// The reply echoes the new flag, and the flag reaches the file.
TEST(SetNotifications, SavesTheFlag) {
    CommandsHarness h;
    auto reply = h.call("set_notifications", {{"enabled", false}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value["notifications"], false);
    EXPECT_FALSE(saved(h).notifications);
}

// Helpers for set_hosts: settings with an account, the current client's base URL, and a way to
// plant a client.
class SetHosts : public ::testing::Test {
  protected:
    // Settings with a WebDAV URL and a username, so set_hosts has an account to keep or sign out.
    static config::Settings with_user(std::string webdav) {
        auto s = config::Settings::defaults();
        s.webdav_url = std::move(webdav);
        s.username = "u@example.org";
        return s;
    }
    // "(none)" stands for no client, so one string comparison covers both outcomes.
    static std::string client_base(CommandsHarness& h) {
        auto client = h.state().client();
        return client ? client->base_url() : "(none)";
    }
    // Creates a client on the given base and puts it in the client slot under its lock; the ASSERT
    // fails if the slot cannot be taken.
    static void hold_client(CommandsHarness& h, const std::string& base) {
        auto client = webdav::WebDavClient::create(base, "u@example.org", "old");
        ASSERT_TRUE(h.state().client_slot().with([&](auto& slot) { slot = *client; }));
    }
};

// Trailing slashes are stripped from both URLs before saving. The stripped URL sent is compared
// with the stored URL as it stands. So a stored URL ending in "/" differs from the same text sent
// again, and a case change in the host also counts. If the URL is the same, the client is rebuilt
// from the keyring token. If it differs, the account is signed out and its token, names, zone and
// lists are cleared.
TEST_F(SetHosts, TrailingSlashesAreRemovedAndAChangedWebDavUrlSignsTheAccountOut) {
    struct Case {
        std::string stored;
        std::string sent;
        bool same;
    };
    const Case cases[] = {
        {"https://dav.example", "https://dav.example//", true},
        {"https://dav.example", "https://dav.example", true},
        {"https://dav.example", "https://other.example/", false},
        {"https://dav.example", "https://DAV.example", false},
        // A hand-edited file with a trailing "/": the same URL sent again differs.
        {"https://dav.example/", "https://dav.example/", false},
    };
    for (const auto& c : cases) {
        auto s = with_user(c.stored);
        s.sync_root = "/home/u/Drive";
        s.sync_zone = "/Z";
        s.org = "Acme";
        s.forced_readonly = {"/Z"};
        CommandsHarness h(s);
        // The token is filed under the stored URL and the username, the owner whose entry the
        // command reuses or removes.
        const keychain::TokenOwner owner{c.stored, "u@example.org"};
        ASSERT_TRUE(h.keychain().store_token(owner, "tok"));
        hold_client(h, c.stored);
        add_row(h.state());
        // The app URL carries three trailing slashes to show that stripping applies to both
        // fields.
        auto reply = h.call("set_hosts", {{"webdavUrl", c.sent}, {"appUrl", "https://new.app///"}});
        ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
        EXPECT_EQ(record_kept(h.state()), c.same) << c.stored << " -> " << c.sent;
        auto expected = c.sent;
        // Strips every trailing slash, so a URL ending in "//" loses both. This mirrors what the
        // command stores.
        while (expected.ends_with('/')) {
            expected.pop_back();
        }
        EXPECT_EQ(reply->value["webdavUrl"], expected);
        EXPECT_EQ(reply->value["appUrl"], "https://new.app");
        const auto file = saved(h);
        EXPECT_EQ(file.webdav_url, expected);
        if (c.same) {
            // Rebuilt from the keyring's token with the stored URL; the
            // account's choices stay.
            EXPECT_EQ(client_base(h), expected);
            EXPECT_EQ(reply->value["connected"], true);
            EXPECT_EQ(h.keychain().peek(owner), "tok");
            EXPECT_EQ(file.sync_zone, "/Z");
            EXPECT_EQ(file.forced_readonly, std::vector<std::string>{"/Z"});
            continue;
        }
        // Another drive: the account is signed out, its token gone, and
        // nothing of it is kept for the drive at the new address.
        EXPECT_EQ(client_base(h), "(none)") << c.sent;
        EXPECT_EQ(reply->value["connected"], false);
        EXPECT_TRUE(reply->value["username"].is_null());
        EXPECT_TRUE(reply->value["org"].is_null());
        EXPECT_TRUE(reply->value["syncRoot"].is_null());
        EXPECT_TRUE(reply->value["syncZone"].is_null());
        // Checked by username rather than by owner.
        EXPECT_FALSE(h.keychain().holds_any_of("u@example.org"));
        EXPECT_EQ(file.username, std::nullopt);
        EXPECT_EQ(file.sync_root, std::nullopt);
        EXPECT_TRUE(file.forced_readonly.empty());
    }
}

// With no token in the keyring for the unchanged URL, no client can be rebuilt, so the planted
// client stays. The app URL is still updated.
TEST_F(SetHosts, WithoutAKeyringItemTheOldClientStays) {
    CommandsHarness h(with_user("https://dav.example"));
    hold_client(h, "https://dav.example");
    auto reply =
        h.call("set_hosts", {{"webdavUrl", "https://dav.example"}, {"appUrl", "https://a"}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(client_base(h), "https://dav.example");
    // Stored as sent, since it has no trailing slash.
    EXPECT_EQ(h.state().settings()->app_url, "https://a");
}

// The token goes first: a keyring that refuses leaves everything as it was.
TEST_F(SetHosts, AKeyringFailureChangesNothing) {
    CommandsHarness h(with_user("https://dav.example"));
    hold_client(h, "https://dav.example");
    add_row(h.state());
    h.keychain().set_failure(AppError::keychain("locked"));
    EXPECT_EQ(h.answer("set_hosts", {{"webdavUrl", "https://b.example"}, {"appUrl", "https://a"}}),
              error_json(AppError::keychain("locked")));
    EXPECT_EQ(h.state().settings()->webdav_url, "https://dav.example");
    EXPECT_EQ(h.state().settings()->username, "u@example.org");
    EXPECT_TRUE(record_kept(h.state()));
    EXPECT_EQ(client_base(h), "https://dav.example");
}

// After a URL change whose save fails, the new URL is kept in memory but the record is not
// emptied. This is the reverse of set_sync_root, which empties the record before saving.
TEST_F(SetHosts, AFailedSaveEmptiesNothing) {
    CommandsHarness h(with_user("https://dav.example"));
    add_row(h.state());
    break_saving(h);
    auto reply = h.call("set_hosts", {{"webdavUrl", "https://b.example"}, {"appUrl", "https://a"}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(record_kept(h.state()));
    EXPECT_EQ(h.state().settings()->webdav_url, "https://b.example");
}

// For one path, true moves it to the writable list, false moves it to the read-only list, and null
// removes it from both. Every copy of the path is removed first, as the {"/A","/B","/A"} case
// shows, leaving {"/B"}. Matching is byte-exact, so "/a" and "/A/" stay and "/A" is appended at
// the end. The reply is JSON null.
TEST(SetZoneWritable, MaintainsTheTwoLists) {
    struct Case {
        std::vector<std::string> writable_before, readonly_before;
        nlohmann::json writable;
        std::vector<std::string> writable_after, readonly_after;
    };
    const Case cases[] = {
        {{}, {"/A", "/B", "/A"}, true, {"/A"}, {"/B"}},
        {{"/B", "/A"}, {}, false, {"/B"}, {"/A"}},
        {{"/A"}, {"/A"}, nullptr, {}, {}},
        {{"/a", "/A/"}, {}, true, {"/a", "/A/", "/A"}, {}},
    };
    for (const auto& c : cases) {
        auto s = config::Settings::defaults();
        s.forced_writable = c.writable_before;
        s.forced_readonly = c.readonly_before;
        CommandsHarness h(s);
        EXPECT_EQ(h.answer("set_zone_writable", {{"path", "/A"}, {"writable", c.writable}}),
                  "null");
        EXPECT_EQ(saved(h).forced_writable, c.writable_after);
        EXPECT_EQ(saved(h).forced_readonly, c.readonly_after);
    }
}

}  // namespace
}  // namespace vantorel::commands
