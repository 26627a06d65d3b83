/*
 * Tests restore_session, which builds a WebDAV client on the shared AppState at startup from the
 * saved user, the configured address and the keyring's token, and also tests hide_on_close for the
 * main window. The fixture opens a real state database and log file in a temporary directory, uses
 * default settings with a fixed address, and holds an in-memory keychain whose failure can be
 * injected. Each test makes an AppState for a chosen user, restores, and checks the outcome, the
 * client, the Session JSON the login screen reads and the log text.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/session.hpp"
#include "log/log.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::lib {
namespace {

class RestoreSession : public ::testing::Test {
  protected:
    void SetUp() override {
        log_file = dir.path() / "test.log";
        // Logs only to the file, so logged() sees exactly what the code under test wrote; 1 << 20
        // caps the file at 1 MiB.
        ASSERT_TRUE(log::init({.to_stdout = false, .file = log_file, .max_file_bytes = 1 << 20}));
        auto db = state::StateDb::open(dir.path() / "state.db");
        ASSERT_TRUE(db.has_value());
        settings = config::Settings::defaults();
        settings.webdav_url = "https://dav.example.org/remote";
        database = *db;
    }
    // Resets logging to default options, so later tests do not write to this test's file.
    void TearDown() override { (void)log::init({}); }

    // Sets the user before the state is built from the settings; nullopt means no user has been
    // saved.
    std::shared_ptr<app::AppState> state_with(std::optional<std::string> user) {
        settings.username = std::move(user);
        return std::make_shared<app::AppState>(database, settings);
    }

    std::string logged() const {
        std::ifstream in(log_file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::TempDir dir;
    std::filesystem::path log_file;
    std::shared_ptr<state::StateDb> database;
    config::Settings settings;
    keychain::MemoryKeychain keychain;
};

TEST_F(RestoreSession, WithoutAUserTheProgramStartsDisconnected) {
    // A token exists, but with no saved user none is looked up, and nothing is logged.
    ASSERT_TRUE(keychain.store_token({settings.webdav_url, "alice"}, "secret-token"));
    auto state = state_with(std::nullopt);
    restore_session(*state, keychain);
    EXPECT_FALSE(state->client().has_value());
    EXPECT_EQ(logged(), "");
}

TEST_F(RestoreSession, TheStoredTokenGivesAClientWithoutAskingTheServer) {
    ASSERT_TRUE(keychain.store_token({settings.webdav_url, "alice"}, "secret-token"));
    auto state = state_with("alice");
    restore_session(*state, keychain);
    auto client = state->client();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->username(), "alice");
    EXPECT_EQ(client->base_url(), "https://dav.example.org/remote");
    // The token must never appear in the log.
    EXPECT_EQ(logged().find("secret-token"), std::string::npos);
}

// The token is the stored user's at the stored address; an item written before
// items named the address is still that user's; another address's never is.
TEST_F(RestoreSession, OnlyTheTokenOfTheStoredAddressOrOneWithoutAnAddressIsUsed) {
    // The only token is at another address, so the user counts as signed out.
    ASSERT_TRUE(keychain.store_token({"https://autre.example.org/dav", "alice"}, "autre-jeton"));
    auto elsewhere = state_with("alice");
    EXPECT_EQ(restore_session(*elsewhere, keychain), RestoreOutcome::SignedOut);
    EXPECT_FALSE(elsewhere->client().has_value());

    // An item without an address counts for alice at the configured address, and the client takes
    // its base URL from the settings.
    keychain.store_without_address("alice", "jeton-d-avant");
    auto before = state_with("alice");
    EXPECT_EQ(restore_session(*before, keychain), RestoreOutcome::Restored);
    ASSERT_TRUE(before->client().has_value());
    EXPECT_EQ(before->client()->base_url(), "https://dav.example.org/remote");
}

TEST_F(RestoreSession, AMissingTokenIsOneInfoLineNamingTheUser) {
    auto state = state_with("alice");
    restore_session(*state, keychain);
    EXPECT_FALSE(state->client().has_value());
    const std::string text = logged();
    // The exact line, with level and target, is expected once the token is found missing.
    EXPECT_NE(
        text.find("[INFO][vantorel_drive_lib::commands] aucun jeton dans le trousseau pour alice"),
        std::string::npos)
        << text;
    EXPECT_EQ(state->settings()->username, "alice");
}

TEST_F(RestoreSession, AKeyringFailureIsOneErrorLine) {
    ASSERT_TRUE(keychain.store_token({settings.webdav_url, "alice"}, "secret-token"));
    // The failure is injected after storing, so the token exists but cannot be reached.
    keychain.set_failure(AppError::keychain("collection verrouillée"));
    auto state = state_with("alice");
    restore_session(*state, keychain);
    EXPECT_FALSE(state->client().has_value());
    const std::string text = logged();
    EXPECT_NE(text.find("[ERROR][vantorel_drive_lib::commands] trousseau inaccessible : "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("collection verrouillée"), std::string::npos) << text;
}

// The login screen reads the keyring's failure from the session while it
// lasts; a later answer of the keyring takes it away.
TEST_F(RestoreSession, AKeyringFailureStaysInTheSessionUntilTheKeyringAnswers) {
    ASSERT_TRUE(keychain.store_token({settings.webdav_url, "alice"}, "secret-token"));
    keychain.set_failure(AppError::keychain("collection verrouillée"));
    auto state = state_with("alice");
    EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::KeyringUnavailable);
    // The session copies the keyring failure into keychainError while it lasts.
    auto locked = commands::Session::from_state(*state);
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->to_json().value("keychainError", ""),
              AppError::keychain("collection verrouillée").message());

    keychain.set_failure(std::nullopt);
    // The same state restored again once the keyring answers gets its client, and the error leaves
    // the session.
    EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::Restored);
    ASSERT_TRUE(state->client().has_value());
    auto restored = commands::Session::from_state(*state);
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(restored->to_json().value("connected", false));
    EXPECT_FALSE(restored->to_json().contains("keychainError")) << restored->to_json().dump();
}

// The login screen tells what to do when the user can do something about it,
// followed by the keyring's own words; otherwise the error's display text.
TEST_F(RestoreSession, TheLoginAlertSaysWhatToDo) {
    // A failure that only shows the service is absent gives the user nothing to do, so its alert
    // is the bare message.
    const AppError absent = AppError::from_keychain_error(error::KeychainFailure::no_access(
        "The name org.freedesktop.secrets was not provided by any .service files"));
    const struct {
        AppError failure;
        std::string alert;
    } cases[] = {
        {keychain::locked_failure(),
         "Trousseau système verrouillé : déverrouillez-le pour reprendre la synchronisation. "
         "(Couldn't access platform secure storage: the default collection is locked)"},
        {absent, absent.message()},
    };
    // For a locked keyring the alert tells the user what to do and puts the keyring's own words in
    // parentheses; other failures show their message alone. The log holds the raw message either
    // way.
    for (const auto& c : cases) {
        keychain.set_failure(c.failure);
        auto state = state_with("alice");
        EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::KeyringUnavailable);
        auto session = commands::Session::from_state(*state);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->to_json().value("keychainError", ""), c.alert);
        EXPECT_NE(logged().find("trousseau inaccessible : " + c.failure.message()),
                  std::string::npos)
            << logged();
    }
}

TEST_F(RestoreSession, AKeyringThatOpensWithoutTheTokenLeavesAPlainSignedOutSession) {
    keychain.set_failure(AppError::keychain("collection verrouillée"));
    auto state = state_with("alice");
    EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::KeyringUnavailable);
    keychain.set_failure(std::nullopt);
    // A keyring that answers without a token clears the earlier failure and leaves a plain
    // signed-out session.
    EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::SignedOut);
    auto session = commands::Session::from_state(*state);
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->to_json().contains("keychainError")) << session->to_json().dump();
    EXPECT_FALSE(state->client().has_value());
}

// A restore tried again later must not undo a connection made meanwhile.
TEST_F(RestoreSession, AClientAlreadyThereStays) {
    ASSERT_TRUE(keychain.store_token({settings.webdav_url, "alice"}, "old-token"));
    auto state = state_with("alice");
    auto connected = webdav::WebDavClient::create("https://other.example.org/dav", "alice", "new");
    ASSERT_TRUE(connected.has_value());
    // Puts a client into the state before the restore, as a login made in the meantime would.
    ASSERT_TRUE(state->client_slot().with(
        [&](std::optional<webdav::WebDavClient>& slot) { slot = *connected; }));
    // Restore reports Restored and keeps that client at its own address instead of rebuilding one
    // from the stored token.
    EXPECT_EQ(restore_session(*state, keychain), RestoreOutcome::Restored);
    EXPECT_EQ(state->client()->base_url(), "https://other.example.org/dav");
}

TEST(WindowEvent, ACloseRequestIsKeptAndHidesTheWindow) {
    // Only visibility is recorded; the other window operations do nothing.
    struct FakeWindow final : shell::Window {
        const std::string& label() const override { return name; }
        void show() override { visible = true; }
        void hide() override { visible = false; }
        void unminimize() override {}
        void focus() override {}
        bool is_visible() const override { return visible; }
        GtkWindow* gtk_window() const override { return nullptr; }
        WebKitWebView* web_view() const override { return nullptr; }
        std::string name = "main";
        bool visible = true;
    } window;
    shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
    hide_on_close(window, close);
    // A close request is marked as prevented and the window is hidden instead of closed.
    EXPECT_TRUE(close.close_prevented);
    EXPECT_FALSE(window.visible);

    window.visible = true;
    shell::WindowEvent focus{shell::WindowEventKind::Focused};
    // Any other event leaves the window and the event untouched.
    hide_on_close(window, focus);
    EXPECT_FALSE(focus.close_prevented);
    EXPECT_TRUE(window.visible);
}

}  // namespace
}  // namespace vantorel::lib
