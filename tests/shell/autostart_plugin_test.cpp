/*
 * Checks that AutostartPlugin passes its three autostart commands to a StartAtLogin backend and
 * shapes each reply for the page. A value comes back as {"ok": value}, a successful Status as
 * {"ok": null} and a failure as {"err": error object}, and names it does not own are declined. The
 * fake backend writes through a pointer to a flag owned by the test, so the effect stays visible
 * after the plugin takes ownership of the fake.
 */
#include "shell/autostart_plugin.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::shell {
namespace {

using nlohmann::ordered_json;

// The flag lives in the test, not in the fake, because the plugin owns the fake through
// unique_ptr. When broken is set, only is_enabled fails; enable and disable still succeed.
class FakeStartAtLogin final : public autostart::StartAtLogin {
  public:
    explicit FakeStartAtLogin(bool* enabled, bool broken) : enabled_(enabled), broken_(broken) {}
    Result<bool> is_enabled() override {
        if (broken_) {
            // This is a fixed AppError, so the failure test can build the same error and compare
            // its to_json() with the reply.
            return fail(AppError::other("dossier autostart illisible"));
        }
        return *enabled_;
    }
    Status enable() override {
        *enabled_ = true;
        return {};
    }
    Status disable() override {
        *enabled_ = false;
        return {};
    }

  private:
    bool* enabled_;
    bool broken_;
};

// Sends one command with empty object args from window "main". It expects handle to claim the
// command and the responder to fire exactly once before handle returns. If no reply arrives, it
// returns a null json, so the comparison fails instead of indexing an empty vector.
ordered_json call(AutostartPlugin& plugin, const std::string& command) {
    std::vector<ordered_json> replies;
    Invocation invocation{command, nlohmann::json::object(), "main",
                          Responder([&](ordered_json reply) { replies.push_back(reply); })};
    EXPECT_TRUE(plugin.handle(invocation)) << command;
    EXPECT_EQ(replies.size(), 1u) << command;
    return replies.empty() ? ordered_json() : replies.front();
}

TEST(AutostartPlugin, SwitchesTheEntryAndReportsIt) {
    bool enabled = false;
    AutostartPlugin plugin(std::make_unique<FakeStartAtLogin>(&enabled, false));
    EXPECT_EQ(call(plugin, "autostart.is_enabled"), (ordered_json{{"ok", false}}));
    EXPECT_EQ(call(plugin, "autostart.enable"), (ordered_json{{"ok", nullptr}}));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(call(plugin, "autostart.is_enabled"), (ordered_json{{"ok", true}}));
    EXPECT_EQ(call(plugin, "autostart.disable"), (ordered_json{{"ok", nullptr}}));
    EXPECT_FALSE(enabled);
}

TEST(AutostartPlugin, AFailureReachesThePageAsTheErrorObject) {
    bool enabled = false;
    AutostartPlugin plugin(std::make_unique<FakeStartAtLogin>(&enabled, true));
    EXPECT_EQ(call(plugin, "autostart.is_enabled"),
              (ordered_json{{"err", AppError::other("dossier autostart illisible").to_json()}}));
}

TEST(AutostartPlugin, OtherNamesAreNotItsOwn) {
    bool enabled = false;
    AutostartPlugin plugin(std::make_unique<FakeStartAtLogin>(&enabled, false));
    // The replies vector must outlive the invocation because the responder's lambda captures it by
    // reference. The inner block destroys the invocation and its responder before the flag is
    // checked.
    std::vector<ordered_json> replies;
    {
        Invocation invocation{"autostart.toggle", nlohmann::json::object(), "main",
                              Responder([&](ordered_json reply) { replies.push_back(reply); })};
        // "autostart.toggle" shares the prefix but is not one of the plugin's commands, so handle
        // returns false and the backend is never touched.
        EXPECT_FALSE(plugin.handle(invocation));
    }
    EXPECT_FALSE(enabled);
}

}  // namespace
}  // namespace vantorel::shell
