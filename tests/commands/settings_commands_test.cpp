#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/commands_support.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;
using test::error_json;

void add_row(app::AppState& state) {
    ASSERT_TRUE(state.db()->upsert(state::StateEntry{"/Z/a", false, 1, 2, 3, 4}));
}
bool record_kept(app::AppState& state) {
    return state.db()->load_all()->size() == 1;
}

config::Settings saved(CommandsHarness& h) {
    return config::load_settings(config::settings_path(h.context().app.dirs));
}

// The settings folder cannot be created: a file stands where its parent should be.
void break_saving(CommandsHarness& h) {
    const auto blocker = h.fixture().dir() / "blocker";
    std::ofstream(blocker) << "x";
    h.context().app.dirs.config = blocker / "config";
}

TEST(SetSyncRoot, EmptiesTheRecordOnlyWhenTheFolderReallyChanges) {
    struct Case {
        std::optional<std::string> before;
        std::string sent;
        bool kept;
    };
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
        CommandsHarness h(s);
        add_row(h.state());
        auto reply = h.call("set_sync_root", {{"path", c.sent}});
        ASSERT_TRUE(reply && reply->ok) << c.sent;
        EXPECT_EQ(reply->value["syncRoot"], c.sent);
        EXPECT_EQ(record_kept(h.state()), c.kept) << c.sent;
        // Stored as sent, and saved.
        EXPECT_EQ(h.state().settings()->sync_root, std::filesystem::path(c.sent));
        EXPECT_EQ(saved(h).sync_root, std::filesystem::path(c.sent));
    }
}

TEST(SetSyncRoot, StartsWatchingTheNewFolderAndASync) {
    CommandsHarness h;
    const auto root = h.fixture().dir() / "Drive";
    std::filesystem::create_directories(root);
    auto reply = h.call("set_sync_root", {{"path", root.string()}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_TRUE(h.state().watcher_slot().with([](auto& w) { return w != nullptr; }).value());
    // Not connected: the one-off run publishes "disabled".
    EXPECT_TRUE(h.fixture().timeline().wait_until([](const auto& sent) { return !sent.empty(); }));
    EXPECT_EQ(h.fixture().timeline().phases(), std::vector<std::string>{"disabled"});
}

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
    EXPECT_TRUE(reply->value["message"].get<std::string>().starts_with("création de "));
    EXPECT_EQ(h.state().settings()->sync_root, std::filesystem::path("/new"));
    EXPECT_FALSE(record_kept(h.state()));
    // No watcher restart and no sync after a failed save.
    EXPECT_TRUE(h.fixture().timeline().phases().empty());
    EXPECT_FALSE(h.state().settings_slot().poisoned());
    EXPECT_EQ(h.answer("set_notifications", {{"enabled", false}}).substr(0, 4), "ERR ");
    EXPECT_FALSE(h.state().settings()->notifications);
}

TEST(SetSyncZone, ComparesBytes) {
    struct Case {
        std::optional<std::string> before;
        std::string sent;
        bool kept;
    };
    const Case cases[] = {
        {std::nullopt, "/Mon Drive", false},
        {"/Mon Drive", "/Mon Drive", true},
        {"/Mon Drive", "/Mon Drive/", false},
        {"/Mon Drive", "/mon drive", false},
        {"/Mon Drive", "", false},
    };
    for (const auto& c : cases) {
        auto s = config::Settings::defaults();
        s.sync_zone = c.before;
        CommandsHarness h(s);
        add_row(h.state());
        auto reply = h.call("set_sync_zone", {{"path", c.sent}});
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->value["syncZone"], c.sent);
        EXPECT_EQ(record_kept(h.state()), c.kept) << c.sent;
        EXPECT_EQ(saved(h).sync_zone, c.sent);
    }
}

TEST(SetNotifications, SavesTheFlag) {
    CommandsHarness h;
    auto reply = h.call("set_notifications", {{"enabled", false}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value["notifications"], false);
    EXPECT_FALSE(saved(h).notifications);
}

class SetHosts : public ::testing::Test {
  protected:
    static config::Settings with_user(std::string webdav) {
        auto s = config::Settings::defaults();
        s.webdav_url = std::move(webdav);
        s.username = "u@example.org";
        return s;
    }
    static std::string client_base(CommandsHarness& h) {
        auto client = h.state().client();
        return client ? client->base_url() : "(none)";
    }
    static void hold_client(CommandsHarness& h, const std::string& base) {
        auto client = webdav::WebDavClient::create(base, "u@example.org", "old");
        ASSERT_TRUE(h.state().client_slot().with([&](auto& slot) { slot = *client; }));
    }
};

TEST_F(SetHosts, TrailingSlashesAreRemovedAndOnlyAChangedWebDavUrlEmptiesTheRecord) {
    struct Case {
        std::string stored;
        std::string sent;
        bool kept;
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
        CommandsHarness h(with_user(c.stored));
        ASSERT_TRUE(h.keychain().store_token("u@example.org", "tok"));
        add_row(h.state());
        auto reply = h.call("set_hosts", {{"webdavUrl", c.sent}, {"appUrl", "https://new.app///"}});
        ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
        EXPECT_EQ(record_kept(h.state()), c.kept) << c.stored << " -> " << c.sent;
        auto expected = c.sent;
        while (expected.ends_with('/')) {
            expected.pop_back();
        }
        EXPECT_EQ(reply->value["webdavUrl"], expected);
        EXPECT_EQ(reply->value["appUrl"], "https://new.app");
        EXPECT_EQ(saved(h).webdav_url, expected);
        // Rebuilt from the keyring's token with the stored URL.
        EXPECT_EQ(client_base(h), expected);
        EXPECT_EQ(reply->value["connected"], true);
    }
}

TEST_F(SetHosts, WithoutAKeyringItemTheOldClientStays) {
    CommandsHarness h(with_user("https://dav.example"));
    hold_client(h, "https://dav.example");
    auto reply = h.call("set_hosts", {{"webdavUrl", "https://b.example"}, {"appUrl", "https://a"}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(client_base(h), "https://dav.example");
    EXPECT_EQ(h.state().settings()->webdav_url, "https://b.example");
}

TEST_F(SetHosts, AKeyringFailureLeavesTheUrlsSavedAndTheClientInPlace) {
    CommandsHarness h(with_user("https://dav.example"));
    hold_client(h, "https://dav.example");
    add_row(h.state());
    h.keychain().set_failure(AppError::keychain("locked"));
    EXPECT_EQ(h.answer("set_hosts", {{"webdavUrl", "https://b.example"}, {"appUrl", "https://a"}}),
              error_json(AppError::keychain("locked")));
    EXPECT_EQ(saved(h).webdav_url, "https://b.example");
    EXPECT_FALSE(record_kept(h.state()));
    EXPECT_EQ(client_base(h), "https://dav.example");
}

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
