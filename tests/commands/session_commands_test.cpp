#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/commands_support.hpp"
#include "commands/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;
using test::error_json;

config::Settings fresh() {
    auto s = config::Settings::defaults();
    s.device_name = "Atelier";
    return s;
}

std::string fresh_session(bool connected = false) {
    return std::string(R"({"connected":)") + (connected ? "true" : "false") +
           R"(,"username":null,"org":null,"webdavUrl":")" + VANTOREL_DEFAULT_WEBDAV_URL +
           R"(","appUrl":")" + VANTOREL_DEFAULT_APP_URL +
           R"(","deviceName":"Atelier","syncRoot":null,"syncZone":null,"notifications":true})";
}

void hold_client(app::AppState& state, const std::string& base = "http://127.0.0.1:9") {
    auto client = webdav::WebDavClient::create(base, "u@example.org", "secret");
    ASSERT_TRUE(client);
    ASSERT_TRUE(state.client_slot().with([&](auto& slot) { slot = *client; }));
}

// The keyring item of the user the tests sign in, at the default address.
keychain::TokenOwner owner() {
    return {VANTOREL_DEFAULT_WEBDAV_URL, "u@example.org"};
}

void add_row(app::AppState& state, const std::string& path) {
    ASSERT_TRUE(state.db()->upsert(state::StateEntry{path, false, 1, 2, 3, 4}));
}

TEST(SessionCommands, FreshInstall) {
    CommandsHarness h(fresh());
    EXPECT_EQ(h.answer("get_session"), fresh_session());
    EXPECT_EQ(h.answer("get_sync_status"),
              R"({"phase":"disabled","message":null,"lastSync":null})");
}

// While the session restore of the start runs, the page's first question waits
// for its outcome instead of showing the login screen of an account that is
// about to be restored; the answer then carries the restored client.
TEST(SessionCommands, GetSessionWaitsForTheRestoreOfTheStart) {
    CommandsHarness h(fresh());
    h.state().begin_restore();
    std::vector<std::string> answers;
    const Dispatcher dispatcher(h.context());
    ASSERT_TRUE(dispatcher.invoke("get_session", nlohmann::json::object(), [&](Reply r) {
        answers.push_back((r.ok ? "" : "ERR ") + r.value.dump());
    }));
    EXPECT_TRUE(answers.empty()) << answers.front();
    hold_client(h.state());
    h.state().end_restore();
    EXPECT_EQ(answers, std::vector<std::string>{fresh_session(true)});
    // Once it has ended, the question is answered at once.
    EXPECT_EQ(h.answer("get_session"), fresh_session(true));
}

TEST(SessionCommands, ConnectedMeansAClientIsHeldWhateverTheServerThinks) {
    CommandsHarness h(fresh());
    hold_client(h.state());
    EXPECT_EQ(h.answer("get_session"), fresh_session(true));
}

TEST(SessionCommands, SessionCarriesTheSettingsInOrder) {
    auto s = fresh();
    s.username = "u@example.org";
    s.org = "Acme \"SA\"";
    s.sync_root = "/home/u/Drive";
    s.sync_zone = "/Mon Drive";
    s.notifications = false;
    CommandsHarness h(s);
    EXPECT_EQ(h.answer("get_session"),
              std::string(R"({"connected":false,"username":"u@example.org","org":"Acme \"SA\"",)") +
                  R"("webdavUrl":")" + VANTOREL_DEFAULT_WEBDAV_URL + R"(","appUrl":")" +
                  VANTOREL_DEFAULT_APP_URL +
                  R"(","deviceName":"Atelier","syncRoot":"/home/u/Drive","syncZone":"/Mon Drive",)"
                  R"("notifications":false})");
}

