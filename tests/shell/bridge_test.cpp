/*
 * Tests Bridge, which takes a raw JSON message from a window label and page URI and checks the
 * caller before anything else. It then reads cmd and args, and routes dotted operation names
 * through the permission table to plugins, while other names go to one command handler. Every call
 * is answered exactly once through a Responder. The file also pins the Responder's
 * first-answer-wins rule, the typed argument<T> reader that rejects through the call's own
 * responder, and the rewriting of lone UTF-16 surrogate escapes into NUL escapes. The fixture
 * wires a recording "dialog" plugin and a handler that accepts only get_session.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "appconfig/permissions.hpp"

namespace vantorel::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The only page URI the bridge listens to. The origin test shows lookalike hosts, other schemes
// and an empty URI refused.
constexpr std::string_view kPage = "vantorel://app/index.html";

// Collects the replies a responder sends.
struct Replies {
    std::vector<ordered_json> received;
    // The lambda captures this, so the Replies must outlive every copy of the responder, including
    // the one dispatch destroys.
    Responder responder() {
        return Responder([this](ordered_json reply) { received.push_back(std::move(reply)); });
    }
};

// This plugin records every command offered to it, in order, so a test can prove a refused
// operation never reached it. It answers only dialog.open, with a fixed path. It declines every
// other command, so dialog.message, although allowed, ends as an unknown command.
class RecordingPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    bool handle(const Invocation& call) override {
        calls.push_back(call.command);
        if (call.command != "dialog.open") {
            return false;
        }
        call.responder.resolve("/home/user/chosen");
        return true;
    }
    std::vector<std::string> calls;
};

class BridgeTest : public ::testing::Test {
  protected:
    // The bridge uses the real appconfig table, the same one permissions_test checks. The handler
    // stores the args it was given, so tests can see exactly what the bridge passed on.
    BridgeTest() : bridge(appconfig::permission_table()) {
        plugin = std::make_shared<RecordingPlugin>();
        bridge.add_plugin(plugin);
        bridge.set_command_handler([this](const Invocation& call) {
            if (call.command != "get_session") {
                return false;
            }
            seen_args = call.args;
            call.responder.resolve({{"connected", false}});
            return true;
        });
    }

    // Defaults to the main window and the app's own page. It insists on exactly one reply during
    // dispatch, which means the answer must be synchronous.
    ordered_json send(const json& message, std::string_view window = "main",
                      std::string_view uri = kPage) {
        Replies replies;
        bridge.dispatch(window, uri, message, replies.responder());
        EXPECT_EQ(replies.received.size(), 1u) << message.dump();
        return replies.received.empty() ? ordered_json() : replies.received.front();
    }

    Bridge bridge;
    std::shared_ptr<RecordingPlugin> plugin;
    // Stays empty until the handler runs, so tests can prove that a rejected message never reached
    // it.
    std::optional<json> seen_args;
};

TEST_F(BridgeTest, CommandsReachTheDispatcherWithTheirArguments) {
    EXPECT_EQ(send({{"cmd", "get_session"}, {"args", {{"x", 1}}}}),
              (ordered_json{{"ok", {{"connected", false}}}}));
    EXPECT_EQ(seen_args, (json{{"x", 1}}));
    // When "args" is absent, the handler still receives an empty object, not null.
    send({{"cmd", "get_session"}});
    EXPECT_EQ(seen_args, json::object());
}

TEST_F(BridgeTest, AnUnknownCommandIsRejectedWithATextNamingIt) {
    EXPECT_EQ(send({{"cmd", "list_everything"}, {"args", json::object()}}),
              (ordered_json{{"err", "commande inconnue : list_everything"}}));
}

// The caller is refused before any routing happens. This covers a foreign host, a host that only
// starts like the page's, an empty URI, another window label, and about:blank even for a plugin
// operation.
TEST_F(BridgeTest, OnlyTheOwnPageInMainIsHeard) {
    const ordered_json refused{{"err", "origine refusée"}};
    const json message{{"cmd", "get_session"}, {"args", json::object()}};
    EXPECT_EQ(send(message, "main", "https://evil.example/"), refused);
    EXPECT_EQ(send(message, "main", "vantorel://app.evil.example/"), refused);
    EXPECT_EQ(send(message, "main", ""), refused);
    EXPECT_EQ(send(message, "settings", kPage), refused);
    EXPECT_FALSE(seen_args.has_value());
    const json op{{"cmd", "dialog.open"}, {"args", json::object()}};
    EXPECT_EQ(send(op, "main", "about:blank"), refused);
    EXPECT_TRUE(plugin->calls.empty());
}

// A non-object message and a non-string cmd are both rejected. Non-object args are rejected with a
// text naming the command and key, and the handler never runs.
TEST_F(BridgeTest, IllFormedMessagesAreRejected) {
    EXPECT_TRUE(send(json::array()).contains("err"));
    EXPECT_TRUE(send({{"cmd", 3}}).contains("err"));
    EXPECT_EQ(
        send({{"cmd", "get_session"}, {"args", "x"}}),
        (ordered_json{{"err", "commande get_session : argument « args » manquant ou invalide"}}));
    EXPECT_FALSE(seen_args.has_value());
}

// An allowed operation returns the plugin's answer inside "ok". Operations missing from the table
// are refused before the plugin sees them.
TEST_F(BridgeTest, PluginOperationsPassThePermissionTableFirst) {
    EXPECT_EQ(send({{"cmd", "dialog.open"}, {"args", json::object()}}),
              (ordered_json{{"ok", "/home/user/chosen"}}));
    EXPECT_EQ(send({{"cmd", "dialog.save"}, {"args", json::object()}}),
              (ordered_json{{"err", "opération non autorisée : dialog.save"}}));
    EXPECT_EQ(send({{"cmd", "process.exit"}, {"args", json::object()}}),
              (ordered_json{{"err", "opération non autorisée : process.exit"}}));
    // The refused operation never reached its plugin.
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"dialog.open"});
}

// updater.check passes the table, but no plugin claims it, so it reports as unknown. The same
// happens to dialog.message, which RecordingPlugin declines.
TEST_F(BridgeTest, AnAllowedOperationWithoutItsPluginIsUnknown) {
    EXPECT_EQ(send({{"cmd", "updater.check"}, {"args", json::object()}}),
              (ordered_json{{"err", "commande inconnue : updater.check"}}));
    EXPECT_EQ(send({{"cmd", "dialog.message"}, {"args", json::object()}}),
              (ordered_json{{"err", "commande inconnue : dialog.message"}}));
}

// Copies share one answered state. The first resolve is sent and the later reject is dropped.
// Destroying both at the end of the block sends nothing more.
TEST(Responder, OnlyTheFirstAnswerCounts) {
    Replies replies;
    {
        Responder responder = replies.responder();
        Responder copy = responder;
        copy.resolve(1);
        responder.reject("late");
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received[0], (ordered_json{{"ok", 1}}));
}

// Destroying a responder that never answered sends an "err" reply, so the page still gets exactly
// one reply for the call.
TEST(Responder, ACallDroppedUnansweredIsRejected) {
    Replies replies;
    { Responder responder = replies.responder(); }
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_TRUE(replies.received[0].contains("err"));
}

// Each replies.responder() is a fresh responder. A failed Result is sent as {"err":
// error.to_json()} and an empty Status as {"ok": null}.
TEST(Responder, AnswersAnErrorWithItsCodeAndMessage) {
    Replies replies;
    replies.responder().answer(Result<ordered_json>(fail(AppError::not_connected())));
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received[0]["err"], AppError::not_connected().to_json());
    replies.responder().answer(Status{});
    EXPECT_EQ(replies.received[1], (ordered_json{{"ok", nullptr}}));
}

// On success argument<T> returns the value and sends nothing. For optional<T>, a null or absent
// key gives an engaged outer optional holding an empty inner one. A wrong type rejects the whole
// call and returns empty.
TEST(Argument, MissingOrIllTypedRejectsNamingCommandAndKey) {
    Replies replies;
    Invocation call{"set_notifications",
                    {{"enabled", "yes"}, {"path", "/Mon Drive"}, {"writable", nullptr}, {"n", 4}},
                    "main",
                    replies.responder()};
    EXPECT_EQ(argument<std::string>(call, "path"), "/Mon Drive");
    EXPECT_EQ(argument<std::int64_t>(call, "n"), 4);
    auto writable = argument<std::optional<bool>>(call, "writable");
    ASSERT_TRUE(writable.has_value());
    EXPECT_FALSE(writable->has_value());
    auto absent = argument<std::optional<std::string>>(call, "defaultPath");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_TRUE(replies.received.empty());

    EXPECT_FALSE(argument<bool>(call, "enabled").has_value());
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(
        replies.received[0],
        (ordered_json{
            {"err", "commande set_notifications : argument « enabled » manquant ou invalide"}}));
}

// An absent required key is rejected. An optional<bool> given the string "true" is rejected too,
// because optional excuses only a null or absent key, never a wrong type.
TEST(Argument, AbsentRequiredKeyAndWrongOptionalType) {
    Replies first;
    Invocation call{"list_dir", json::object(), "main", first.responder()};
    EXPECT_FALSE(argument<std::string>(call, "path").has_value());
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_EQ(first.received[0]["err"],
              "commande list_dir : argument « path » manquant ou invalide");

    Replies second;
    Invocation typed{"set_zone_writable", {{"writable", "true"}}, "main", second.responder()};
    EXPECT_FALSE(argument<std::optional<bool>>(typed, "writable").has_value());
    EXPECT_EQ(second.received.size(), 1u);
}

// The length argument keeps the embedded NUL that a C string would stop at. Both the required and
// the optional reader reject it with their own message.
TEST(Argument, ATextHoldingANulIsRejectedNamingCommandAndKey) {
    for (const bool optional : {false, true}) {
        Replies replies;
        Invocation call{"opener.open_path",
                        {{"path", std::string("/tmp/a\0/etc/passwd", 17)}},
                        "main",
                        replies.responder()};
        const bool given = optional ? argument<std::optional<std::string>>(call, "path").has_value()
                                    : argument<std::string>(call, "path").has_value();
        EXPECT_FALSE(given);
        ASSERT_EQ(replies.received.size(), 1u);
        EXPECT_EQ(replies.received[0]["err"],
                  "commande opener.open_path : argument « path » invalide : il contient un "
                  "caractère nul ou un caractère UTF-16 incomplet");
    }
}

// The name is 1<<20 characters. A quoted name is cut to 120 characters and then given an ellipsis.
// For "x."+name those 120 include "x.", so only 118 x's follow.
TEST_F(BridgeTest, ANameOfAnyLengthIsQuotedShortened) {
    const std::string name(1 << 20, 'x');
    const auto unknown = send({{"cmd", name}})["err"].get<std::string>();
    EXPECT_EQ(unknown, "commande inconnue : " + std::string(120, 'x') + "…");
    const auto not_allowed = send({{"cmd", "x." + name}})["err"].get<std::string>();
    EXPECT_EQ(not_allowed, "opération non autorisée : x." + std::string(118, 'x') + "…");
}

TEST(LoneSurrogates, BecomeNulsAndEverythingElseStaysAsSent) {
    struct Case {
        std::string json;
        std::string expected;
    };
    const Case cases[] = {
        // A pair, in either case of hexadecimal digits, is one character.
        {R"({"cmd":"a\ud83d\ude00b"})", R"({"cmd":"a\ud83d\ude00b"})"},
        {R"({"cmd":"\uD83D\uDE00"})", R"({"cmd":"\uD83D\uDE00"})"},
        // Halves alone, at the start, the end, or in the wrong order.
        {R"({"a":"\ud800"})", R"({"a":"\u0000"})"},
        {R"({"a":"x\udc00y"})", R"({"a":"x\u0000y"})"},
        {R"({"a":"\ude00\ud83d"})", R"({"a":"\u0000\u0000"})"},
        {R"({"a":"\ud83d\u0041"})", R"({"a":"\u0000\u0041"})"},
        {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\u0000\ud83d\ude00"})"},
        // An escaped backslash followed by letters is no escape of a surrogate.
        {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},
        {R"({"a":"\"\ud800\""})", R"({"a":"\"\u0000\""})"},
        // Outside strings nothing is touched; other escapes and text neither.
        {R"({"n":[1,2.5,true,null],"t":"é\n\t\u00e9"})",
         R"({"n":[1,2.5,true,null],"t":"é\n\t\u00e9"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_lone_surrogates_as_nul(c.json), c.expected) << c.json;
        // With no callback and exceptions off, an invalid result would come back discarded rather
        // than throwing.
        EXPECT_FALSE(
            json::parse(with_lone_surrogates_as_nul(c.json), nullptr, false).is_discarded())
            << c.json;
    }
}

}  // namespace
}  // namespace vantorel::shell
