/*
 * Exercises the command dispatcher through `CommandsHarness`, whose `call` gives an optional reply
 * and whose `answer` gives a text. The tests check that only exact command names are taken and
 * that bad arguments get fixed French texts before anything runs. They also check which commands
 * answer before `invoke` returns and which answer from a worker, and that the keyring is never
 * asked on the caller's thread. The last test shows that a folder listing is not held up by ten
 * long commands in flight. `Answers` collects replies from direct `Dispatcher::invoke` calls, in
 * arrival order, for tests that must wait on several threads.
 */
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/scheduler.hpp"
#include "commands/commands_support.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;

// Name matching is exact: a change of case, a trailing space, a hyphen for an underscore and the
// empty name are all declined, which `answer` reports as "UNHANDLED".
TEST(Dispatcher, UnknownNamesAreLeftToTheShellCaseIncluded) {
    CommandsHarness h;
    for (const char* name :
         {"Get_session", "GET_SESSION", "get_session ", "list-dir", "", "nope"}) {
        EXPECT_EQ(h.answer(name), "UNHANDLED") << name;
    }
}

TEST(Dispatcher, MissingOrIllTypedArgumentsAreRejectedWithAText) {
    CommandsHarness h;
    struct Case {
        std::string name;
        nlohmann::json args;
        std::string key;
    };
    // Each case gives a command arguments whose named key is missing, of the wrong JSON type,
    // spelled with another case, or null. Only that key must appear in the text, even when the
    // other keys are valid. `set_zone_writable` refuses the string "true", and `set_notifications`
    // refuses 1 and null.
    const Case cases[] = {
        {"list_dir", nlohmann::json::object(), "path"},
        {"list_dir", {{"path", 3}}, "path"},
        {"list_dir", {{"Path", "/"}}, "path"},
        {"open_file", {{"path", nullptr}}, "path"},
        {"download_file", {{"path", {"/a"}}}, "path"},
        {"upload_file", {{"folder", "/"}}, "localPath"},
        {"upload_file", {{"localPath", "/tmp/a"}}, "folder"},
        {"rename_entry", {{"from", "/a"}, {"to", false}}, "to"},
        {"delete_entry", nlohmann::json::object(), "path"},
        {"create_folder", {{"path", 1.5}}, "path"},
        {"connect_with_token", {{"username", "u"}}, "token"},
        {"connect_with_token", {{"token", "t"}, {"username", nullptr}}, "username"},
        {"set_zone_writable", {{"path", "/A"}, {"writable", "true"}}, "writable"},
        {"set_zone_writable", {{"writable", true}}, "path"},
        {"set_sync_root", {{"path", nullptr}}, "path"},
        {"set_sync_zone", nlohmann::json::object(), "path"},
        {"set_notifications", {{"enabled", 1}}, "enabled"},
        {"set_notifications", {{"enabled", nullptr}}, "enabled"},
        {"set_hosts", {{"webdavUrl", "https://a"}}, "appUrl"},
        {"set_hosts", {{"appUrl", "https://a"}, {"webdavUrl", 7}}, "webdavUrl"},
    };
    for (const auto& c : cases) {
        auto reply = h.call(c.name, c.args);
        // A handled command always yields a reply, so an empty one means the name was not
        // recognised at all.
        ASSERT_TRUE(reply) << c.name;
        EXPECT_FALSE(reply->ok) << c.name;
        EXPECT_EQ(reply->value, nlohmann::ordered_json("commande " + c.name + " : argument « " +
                                                       c.key + " » manquant ou invalide"))
            << c.name << " " << c.args.dump();
    }
    // Nothing ran: the settings are still those of a fresh install.
    EXPECT_EQ(*h.state().settings(), config::Settings::defaults());
}

