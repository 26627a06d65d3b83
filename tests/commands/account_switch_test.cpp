// Signing in as another account than the one whose files the sync root holds:
// another user on the same drive address (each user sees a drive of its own,
// a real server each, behind one address), or the same user on another
// address. The sync runs as the program runs it after a sign-in.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/commands.hpp"
#include "commands/commands_support.hpp"
#include "config/settings.hpp"
#include "state/state_db.hpp"
#include "support/fault_proxy.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "text/text.hpp"

namespace vantorel::commands {
namespace {

namespace fs = std::filesystem;
using test::CommandsHarness;
using test::FaultProxy;
using test::HttpRequest;
using test::TempDir;
using test::Tree;
using test::WebDavServer;

// The "phase" of every status sent so far. Read from what the wait hands
// over: the timeline is held while its predicate runs.
std::vector<std::string> phases(const std::vector<test::Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& item : sent) {
        if (item.kind == test::Sent::Kind::Event && item.name == "sync:status") {
            out.push_back(item.payload.at("phase").get<std::string>());
        }
    }
    return out;
}

// The statuses that end a run, as the page receives them.
std::size_t runs_ended(const std::vector<test::Sent>& sent) {
    const auto all = phases(sent);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& p) {
        return p == "idle" || p == "error" || p == "disabled";
    }));
}

// Two users of one drive address, a real server each: every request goes on to
// the server of the user its Basic authorisation names.
struct OneAddressTwoUsers {
    OneAddressTwoUsers(const fs::path& served_alice, const fs::path& served_bob)
        : alice(WebDavServer::Kind::Apache, served_alice, "alice@example.org", "jeton-a"),
          bob(WebDavServer::Kind::Apache, served_bob, "bob@example.org", "jeton-b"),
          drive(alice.url()) {
        drive.set_route([this](const HttpRequest& request) {
            return is_bob(request) ? bob.url() : alice.url();
        });
    }
    bool is_bob(const HttpRequest& request) const {
        return request.header("Authorization") ==
               "Basic " + text::base64("bob@example.org:jeton-b");
    }

    WebDavServer alice;
    WebDavServer bob;
    FaultProxy drive;
};

enum class Then { SameAccount, AnotherUser, AnotherServer };

struct Case {
    std::string name;
    bool sign_out_first;
    Then then;
};

class AccountSwitch : public ::testing::TestWithParam<Case> {};

