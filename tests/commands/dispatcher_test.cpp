#include <gtest/gtest.h>

#include "commands/commands_support.hpp"

namespace vantorel::commands {
namespace {

using test::CommandsHarness;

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
        ASSERT_TRUE(reply) << c.name;
        EXPECT_FALSE(reply->ok) << c.name;
        EXPECT_EQ(reply->value, nlohmann::ordered_json("commande " + c.name + " : argument « " +
                                                       c.key + " » manquant ou invalide"))
            << c.name << " " << c.args.dump();
    }
    // Nothing ran: the settings are still those of a fresh install.
    EXPECT_EQ(*h.state().settings(), config::Settings::defaults());
}

TEST(Dispatcher, ExtraKeysAreIgnoredAndNullMeansNoOverride) {
    CommandsHarness h;
    EXPECT_EQ(h.answer("set_zone_writable", {{"path", "/A"}, {"writable", true}, {"x", 1}}),
              "null");
    EXPECT_EQ(h.state().settings()->forced_writable, std::vector<std::string>{"/A"});
    EXPECT_EQ(h.answer("set_zone_writable", {{"path", "/A"}, {"writable", nullptr}}), "null");
    EXPECT_TRUE(h.state().settings()->forced_writable.empty());
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeReturning) {
    CommandsHarness h;
    for (const char* name : {"get_session", "get_sync_status", "disconnect", "reveal_sync_root"}) {
        bool answered = false;
        const Dispatcher dispatcher(h.context());
        EXPECT_TRUE(
            dispatcher.invoke(name, nlohmann::json::object(), [&](Reply) { answered = true; }));
        EXPECT_TRUE(answered) << name;
    }
}

TEST(Dispatcher, TaskCommandsAnswerFromAWorker) {
    CommandsHarness h;
    std::promise<std::thread::id> answered_on;
    const Dispatcher dispatcher(h.context());
    EXPECT_TRUE(dispatcher.invoke("list_zones", nlohmann::json::object(), [&](Reply r) {
        EXPECT_FALSE(r.ok);
        answered_on.set_value(std::this_thread::get_id());
    }));
    auto future = answered_on.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vantorel::commands