TEST(Dispatcher, EveryTextArgumentHoldingANulIsRejectedNamingItsKey) {
    CommandsHarness h;
    // Each text argument of each command, the others given valid values.
    const std::map<std::string, nlohmann::json> valid{
        {"list_dir", {{"path", "/Z/a"}}},
        {"open_file", {{"path", "/Z/a"}}},
        {"download_file", {{"path", "/Z/a"}}},
        {"upload_file", {{"folder", "/Z"}, {"localPath", "/tmp/a"}}},
        {"rename_entry", {{"from", "/Z/a"}, {"to", "/Z/b"}}},
        {"delete_entry", {{"path", "/Z/a"}}},
        {"create_folder", {{"path", "/Z/a"}}},
        {"connect_with_token", {{"username", "u@example.org"}, {"token", "t"}}},
        {"set_zone_writable", {{"path", "/Z"}, {"writable", true}}},
        {"set_sync_root", {{"path", (h.fixture().dir() / "racine").string()}}},
        {"set_sync_zone", {{"path", "/Z"}}},
        {"set_hosts", {{"webdavUrl", "https://dav.example"}, {"appUrl", "https://app.example"}}},
    };
    // Built with an explicit length of 3 so the embedded NUL is kept; the `const char*`
    // constructor would stop at it and give "a".
    const std::string nul("a\0b", 3);
    for (const auto& [name, args] : valid) {
        for (const auto& [key, value] : args.items()) {
            // Non-text values such as `writable: true` are skipped, so only text arguments are
            // broken.
            if (!value.is_string()) {
                continue;
            }
            // Copied so that each call breaks exactly one key while the others keep their valid
            // values.
            auto broken = args;
            // The NUL is appended to an otherwise valid value, so the NUL alone causes the
            // refusal.
            broken[key] = value.get<std::string>() + nul;
            auto reply = h.call(name, broken);
            ASSERT_TRUE(reply) << name;
            EXPECT_FALSE(reply->ok) << name;
            EXPECT_EQ(reply->value,
                      nlohmann::ordered_json("commande " + name + " : argument « " + key +
                                             " » invalide : il contient un caractère nul ou un "
                                             "caractère UTF-16 incomplet"))
                << name << " " << key;
        }
    }
    // Nothing ran: no setting changed, no token was stored.
    EXPECT_EQ(*h.state().settings(), config::Settings::defaults());
    // `connect_with_token` was among the broken calls; its username must own no stored token.
    EXPECT_FALSE(h.keychain().holds_any_of("u@example.org"));
}

TEST(Dispatcher, ExtraKeysAreIgnoredAndNullMeansNoOverride) {
    CommandsHarness h;
    // The unknown key "x" is ignored, and `writable: true` adds the path to the forced-writable
    // list.
    EXPECT_EQ(h.answer("set_zone_writable", {{"path", "/A"}, {"writable", true}, {"x", 1}}),
              "null");
    EXPECT_EQ(h.state().settings()->forced_writable, std::vector<std::string>{"/A"});
    // A null `writable` removes the path from the list rather than being refused, unlike null for
    // `set_notifications`.
    EXPECT_EQ(h.answer("set_zone_writable", {{"path", "/A"}, {"writable", nullptr}}), "null");
    EXPECT_TRUE(h.state().settings()->forced_writable.empty());
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeReturning) {
    CommandsHarness h;
    for (const char* name : {"get_session", "get_sync_status", "reveal_sync_root"}) {
        bool answered = false;
        // A fresh dispatcher for each name, so no answer can leak from one iteration into the
        // next.
        const Dispatcher dispatcher(h.context());
        // `invoke` returns true for a handled name, and the reply callback has already run before
        // it returns.
        EXPECT_TRUE(
            dispatcher.invoke(name, nlohmann::json::object(), [&](Reply) { answered = true; }));
        EXPECT_TRUE(answered) << name;
    }
}