TEST_P(AccountSwitch, AnotherAccountChoosesFolderAndZoneAgainAndTouchesNoFile) {
    const Case& c = GetParam();
    TempDir served_alice, served_bob, served_other, local;
    std::mutex seen_mutex;
    const Tree alice_drive{{"Mon Drive", test::kFolder},
                           {"Mon Drive/garder.txt", "à garder"},
                           {"Mon Drive/sous", test::kFolder},
                           {"Mon Drive/sous/aussi.txt", "aussi"}};
    const Tree other_drive{{"Mon Drive", test::kFolder}, {"Mon Drive/autre.txt", "d'un autre"}};
    test::write_tree(served_alice.path(), alice_drive);
    test::write_tree(served_bob.path(), other_drive);
    test::write_tree(served_other.path(), other_drive);
    OneAddressTwoUsers users(served_alice.path(), served_bob.path());
    FaultProxy& drive = users.drive;
    // The same user name and token, on another address with a drive of its own.
    WebDavServer other(WebDavServer::Kind::Apache, served_other.path(), "alice@example.org",
                       "jeton-a");
    // What reaches the other address before anyone signs in there.
    FaultProxy other_front(other.url());
    std::vector<std::string> seen_elsewhere;
    bool signed_in_elsewhere = false;
    other_front.set_before([&](const HttpRequest& request) {
        std::lock_guard lock(seen_mutex);
        if (!signed_in_elsewhere) {
            seen_elsewhere.push_back(request.method + " " + request.target);
        }
    });

    std::vector<std::string> seen;  // "METHOD target", after the first account's sync
    bool recording = false;
    drive.set_before([&](const HttpRequest& request) {
        std::lock_guard lock(seen_mutex);
        if (recording) {
            seen.push_back(request.method + " " + request.target);
        }
    });

    auto settings = config::Settings::defaults();
    settings.webdav_url = drive.url();
    settings.sync_root = local.path();
    settings.sync_zone = "/Mon Drive";
    settings.forced_readonly = {"/Mon Drive"};
    settings.forced_writable = {"/Autre"};
    CommandsHarness h(settings);
    auto& timeline = h.fixture().timeline();

    auto reply =
        h.call("connect_with_token", {{"username", "alice@example.org"}, {"token", "jeton-a"}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");
    const Tree synced{
        {"garder.txt", "à garder"}, {"sous", test::kFolder}, {"sous/aussi.txt", "aussi"}};
    ASSERT_TRUE(timeline.wait_until([](const auto& sent) { return runs_ended(sent) >= 1; },
                                    std::chrono::seconds(120)));
    ASSERT_EQ(timeline.phases().back(), "idle");
    ASSERT_EQ(test::read_tree(local.path()), synced);
    const auto record = h.state().db()->load_all();
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->empty());

    // A file of the first account's drive that its user opened.
    const auto preview = preview_folder(h.context().app.dirs);
    test::write_file(preview / "garder.txt", "à garder");
    const keychain::TokenOwner first_account{drive.url(), "alice@example.org"};
    ASSERT_EQ(h.keychain().peek(first_account), "jeton-a");

    Tree expected_local = synced;
    if (c.sign_out_first) {
        reply = h.call("disconnect");
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");
        // Made while no one is signed in: the next pass of the account it
        // belongs to uploads it.
        test::write_file(local.path() / "nouveau.txt", "écrit hors connexion");
        expected_local.emplace("nouveau.txt", "écrit hors connexion");
    }
    if (c.then == Then::AnotherServer) {
        const std::size_t before = runs_ended(timeline.all());
        reply =
            h.call("set_hosts", {{"webdavUrl", other_front.url()}, {"appUrl", settings.app_url}});
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");
        // Another drive: whoever was signed in is signed out, with nothing
        // chosen; the user signs in there and chooses again.
        EXPECT_EQ(reply->value["connected"], false) << reply->value.dump();
        EXPECT_TRUE(reply->value["username"].is_null()) << reply->value.dump();
        // Signed out already, the choices wait for whoever signs in there.
        EXPECT_EQ(reply->value["syncZone"].is_null(), !c.sign_out_first) << reply->value.dump();
        EXPECT_EQ(reply->value["syncRoot"].is_null(), !c.sign_out_first) << reply->value.dump();
        EXPECT_EQ(h.keychain().peek(first_account), std::nullopt);
        // The run it starts, with no one signed in, ends before the sign-in's.
        ASSERT_TRUE(timeline.wait_until([&](const auto& sent) { return runs_ended(sent) > before; },
                                        std::chrono::seconds(120)));
    }
    {
        std::lock_guard lock(seen_mutex);
        recording = true;
        signed_in_elsewhere = true;
        // Not one request, and so not the first address's credentials.
        EXPECT_TRUE(seen_elsewhere.empty()) << seen_elsewhere.front();
    }
    const std::size_t ended = runs_ended(timeline.all());
    const bool bob_signs_in = c.then == Then::AnotherUser;
    reply = h.call("connect_with_token",
                   {{"username", bob_signs_in ? "bob@example.org" : "alice@example.org"},
                    {"token", bob_signs_in ? "jeton-b" : "jeton-a"}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");
    ASSERT_TRUE(timeline.wait_until([&](const auto& sent) { return runs_ended(sent) > ended; },
                                    std::chrono::seconds(120)));

    const auto saved = config::load_settings(config::settings_path(h.context().app.dirs));
    const auto record_now = h.state().db()->load_all();
    ASSERT_TRUE(record_now);
    // A sign-out empties the previews; so does another account signing in.
    EXPECT_EQ(std::filesystem::exists(preview / "garder.txt"),
              !c.sign_out_first && c.then == Then::SameAccount);
    if (c.then == Then::SameAccount) {
        EXPECT_EQ(h.keychain().peek(first_account), "jeton-a");
        EXPECT_EQ(saved.forced_readonly, std::vector<std::string>{"/Mon Drive"});
        EXPECT_EQ(saved.forced_writable, std::vector<std::string>{"/Autre"});
        // The same account goes on where it was: nothing deleted, what was
        // written meanwhile uploaded. Signed in all along, its record stays as
        // it was and nothing is downloaded again; a sign-out empties the record
        // and the pass writes it anew.
        EXPECT_EQ(reply->value["syncZone"], "/Mon Drive");
        EXPECT_EQ(saved.sync_zone, "/Mon Drive");
        EXPECT_EQ(saved.sync_root, local.path());
        EXPECT_EQ(timeline.phases().back(), "idle");
        EXPECT_EQ(test::read_tree(local.path()), expected_local);
        EXPECT_EQ(test::read_tree(served_alice.path() / "Mon Drive"), expected_local);
        for (const auto& entry : *record) {
            EXPECT_TRUE(std::ranges::any_of(*record_now,
                                            [&](const auto& now) {
                                                return c.sign_out_first ? now.path == entry.path
                                                                        : now == entry;
                                            }))
                << entry.path << " is not recorded as it was";
        }
        if (!c.sign_out_first) {
            std::lock_guard lock(seen_mutex);
            for (const auto& request : seen) {
                EXPECT_FALSE(request.starts_with("GET ")) << request;
            }
        }
        return;
    }
    // Another account: as on a first sign-in, no folder and no zone, an empty
    // record, and the run has nothing to do.
    EXPECT_TRUE(reply->value["syncZone"].is_null()) << reply->value.dump();
    EXPECT_TRUE(reply->value["syncRoot"].is_null()) << reply->value.dump();
    EXPECT_EQ(saved.username, bob_signs_in ? "bob@example.org" : "alice@example.org");
    // The first account's token went; the one signed in now is there.
    EXPECT_EQ(h.keychain().peek(first_account), std::nullopt);
    if (bob_signs_in) {
        EXPECT_EQ(h.keychain().peek({drive.url(), "bob@example.org"}), "jeton-b");
    } else {
        EXPECT_EQ(h.keychain().peek({other_front.url(), "alice@example.org"}), "jeton-a");
    }
    // The zones' forced rights were the first account's zones.
    EXPECT_TRUE(saved.forced_readonly.empty());
    EXPECT_TRUE(saved.forced_writable.empty());
    EXPECT_EQ(saved.sync_zone, std::nullopt);
    EXPECT_EQ(saved.sync_root, std::nullopt);
    EXPECT_TRUE(record_now->empty());
    EXPECT_EQ(timeline.phases().back(), "disabled");
    // The first account's files stay as they were, on its disk and on its
    // drive; nothing of them reaches the other drive.
    EXPECT_EQ(test::read_tree(local.path()), expected_local);
    EXPECT_EQ(test::read_tree(served_alice.path()), alice_drive);
    EXPECT_EQ(test::read_tree(served_bob.path()), other_drive);
    EXPECT_EQ(test::read_tree(served_other.path()), other_drive);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountSwitch,
    ::testing::Values(Case{"AnotherUserWhileSignedIn", false, Then::AnotherUser},
                      Case{"AnotherUserAfterSigningOut", true, Then::AnotherUser},
                      Case{"SameUserOnAnotherServerAfterSigningOut", true, Then::AnotherServer},
                      Case{"SameUserOnAnotherServerWhileSignedIn", false, Then::AnotherServer},
                      Case{"TheSameWhileSignedIn", false, Then::SameAccount},
                      Case{"TheSameAfterSigningOut", true, Then::SameAccount}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A file being opened from the drive when its account goes (a sign-out, or
// another user signing in while its GET is under way) is kept on no disk and
// opened in no application: the emptying of the previews came before its
// bytes did. So is what an answer cut short left of it.
struct PreviewCase {
    std::string name;
    bool another_signs_in;
    bool cut;
};

class PreviewWhileTheAccountGoes : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewWhileTheAccountGoes, KeepsNothingOfIt) {
    const bool another_signs_in = GetParam().another_signs_in;
    TempDir served_alice, served_bob;
    test::write_tree(served_alice.path(), {{"Z", test::kFolder}, {"Z/a.pdf", "d'alice"}});
    test::write_tree(served_bob.path(), {{"Z", test::kFolder}});
    OneAddressTwoUsers users(served_alice.path(), served_bob.path());
    FaultProxy& drive = users.drive;
    auto settings = config::Settings::defaults();
    settings.webdav_url = drive.url();
    CommandsHarness h(settings);
    auto reply =
        h.call("connect_with_token", {{"username", "alice@example.org"}, {"token", "jeton-a"}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");

    std::optional<commands::Reply> gone;
    std::once_flag once;
    // Between the GET's sending and its answer: the account goes.
    drive.set_before([&](const HttpRequest& request) {
        if (request.method != "GET") {
            return;
        }
        std::call_once(once, [&] {
            gone = another_signs_in ? h.call("connect_with_token", {{"username", "bob@example.org"},
                                                                    {"token", "jeton-b"}})
                                    : h.call("disconnect");
        });
    });
    if (GetParam().cut) {
        drive.set_fault([](const HttpRequest& request,
                           const test::UpstreamAnswer&) -> std::optional<test::ScriptedReply> {
            if (request.method != "GET") {
                return std::nullopt;
            }
            return test::ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nd'al");
        });
    }
    EXPECT_EQ(h.answer("open_file", {{"path", "/Z/a.pdf"}}),
              test::error_json(AppError::not_connected()));
    ASSERT_TRUE(gone && gone->ok) << (gone ? gone->value.dump() : "");
    EXPECT_FALSE(fs::exists(preview_folder(h.context().app.dirs) / "a.pdf"));
    EXPECT_TRUE(h.opener().paths().empty());

    // Whoever is signed in now opens files as before.
    if (another_signs_in) {
        test::write_file(served_bob.path() / "Z" / "b.pdf", "de bob");
        EXPECT_EQ(h.answer("open_file", {{"path", "/Z/b.pdf"}}),
                  nlohmann::json((preview_folder(h.context().app.dirs) / "b.pdf").string()).dump());
        EXPECT_EQ(h.opener().paths().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, PreviewWhileTheAccountGoes,
                         ::testing::Values(PreviewCase{"SignOut", false, false},
                                           PreviewCase{"AnotherUserSignsIn", true, false},
                                           PreviewCase{"SignOutWhileTheAnswerIsCut", false, true}),
                         [](const ::testing::TestParamInfo<PreviewCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace vantorel::commands