TEST(Disconnect, DeletesTheItemThenEmptiesEverythingButKeepsTheFolders) {
    auto s = fresh();
    s.username = "u@example.org";
    s.org = "Acme";
    s.sync_root = "/home/u/Drive";
    s.sync_zone = "/Z";
    s.forced_readonly = {"/Z"};
    CommandsHarness h(s);
    ASSERT_TRUE(h.keychain().store_token(owner(), "secret"));
    // An item as the program wrote it before items named the address: the
    // same user's token, which goes too.
    h.keychain().store_without_address("u@example.org", "ancien");
    hold_client(h.state());
    add_row(h.state(), "/Z/a");
    // A file of the drive that the user opened: the account's, not the desktop's.
    const auto preview = preview_folder(h.context().app.dirs);
    std::filesystem::create_directories(preview / "sous");
    std::ofstream(preview / "rapport.pdf") << "du drive";
    std::ofstream(preview / "sous" / "b.txt") << "du drive";
    ASSERT_TRUE(h.state().status_slot().with([](sync::SyncStatus& st) {
        st = sync::SyncStatus{sync::SyncPhase::Idle, "À jour", 42};
    }));
    h.state().failure_notice_slot().with([](sync::FailureNotice& n) { n = {7, true}; });
    h.state().sync_requested().store(true);

    EXPECT_EQ(h.answer("disconnect"),
              std::string(R"({"connected":false,"username":null,"org":null,"webdavUrl":")") +
                  VANTOREL_DEFAULT_WEBDAV_URL + R"(","appUrl":")" + VANTOREL_DEFAULT_APP_URL +
                  R"(","deviceName":"Atelier","syncRoot":"/home/u/Drive","syncZone":"/Z",)"
                  R"("notifications":true})");
    EXPECT_FALSE(h.keychain().holds_any_of("u@example.org"));
    EXPECT_FALSE(std::filesystem::exists(preview));
    EXPECT_TRUE(h.state().db()->load_all()->empty());
    EXPECT_EQ(h.answer("get_sync_status"),
              R"({"phase":"disabled","message":null,"lastSync":null})");
    EXPECT_EQ(h.state().client().error(), AppError::not_connected());
    // Saved without the account, folders and lists kept.
    auto saved = config::load_settings(config::settings_path(h.context().app.dirs));
    EXPECT_EQ(saved.username, std::nullopt);
    EXPECT_EQ(saved.org, std::nullopt);
    EXPECT_EQ(saved.sync_zone, "/Z");
    EXPECT_EQ(saved.forced_readonly, std::vector<std::string>{"/Z"});
    // Left alone: the failure notice and the flags; and no status event was sent.
    EXPECT_EQ(*h.state().failure_notice_slot().copy(), (sync::FailureNotice{7, true}));
    EXPECT_TRUE(h.state().sync_requested().load());
    EXPECT_TRUE(h.fixture().timeline().phases().empty());
}

TEST(Disconnect, WithoutAUserOrWithoutAnItemStillResets) {
    for (const bool with_user : {false, true}) {
        auto s = fresh();
        if (with_user) {
            s.username = "nobody@example.org";  // no keyring item for this one
        }
        CommandsHarness h(s);
        hold_client(h.state());
        add_row(h.state(), "/Z/a");
        // A locked keyring would fail; without a user it is never asked.
        if (!with_user) {
            h.keychain().set_failure(AppError::keychain("locked"));
        }
        EXPECT_EQ(h.answer("disconnect"), fresh_session()) << with_user;
        EXPECT_TRUE(h.state().db()->load_all()->empty());
        EXPECT_EQ(h.state().client().error(), AppError::not_connected());
    }
}

TEST(Disconnect, AKeyringFailureChangesNothing) {
    auto s = fresh();
    s.username = "u@example.org";
    CommandsHarness h(s);
    ASSERT_TRUE(h.keychain().store_token(owner(), "secret"));
    hold_client(h.state());
    add_row(h.state(), "/Z/a");
    h.keychain().set_failure(AppError::keychain("Platform secure storage failure: locked"));
    EXPECT_EQ(h.answer("disconnect"),
              error_json(AppError::keychain("Platform secure storage failure: locked")));
    EXPECT_EQ(h.state().settings()->username, "u@example.org");
    EXPECT_TRUE(h.state().client());
    EXPECT_EQ(h.state().db()->load_all()->size(), 1u);
    EXPECT_EQ(h.keychain().peek(owner()), "secret");
}

TEST(Disconnect, AFailedSaveStopsAfterClearingTheAccountInMemory) {
    auto s = fresh();
    s.username = "u@example.org";
    CommandsHarness h(s);
    hold_client(h.state());
    add_row(h.state(), "/Z/a");
    // The configuration folder cannot be created: a file stands in its way.
    const auto blocker = h.fixture().dir() / "blocker";
    std::ofstream(blocker) << "x";
    h.context().app.dirs.config = blocker / "config";
    auto reply = h.call("disconnect");
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok);
    EXPECT_EQ(reply->value["code"], "other");
    EXPECT_EQ(h.state().settings()->username, std::nullopt);
    EXPECT_TRUE(h.state().client());
    EXPECT_EQ(h.state().db()->load_all()->size(), 1u);
    // The lock was released: the next command goes through.
    EXPECT_EQ(h.answer("get_session"), fresh_session(true));
}

TEST(RevealSyncRoot, OpensTheFolderOrSaysWhyNot) {
    CommandsHarness h(fresh());
    EXPECT_EQ(h.answer("reveal_sync_root"),
              error_json(AppError::other("Aucun dossier local choisi.")));
    EXPECT_TRUE(h.opener().paths().empty());

    auto s = fresh();
    s.sync_root = "/nowhere/Drive";
    CommandsHarness g(s);
    EXPECT_EQ(g.answer("reveal_sync_root"), "null");
    EXPECT_EQ(g.opener().paths(), std::vector<std::filesystem::path>{"/nowhere/Drive"});
    g.opener().failure = AppError::other("no handler");
    EXPECT_EQ(g.answer("reveal_sync_root"),
              error_json(AppError::other("ouverture du dossier : no handler")));
}

}  // namespace
}  // namespace vantorel::commands