TEST(Dispatcher, TaskCommandsAnswerFromAWorker) {
    CommandsHarness h;
    std::promise<std::thread::id> answered_on;
    const Dispatcher dispatcher(h.context());
    // Without a client, `list_zones` answers with a failure, but still from another thread.
    EXPECT_TRUE(dispatcher.invoke("list_zones", nlohmann::json::object(), [&](Reply r) {
        EXPECT_FALSE(r.ok);
        answered_on.set_value(std::this_thread::get_id());
    }));
    auto future = answered_on.get_future();
    // The bounded wait makes a reply that never comes fail the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

// A keyring that notes on which thread it is asked.
class ThreadNotingKeychain final : public keychain::Keychain {
  public:
    // Each of the three overrides notes the calling thread, then forwards to an in-memory keyring.
    Status store_token(const keychain::TokenOwner& owner, const std::string& token) override {
        note();
        return inner_.store_token(owner, token);
    }
    Result<std::optional<std::string>> load_token(const keychain::TokenOwner& owner) override {
        note();
        return inner_.load_token(owner);
    }
    Status delete_token(const keychain::TokenOwner& owner) override {
        note();
        return inner_.delete_token(owner);
    }
    // Returns a copy under the lock, since worker threads may still be appending.
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    void note() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    keychain::MemoryKeychain inner_;
    // Mutable so that the const `threads()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Signing out asks the keyring and empties the record, which a pass may hold
// for a while; so does a new drive address while signed in. The window's
// thread, which calls the dispatcher, must never wait on either.
TEST(Dispatcher, SigningOutNeverRunsOnTheCallersThread) {
    // Both commands end a signed-in session: `disconnect` directly, and `set_hosts` because it
    // gives a new drive address.
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"disconnect", nlohmann::json::object()},
             {"set_hosts", {{"webdavUrl", "https://autre.example"}, {"appUrl", "https://a"}}}}) {
        // The settings start signed in, so each command has a username whose token the keyring
        // holds.
        auto s = config::Settings::defaults();
        s.username = "u@example.org";
        CommandsHarness h(s);
        auto keyring = std::make_shared<ThreadNotingKeychain>();
        // Replaced before the dispatcher is built from the context, so the dispatcher uses the
        // noting keyring.
        h.context().keychain = keyring;
        std::promise<std::thread::id> answered_on;
        const Dispatcher dispatcher(h.context());
        ASSERT_TRUE(dispatcher.invoke(name, args, [&](Reply r) {
            EXPECT_TRUE(r.ok) << r.value.dump();
            answered_on.set_value(std::this_thread::get_id());
        }));
        auto future = answered_on.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        EXPECT_NE(future.get(), std::this_thread::get_id()) << name;
        const auto asked = keyring->threads();
        // Exactly one keyring call per command, and it ran on a thread other than the caller's.
        ASSERT_EQ(asked.size(), 1u) << name;
        EXPECT_NE(asked.front(), std::this_thread::get_id()) << name;
        // Both commands leave no username in the settings.
        EXPECT_EQ(h.state().settings()->username, std::nullopt) << name;
    }
}

// The answers of calls made straight through the dispatcher, in the order they came.
class Answers {
  public:
    // The returned callback appends the name and reply under the lock, then notifies outside it so
    // waiters wake without contending for the mutex.
    ReplyFn recorder(std::string name) {
        return [this, name = std::move(name)](Reply reply) {
            {
                std::lock_guard lock(mutex_);
                order_.push_back(name);
                replies_.push_back(std::move(reply));
            }
            changed_.notify_all();
        };
    }
    // Blocks until `done` holds for the recorded names or `limit` passes; returns false on
    // timeout.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(order_); });
    }
    std::vector<std::string> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    // Returns the first reply recorded under that name; the `{false, "no reply"}` fallback makes a
    // missing reply fail any `ok` check.
    Reply reply_of(const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (order_[i] == name) {
                return replies_[i];
            }
        }
        return {false, "no reply"};
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> order_;
    std::vector<Reply> replies_;
};

// Counts regular files in the folder that already hold bytes, which is taken as proof that a
// download has begun writing. The `error_code` overload turns a missing folder into a count of
// zero instead of an exception.
std::size_t started_downloads(const std::filesystem::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && entry.file_size() > 0) {
            ++count;
        }
    }
    return count;
}

