/*
 * Tests device pairing: the random state value and how it is compared, the browser URL, callback
 * query parsing, the HTML answer page, and a live PairingListener reached over loopback by an
 * httplib client. The PairingWait fixture starts a listener on a free port, then calls
 * await_pairing_callback with a timer armed on a runtime. The outcome goes into a promise, which
 * finish() waits on before closing the listener. Each callback test checks both the HTTP answer
 * the browser sees and the result the wait delivers.
 */
#include "auth/pairing.hpp"

#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/runtime.hpp"

namespace vantorel::auth {
namespace {

using namespace std::chrono_literals;

TEST(PairingState, IsSixtyFourLowerHexDigitsAndFreshEachTime) {
    auto a = new_state_value();
    auto b = new_state_value();
    ASSERT_TRUE(a && b);
    // Each value must be 64 lowercase hex digits, and two draws must differ.
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
    EXPECT_NE(*a, *b);
}

TEST(PairingState, ComparesWholeValues) {
    const std::string expected(64, 'a');
    EXPECT_TRUE(state_matches(expected, expected));
    // A changed last character, a shorter or longer value and the empty string all fail, so
    // neither a prefix nor a near-length value passes.
    EXPECT_FALSE(state_matches(std::string(63, 'a') + "b", expected));
    EXPECT_FALSE(state_matches(std::string(63, 'a'), expected));
    EXPECT_FALSE(state_matches(expected + "a", expected));
    EXPECT_FALSE(state_matches("", expected));
}

TEST(PairingUrl, EncodesStateAndNameStrictly) {
    const std::string state(64, 'f');
    struct Case {
        std::string app_url;
        std::string device;
        std::string name_part;
    };
    // Everything outside letters and digits is percent-encoded, even '-', '.', '_' and '~'. é
    // becomes its two UTF-8 bytes %C3%A9, and trailing slashes of the app URL are dropped before
    // the path is appended.
    const Case cases[] = {
        {"https://app.example//", "Poste de travail", "Poste%20de%20travail"},
        {"https://app.example", "Poste-é", "Poste%2D%C3%A9"},
        {"https://app.example/", "a.b_c~d", "a%2Eb%5Fc%7Ed"},
        {"https://app.example", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            pairing_url(c.app_url, 41234, state, c.device),
            "https://app.example/auth/device?port=41234&state=" + state + "&name=" + c.name_part)
            << c.device;
    }
}

TEST(PairingQuery, ParsesAsTheBrowserSendsIt) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string url;
        Map expected;
    };
    // No query gives an empty map, and empty pairs and a bare key are skipped while an empty key
    // is kept. The last duplicate wins, and only the first '=' splits, as only the first '?'
    // starts the query. '+' becomes a space in values but stays literal in keys, escapes are read
    // in either case, malformed escapes stay literal, and invalid UTF-8 bytes become U+FFFD.
    const Case cases[] = {
        {"/favicon.ico", {}},
        {"/cb?", {}},
        {"/cb?token=a&&flag&=x&state=s", {{"token", "a"}, {"state", "s"}, {"", "x"}}},
        {"/?token=first&token=second", {{"token", "second"}}},
        {"/?v=a+b%2Bc", {{"v", "a b+c"}}},
        {"/?k+ey=1&k%2By=2", {{"k+ey", "1"}, {"k+y", "2"}}},
        {"/?x=a=b=c", {{"x", "a=b=c"}}},
        {"/?org=", {{"org", ""}}},
        {"/?v=%41%4a%4A%zz%4", {{"v", "AJJ%zz%4"}}},
        {"/?v=%C3%A9t%C3%A9", {{"v", "été"}}},
        {"/?v=a%FFb%C3",
         {{"v",
           "a\xEF\xBF\xBD"
           "b\xEF\xBF\xBD"}}},
        {"/p?a=1?b=2", {{"a", "1?b=2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_query(c.url), c.expected) << c.url;
    }
}

TEST(PairingPage, HasTheFixedLayoutAroundTheMessage) {
    const std::string message = "Requête inattendue.";
    const std::string page = pairing_page(message);
    const auto at = page.find(message);
    ASSERT_NE(at, std::string::npos);
    // The message sits at byte offset 655 and the page has eleven newlines, which pins the layout
    // around the message to the byte.
    EXPECT_EQ(at, 655u);
    EXPECT_EQ(page.substr(at + message.size()), "\n</p></div>");
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 11);
    EXPECT_TRUE(page.starts_with(
        "<!doctype html><meta charset=\"utf-8\"><title>Vantorel Drive</title>\n<style>\n  body{"));
    EXPECT_NE(page.find("\n       background:#f7f5f1;"), std::string::npos);
    EXPECT_NE(page.find("\n        background:#fff;text-align:center}\n"), std::string::npos);
    EXPECT_NE(page.find("\n</style>\n<div class=\"card\"><div class=\"mark\">V</div><p>"),
              std::string::npos);
}

// A listener and a wait on a runtime's timer, hit by a real HTTP client.
class PairingWait : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 asks the system for a free port, read back through port().
        auto started = PairingListener::start("127.0.0.1:0");
        ASSERT_TRUE(started) << started.error().message();
        listener_ = std::move(*started);
        ASSERT_NE(listener_->port(), 0);
    }

