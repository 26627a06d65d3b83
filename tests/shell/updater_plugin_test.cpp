/*
 * Runs UpdaterPlugin against a local HTTP server that serves an update manifest. It checks that
 * the plugin offers a newer release, answers null when nothing is newer, turns an HTTP failure
 * into an error object, and guards install. The fixture binds an httplib server to a free loopback
 * port and serves it on its own thread. The response status and manifest are fields read at
 * request time, so a test can change them before calling. The plugin answers from its own thread,
 * so call waits on a promise.
 */
#include "shell/updater_plugin.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vantorel::shell {
namespace {

using nlohmann::ordered_json;

class UpdaterPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler reads status and manifest on every request, so changes a test makes before
        // its call are served.
        server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(manifest, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server is listening, so the first request cannot arrive before it is
        // ready.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        set_version("0.3.0");
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }

    // Builds a manifest announcing the given version, with a single linux-x86_64 platform entry.
    void set_version(std::string_view version) {
        manifest =
            nlohmann::json{
                {"version", version},
                {"notes", "Nouvelle version"},
                {"pub_date", "2027-01-15T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", "http://127.0.0.1/pkg"}, {"signature", "c2ln"}}}}},
            }
                .dump();
    }

    UpdaterPlugin plugin() {
        updater::UpdaterConfig config;
        config.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
        // With the current version at 0.2.0, the default 0.3.0 manifest is newer and a 0.2.0
        // manifest is not.
        config.current_version = "0.2.0";
        // Lets the plugin fetch over plain http from the loopback server.
        config.transfer.allow_insecure_transport = true;
        return UpdaterPlugin(std::move(config));
    }

    // The reply of one call, waited for: the plugin answers from its own thread.
    static ordered_json call(UpdaterPlugin& plugin, const std::string& command,
                             nlohmann::json args = nlohmann::json::object()) {
        // The promise is held by shared_ptr because the responder may run on the plugin's thread
        // after this scope ends. Shared ownership keeps the promise alive until then.
        auto promise = std::make_shared<std::promise<ordered_json>>();
        auto reply = promise->get_future();
        {
            Invocation invocation{command, std::move(args), "main",
                                  Responder([promise](ordered_json r) { promise->set_value(r); })};
            EXPECT_TRUE(plugin.handle(invocation));
        }
        // The 20-second bound turns a missing reply into a failure instead of a hang.
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return reply.get();
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    int status = 200;
    std::string manifest;
};

TEST_F(UpdaterPluginTest, CheckOffersANewerRelease) {
    auto updater = plugin();
    const ordered_json reply = call(updater, "updater.check");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["version"], "0.3.0");
    EXPECT_EQ(reply["ok"]["currentVersion"], "0.2.0");
}

TEST_F(UpdaterPluginTest, CheckAnswersNullWhenNothingIsNewer) {
    set_version("0.2.0");
    auto updater = plugin();
    EXPECT_EQ(call(updater, "updater.check"), (ordered_json{{"ok", nullptr}}));
}

TEST_F(UpdaterPluginTest, AFailedCheckIsAnErrorObject) {
    status = 500;
    auto updater = plugin();
    const ordered_json reply = call(updater, "updater.check");
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_TRUE(reply["err"].contains("code")) << reply.dump();
    EXPECT_TRUE(reply["err"].contains("message")) << reply.dump();
}

// The order of checks is traced by the two calls. With onEvent given but no prior check, the reply
// is the "no update offered" error. Without onEvent, the invalid-argument text comes back even
// though no update was offered either, so the argument is checked first.
TEST_F(UpdaterPluginTest, InstallNeedsAnOfferedUpdateAndAChannel) {
    auto updater = plugin();
    EXPECT_EQ(call(updater, "updater.download_and_install", {{"onEvent", 7}}),
              (ordered_json{{"err", "aucune mise à jour proposée"}}));
    EXPECT_EQ(
        call(updater, "updater.download_and_install"),
        (ordered_json{{"err", invalid_argument_text("updater.download_and_install", "onEvent")}}));
}

}  // namespace
}  // namespace vantorel::shell