TEST(Dispatcher, ShortCommandAnswersWhileTenLongOnesAreInFlight) {
    // Five browser pairings waiting for a browser that does not come back and five
    // downloads from a server that sends a trickle, with the scheduler started as the
    // program starts it: none of them may hold up a folder listing.
    test::TempDir served;
    // "Dossier" gives the listing a folder, which must come first in the answer.
    std::filesystem::create_directories(served.path() / "Mon Drive" / "Dossier");
    for (int i = 0; i < 5; ++i) {
        // Five files of 4 << 20 bytes (4 MiB) each, large enough that a trickled download is still
        // running during the listing.
        std::ofstream(served.path() / "Mon Drive" / fmt::format("lent {}.bin", i))
            << std::string(4 << 20, 'x');
    }
    auto server = std::make_unique<test::WebDavServer>(test::WebDavServer::Kind::Rclone,
                                                       served.path(), "alice", "secret", "64K");
    CommandsHarness h;
    auto client = webdav::WebDavClient::create(server->url(), "alice", "secret");
    ASSERT_TRUE(client);
    // The client is put straight into the state, so no sign-in is needed.
    ASSERT_TRUE(h.state().client_slot().with([&](auto& slot) { slot = *client; }));
    ASSERT_TRUE(h.state().settings_slot().with(
        [](config::Settings& st) { st.app_url = "https://app.example"; }));
    std::mutex urls_mutex;
    std::vector<std::string> pairing_urls;
    // Each pairing that waits for a browser hands a URL to the opener. Their count shows how many
    // pairings are waiting, and each URL later gives the port to call back.
    h.opener().on_url = [&](const std::string& url) {
        std::lock_guard lock(urls_mutex);
        pairing_urls.push_back(url);
    };
    app::start_scheduler(h.fixture().app());

    Answers answers;
    const Dispatcher dispatcher(h.context());
    // Ten long commands, alternating pairing and download; none may have answered before the
    // listing.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(dispatcher.invoke("connect_with_browser", nlohmann::json::object(),
                                      answers.recorder("pairing")));
        ASSERT_TRUE(dispatcher.invoke("download_file",
                                      {{"path", fmt::format("/Mon Drive/lent {}.bin", i)}},
                                      answers.recorder("download")));
    }
    const auto downloads = h.fixture().app().dirs.downloads;
    auto pairings_waiting = [&] {
        std::lock_guard lock(urls_mutex);
        return pairing_urls.size();
    };
    // Polls for up to 600 × 50 ms = 30 s until all five pairings wait and all five downloads have
    // written bytes.
    for (int i = 0; i < 600 && (pairings_waiting() < 5 || started_downloads(downloads) < 5); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pairings_waiting(), 5u);
    EXPECT_EQ(started_downloads(downloads), 5u);
    EXPECT_TRUE(answers.order().empty());

    // Issued while the ten long commands are in flight; the wait gives up after 60 s, and the
    // order check below then fails.
    ASSERT_TRUE(dispatcher.invoke("list_dir", {{"path", "/Mon Drive"}}, answers.recorder("list")));
    answers.wait_for([](const auto& order) { return !order.empty(); }, std::chrono::seconds(60));

    // Now end the long ones: a callback with a wrong state ends each pairing, and the
    // server's end fails each download.
    server.reset();
    // Index of the next pairing URL to call back, so each pairing is hit exactly once across the
    // polling rounds.
    std::size_t visited = 0;
    // Up to 1200 × 50 ms = 60 s for the ten long commands to answer after the listing.
    for (int i = 0; i < 1200 && answers.order().size() < 11; ++i) {
        std::lock_guard lock(urls_mutex);
        for (; visited < pairing_urls.size(); ++visited) {
            const auto& url = pairing_urls[visited];
            // `stoi` reads the digits after "port=" and stops at the first non-digit, so any text
            // after the port is ignored.
            const int port = std::stoi(url.substr(url.find("port=") + 5));
            httplib::Client browser("127.0.0.1", port);
            (void)browser.Get("/?token=t&username=u&state=faux");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto order = answers.order();
    ASSERT_EQ(order.size(), 11u);
    // The listing answered first, so it was not queued behind any long command.
    EXPECT_EQ(order.front(), "list");
    const Reply listed = answers.reply_of("list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    // Six entries: "Dossier" and the five files, with the folder first.
    ASSERT_EQ(listed.value.size(), 6u);
    EXPECT_EQ(listed.value[0]["name"], "Dossier");
}

}  // namespace
}  // namespace vantorel::commands