    void start_wait(std::chrono::steady_clock::duration timeout = kPairingTimeout) {
        // Shared so the completion callback keeps the promise alive however long the wait lasts.
        auto outcome = std::make_shared<std::promise<Result<PairingResult>>>();
        wait_ = outcome->get_future();
        // Adapts the runtime's timer to the arm signature: it schedules then after delay and
        // returns a function that cancels that timer.
        auto arm = [this](std::chrono::steady_clock::duration delay,
                          std::function<void(bool)> then) {
            const auto timer = runtime_.after(delay, std::move(then));
            return std::function<void()>([timer] { timer.cancel(); });
        };
        await_pairing_callback(listener_, state_, timeout, arm,
                               [outcome](Result<PairingResult> r) { outcome->set_value(r); });
    }

    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", listener_->port());
        client.set_read_timeout(10, 0);
        // With URL encoding off, each target reaches the listener byte for byte, escapes as
        // written.
        client.set_url_encode(false);
        return client.Get(target.c_str());
    }

    Result<PairingResult> finish() {
        // Ten seconds bounds a hung wait. The listener is closed only after the result is taken.
        EXPECT_EQ(wait_.wait_for(10s), std::future_status::ready);
        auto result = wait_.get();
        listener_->close();
        return result;
    }

    // A fixed 64-hex-digit state that tests can send, or replace with a wrong one.
    const std::string state_ = std::string(32, 'a') + std::string(32, '0');
    runtime::Runtime runtime_;
    std::shared_ptr<PairingListener> listener_;
    std::future<Result<PairingResult>> wait_;
};

TEST_F(PairingWait, IconRequestThenGoodCallback) {
    start_wait();
    auto icon = get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);
    // An unexpected path gets a 404 with the standard page but does not end the wait; the good
    // callback below still completes it.
    EXPECT_EQ(icon->body, pairing_page("Requête inattendue."));
    EXPECT_EQ(icon->get_header_value("Content-Type"), "text/html; charset=utf-8");

    // The values are decoded: %2B to '+', '+' to a space, %40 to '@'.
    auto ok = get("/done?token=t%2B1+x&state=" + state_ + "&username=u%40example.org&org=Acme+SA");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, pairing_page("Appareil autorisé. Vous pouvez fermer cet onglet et "
                                     "revenir à Vantorel Drive."));
    auto result = finish();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (PairingResult{"t+1 x", "u@example.org", std::string("Acme SA")}));
}

TEST_F(PairingWait, WrongStateEndsTheWait) {
    start_wait();
    // A well-formed but different state gets a 400 and ends the wait with the state error.
    auto answer = get("/?token=t&username=u&state=" + std::string(64, 'b'));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, pairing_page("Jeton d'état invalide."));
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              AppError::other(
                  "La réponse du navigateur ne correspond pas à la demande (état invalide)."));
}

TEST_F(PairingWait, MissingStateIsAWrongState) {
    start_wait();
    // With no state at all, the answer and error kind are the same as for a wrong state.
    auto answer = get("/?token=t&username=u");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), error::ErrorKind::Other);
}

TEST_F(PairingWait, MissingUserNameIsAProtocolError) {
    start_wait();
    auto answer = get("/?token=t&state=" + state_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, pairing_page("Réponse incomplète."));
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::protocol("callback sans username"));
    // The protocol error's message carries the WebDAV prefix ahead of the detail.
    EXPECT_EQ(result.error().message(), "Réponse WebDAV illisible : callback sans username");
}

TEST_F(PairingWait, TokenGivenTwiceKeepsTheSecondAndEmptyOrgIsKept) {
    start_wait();
    // The second token wins and an empty username is accepted. An empty org stays an empty string,
    // distinct from none.
    auto answer = get("/?token=one&token=two&state=" + state_ + "&username=&org=");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (PairingResult{"two", "", std::string()}));
}

TEST_F(PairingWait, NoOrgGivesNone) {
    start_wait();
    auto answer = get("/?state=" + state_ + "&username=u&token=");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    auto result = finish();
    ASSERT_TRUE(result);
    // Without org the result holds nullopt, and an empty token is still accepted.
    EXPECT_EQ(*result, (PairingResult{"", "u", std::nullopt}));
}

TEST_F(PairingWait, TimesOutAndFreesThePort) {
    // The 50 ms timeout ends the wait with no request sent. After finish closes the listener, the
    // late request finds nothing listening.
    start_wait(50ms);
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError::other("Délai dépassé : aucune réponse du navigateur."));
    EXPECT_FALSE(get("/?token=late"));
}

TEST_F(PairingWait, HoldsNoThreadWhileItWaits) {
    // Only the listener's own threads and the timer wait for the browser; the
    // runtime's pool has nothing to run.
    start_wait();
    // After 100 ms with no request, the wait is still pending while the pool runs no thread.
    EXPECT_EQ(wait_.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(runtime_.threads(), 0u);
    auto ok = get("/?token=t&username=u&state=" + state_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    ASSERT_TRUE(finish());
}

TEST_F(PairingWait, ClosingTheListenerEndsTheWait) {
    start_wait();
    // Closing from outside completes the wait with the interrupted-listening error.
    listener_->close();
    ASSERT_EQ(wait_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait_.get().error(), AppError::other("écoute locale interrompue : écoute fermée"));
}

TEST(PairingListenerStart, RefusesAnAddressThatIsNotAnIpLiteral) {
    // A host name is refused even though it could resolve; only a numeric address is accepted.
    auto started = PairingListener::start("localhost:0");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("écoute locale impossible : "));
}

TEST(PairingListenerStart, ReportsAPortAlreadyTaken) {
    auto first = PairingListener::start("127.0.0.1:0");
    ASSERT_TRUE(first);
    // Binding the first listener's own port fails while that listener is still open.
    auto second = PairingListener::start("127.0.0.1:" + std::to_string((*first)->port()));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("écoute locale impossible : "));
}

}  // namespace
}  // namespace vantorel::auth
