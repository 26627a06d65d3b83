/*
 * Tests the sign-in commands against a local WebDAV server with one user and token. Token sign-in
 * trims both fields, checks them with the server, stores the token in the keychain and the user in
 * the settings, and starts a sync. Refusals and keyring failures leave the stored state as it was.
 * Browser pairing is driven by FakeBrowser, which the recording opener calls with the pairing URL;
 * it then calls the local listener back as a redirect would.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app_state.hpp"
#include "appconfig/app_config.hpp"
#include "commands/commands_support.hpp"
#include "keychain/secret_service_keychain.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;
using test::error_json;
using test::TempDir;
using test::WebDavServer;

// SetUp starts a fresh server for each test. harness() points the settings at it with a trailing
// slash, a preset org and a device name.
class Connecting : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<WebDavServer>(WebDavServer::Kind::Apache, served_.path(),
                                                 "alice@example.org", "bon-jeton");
    }
    std::unique_ptr<CommandsHarness> harness() {
        auto s = config::Settings::defaults();
        s.webdav_url = server_->url() + "/";
        s.org = "Ancienne";
        s.device_name = "Poste de travail";
        return std::make_unique<CommandsHarness>(s);
    }
    // The keyring item's owner: the user at the address as the settings hold it.
    keychain::TokenOwner alice() const { return {server_->url() + "/", "alice@example.org"}; }
    config::Settings saved(CommandsHarness& h) {
        return config::load_settings(config::settings_path(h.context().app.dirs));
    }

    TempDir served_;
    std::unique_ptr<WebDavServer> server_;
};

// Leading and trailing whitespace, including a no-break space, an em space, a tab and a newline,
// is trimmed from both fields. The org is cleared. With no folder or zone set, the first status
// published is "disabled".
TEST_F(Connecting, ByTokenTrimsChecksStoresAndStartsASync) {
    auto h = harness();
    auto reply = h->call("connect_with_token", {{"username", " \u00A0alice@example.org\t"},
                                                {"token", "\u2003bon-jeton\n"}});
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    EXPECT_EQ(reply->value["connected"], true);
    EXPECT_EQ(reply->value["username"], "alice@example.org");
    EXPECT_TRUE(reply->value["org"].is_null());
    EXPECT_EQ(h->keychain().peek(alice()), "bon-jeton");
    EXPECT_EQ(saved(*h).username, "alice@example.org");
    EXPECT_EQ(saved(*h).org, std::nullopt);
    EXPECT_EQ(h->state().client()->username(), "alice@example.org");
    // No folder or zone yet: the one-off run publishes "disabled".
    EXPECT_TRUE(h->fixture().timeline().wait_until([](const auto& sent) { return !sent.empty(); }));
    EXPECT_EQ(h->fixture().timeline().phases().front(), "disabled");
}

// A refused token leaves the keychain, the username and the client installed before all unchanged.
// The org, cleared before the check, stays cleared.
TEST_F(Connecting, ARefusedTokenStoresNothingAndKeepsTheFormerClient) {
    auto h = harness();
    auto former = webdav::WebDavClient::create("http://127.0.0.1:9", "old", "old");
    ASSERT_TRUE(h->state().client_slot().with([&](auto& slot) { slot = *former; }));
    EXPECT_EQ(
        h->answer("connect_with_token", {{"username", "alice@example.org"}, {"token", "faux"}}),
        error_json(AppError::unauthorized()));
    EXPECT_FALSE(h->keychain().holds_any_of("alice@example.org"));
    EXPECT_EQ(h->state().settings()->username, std::nullopt);
    EXPECT_EQ(h->state().client()->username(), "old");
    // The organisation was cleared in memory before the check, and stays so.
    auto session = h->call("get_session");
    EXPECT_TRUE(session->value["org"].is_null());
}

// Fields that are blank after trimming, including an ideographic space, are refused with one
// message, and the preset org is left untouched.
TEST_F(Connecting, BlankCredentialsAreRefusedBeforeAnythingChanges) {
    auto h = harness();
    for (const auto& [user, token] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "bon-jeton"}, {"alice@example.org", " \u3000 "}, {"", ""}}) {
        EXPECT_EQ(h->answer("connect_with_token", {{"username", user}, {"token", token}}),
                  error_json(AppError::other("Renseignez votre e-mail et votre jeton.")));
    }
    EXPECT_EQ(h->state().settings()->org, "Ancienne");
}

// The keyring's error is returned as is, and neither the username nor a client is set.
TEST_F(Connecting, AKeyringFailureStopsBeforeTheSettings) {
    auto h = harness();
    h->keychain().set_failure(AppError::keychain("locked"));
    EXPECT_EQ(h->answer("connect_with_token",
                        {{"username", "alice@example.org"}, {"token", "bon-jeton"}}),
              error_json(AppError::keychain("locked")));
    EXPECT_EQ(h->state().settings()->username, std::nullopt);
    EXPECT_EQ(h->state().client().error(), AppError::not_connected());
}

// With the desktop's keyring (run under scripts/test-session): the token goes
// in on connecting and out on disconnecting.
TEST_F(Connecting, WithTheDesktopKeyring) {
    VANTOREL_NEEDS_DESKTOP_SESSION("the token goes to its unlocked keyring");
    auto h = harness();
    auto keyring =
        std::make_shared<keychain::SecretServiceKeychain>(std::string(appconfig::kIdentifier));
    h->context().keychain = keyring;
    // Removes any item left from an earlier run, so the checks below see only this test's token.
    ASSERT_TRUE(keyring->delete_token(alice()));
    auto reply =
        h->call("connect_with_token", {{"username", "alice@example.org"}, {"token", "bon-jeton"}});
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    EXPECT_EQ(keyring->load_token(alice()).value(), "bon-jeton");
    reply = h->call("disconnect");
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    EXPECT_EQ(keyring->load_token(alice()).value(), std::nullopt);
    // Again, now with no item: still a success.
    ASSERT_TRUE(h->state().settings_slot().with(
        [](config::Settings& s) { s.username = "alice@example.org"; }));
    // The username is set back but no keyring item exists; disconnecting must still succeed.
    reply = h->call("disconnect");
    EXPECT_TRUE(reply && reply->ok);
}

// Acts as the browser and the web application: reads the pairing URL and calls
// the listener back, on its own thread, as a redirect would.
struct FakeBrowser {
    // Appended right after the state value, so it starts with "&".
    std::string query;  // what to send after state=
    // The status codes of the favicon request and then the callback request, or "none" when a
    // request got no response.
    std::vector<std::string> answers;
    std::mutex mutex;
    // Joined in the destructor, so no request thread outlives the test.
    std::vector<std::thread> threads;

    ~FakeBrowser() {
        for (auto& t : threads) {
            t.join();
        }
    }

    // Checks the pairing URL: a port, a 64-hex-digit state and the device name with spaces encoded
    // as %20. It then requests /favicon.ico and the callback carrying that state.
    void visit(const std::string& url) {
        static const std::regex shape(
            R"(https://app\.example/auth/device\?port=(\d+)&state=([0-9a-f]{64})&name=(.*))");
        std::smatch m;
        if (!std::regex_match(url, m, shape)) {
            ADD_FAILURE() << "unexpected pairing URL " << url;
            return;
        }
        EXPECT_EQ(m[3].str(), "Poste%20de%20travail");
        const int port = std::stoi(m[1].str());
        const std::string target = "/callback?state=" + m[2].str() + query;
        // The requests run on their own thread, so visit returns to the opener at once while the
        // command waits for the callback.
        threads.emplace_back([this, port, target] {
            httplib::Client client("127.0.0.1", port);
            // Encoding is turned off so the query goes out exactly as written, escapes included.
            client.set_url_encode(false);
            auto icon = client.Get("/favicon.ico");
            auto res = client.Get(target.c_str());
            std::lock_guard lock(mutex);
            answers.push_back(icon ? std::to_string(icon->status) : "none");
            answers.push_back(res ? std::to_string(res->status) : "none");
        });
    }
};

// The extra trailing slashes in app_url must not change the pairing URL's shape. The callback's
// query is percent-decoded: %2D becomes "-", %40 becomes "@", and "+" in org becomes a space. The
// favicon request gets 404 and the callback gets 200.
TEST_F(Connecting, ByBrowserPairing) {
    auto h = harness();
    ASSERT_TRUE(h->state().settings_slot().with(
        [](config::Settings& st) { st.app_url = "https://app.example//"; }));
    FakeBrowser browser;
    browser.query = "&token=bon%2Djeton&username=alice%40example.org&org=Acme+SA";
    h->opener().on_url = [&](const std::string& url) { browser.visit(url); };
    auto reply = h->call("connect_with_browser");
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    EXPECT_EQ(reply->value["connected"], true);
    EXPECT_EQ(reply->value["username"], "alice@example.org");
    EXPECT_EQ(reply->value["org"], "Acme SA");
    EXPECT_EQ(saved(*h).org, "Acme SA");
    EXPECT_EQ(h->keychain().peek(alice()), "bon-jeton");
    // Joining here makes answers complete before the comparison. Clearing the vector stops the
    // destructor from joining the same thread a second time.
    browser.threads.front().join();
    browser.threads.clear();
    EXPECT_EQ(browser.answers, (std::vector<std::string>{"404", "200"}));
}

// An empty org parameter is kept as an empty string. A missing one becomes null.
TEST_F(Connecting, ByBrowserWithAnEmptyOrgOrNone) {
    for (const auto& [query, org] : std::vector<std::pair<std::string, nlohmann::ordered_json>>{
             {"&token=bon-jeton&username=alice@example.org&org=", ""},
             {"&token=bon-jeton&username=alice@example.org", nullptr}}) {
        auto h = harness();
        ASSERT_TRUE(h->state().settings_slot().with(
            [](config::Settings& st) { st.app_url = "https://app.example"; }));
        FakeBrowser browser;
        browser.query = query;
        h->opener().on_url = [&](const std::string& url) { browser.visit(url); };
        auto reply = h->call("connect_with_browser");
        ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value["org"], org);
    }
}

// A token that arrives by pairing is still checked with the server. A wrong one is refused, and
// the org and keychain stay as they were.
TEST_F(Connecting, ByBrowserWithAWrongTokenIsRefusedByTheServer) {
    auto h = harness();
    ASSERT_TRUE(h->state().settings_slot().with(
        [](config::Settings& st) { st.app_url = "https://app.example"; }));
    FakeBrowser browser;
    browser.query = "&token=faux&username=alice@example.org&org=X";
    h->opener().on_url = [&](const std::string& url) { browser.visit(url); };
    EXPECT_EQ(h->answer("connect_with_browser"), error_json(AppError::unauthorized()));
    EXPECT_EQ(h->state().settings()->org, "Ancienne");
    EXPECT_FALSE(h->keychain().holds_any_of("alice@example.org"));
}

// The opener's error is returned with a prefix added. With a 50 ms pairing timeout and no
// callback, the command reports a timeout and the listener stops accepting connections.
TEST_F(Connecting, ByBrowserFailsWhenTheBrowserCannotOpenOrNeverComesBack) {
    auto h = harness();
    h->opener().failure = AppError::other("pas de navigateur");
    EXPECT_EQ(h->answer("connect_with_browser"),
              error_json(AppError::other("ouverture du navigateur : pas de navigateur")));

    auto g = harness();
    g->context().pairing_timeout = std::chrono::milliseconds(50);
    std::string url;
    g->opener().on_url = [&](const std::string& u) { url = u; };
    EXPECT_EQ(g->answer("connect_with_browser"),
              error_json(AppError::other("Délai dépassé : aucune réponse du navigateur.")));
    // The port is closed once the wait has ended.
    const auto port = std::stoi(url.substr(url.find("port=") + 5));
    httplib::Client client("127.0.0.1", port);
    // Get's result is false when the connection is refused, showing that nothing listens on the
    // port anymore.
    EXPECT_FALSE(client.Get("/?token=late"));
}

}  // namespace
}  // namespace vantorel::commands
