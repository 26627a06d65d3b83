// One item's trouble on real servers: a file that a colleague deletes between the
// listing and its download, and a file a colleague holds locked. Each stays for the
// next pass, the rest of the pass goes on, and the summary says what waits.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/fault_proxy.hpp"
#include "support/sync_pass_bench.hpp"
#include "support/sync_tree.hpp"
#include "sync/status.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

class OneItem : public ::testing::TestWithParam<LocalDavServer::Kind> {
  public:
    void SetUp() override {
        bench_ = std::make_unique<PassBench>(GetParam());
        // GTEST_SKIP inside SetUp only ends SetUp, so proxy_ stays null for a skipped test;
        // TearDown checks for that.
        if (!bench_->ready()) {
            GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
        }
        proxy_ = std::make_unique<FaultProxy>(bench_->server().base_url());
        ASSERT_TRUE(bench_->reach_through(proxy_->url()));
    }
    void TearDown() override {
        if (proxy_) {
            // Drops any hook a test left installed, since test hooks capture the test body's
            // locals by reference.
            proxy_->set_before({});
        }
    }

    PassBench& bench() { return *bench_; }
    FaultProxy& proxy() { return *proxy_; }

  private:
    std::unique_ptr<PassBench> bench_;
    std::unique_ptr<FaultProxy> proxy_;
};

// True when any note left out of the pass contains `name` as a substring, so "b.txt" would also
// match a note about "ab.txt".
bool left_for(const sync::PassOutcome& outcome, const std::string& name) {
    return std::any_of(
        outcome.left_out.begin(), outcome.left_out.end(),
        [&](const std::string& note) { return note.find(name) != std::string::npos; });
}

TEST_P(OneItem, AFileDeletedOnTheServerBeforeItsDownloadIsLeftAndTheRestArrives) {
    const Tree files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
    bench().put_server(files);
    const fs::path gone = bench().server_zone() / "b.txt";
    // Deletes b.txt straight from the server's folder at the moment A's GET for it passes the
    // proxy, after the listing already named it. The exists check makes this happen once, so any
    // later GET for b.txt passes untouched.
    proxy().set_before([&](const HttpRequest& request) {
        if (request.method == "GET" && request.target.ends_with("/b.txt") && fs::exists(gone)) {
            fs::remove(gone);
            bench().server().share();
        }
    });

    auto outcome = bench().pass();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(bench().local_tree(), (Tree{{"a.txt", "alpha"}, {"c.txt", "charlie"}}));
    // One note, and only for b.txt: the other two downloads must not be held back by its failure.
    EXPECT_EQ(outcome->left_out.size(), 1u) << outcome_text(*outcome);
    EXPECT_TRUE(left_for(*outcome, "b.txt")) << outcome_text(*outcome);
    // With two files received, the summary reads "2 fichiers reçus · " followed by the single
    // note.
    EXPECT_EQ(sync::summary(*outcome), "2 fichiers reçus · " + outcome->left_out.front())
        << outcome_text(*outcome);
    // No state row may be recorded for the file that never arrived.
    EXPECT_FALSE(bench().rows().contains("/Mon Drive/b.txt"));

    proxy().set_before({});
    // With the hook gone, the next passes must settle on the server's tree, which no longer has
    // b.txt.
    bench().converge();
    EXPECT_EQ(bench().local_tree(), bench().server_tree());
}

INSTANTIATE_TEST_SUITE_P(Servers, OneItem,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone,
                                           LocalDavServer::Kind::Nginx),
                         [](const auto& info) { return kind_name(info.param); });

// A colleague's lock, taken and given back with the server's own LOCK and UNLOCK.
class ColleaguesLock {
  public:
    // `drive_path` is appended to the base URL as is, so it must already be percent-encoded, as in
    // "/Mon%20Drive/a.txt". The LOCK asks for an exclusive write lock on that one resource (Depth
    // 0) for 600 seconds; the answer's code is kept and on_header keeps its token.
    ColleaguesLock(const LocalDavServer& server, const std::string& drive_path)
        : url_(server.base_url() + drive_path),
          credentials_(server.user() + ":" + server.password()) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
            "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
            "<D:owner>un collègue</D:owner></D:lockinfo>";
        status_ = request(
            "LOCK", body,
            {"Depth: 0", "Timeout: Second-600", "Content-Type: application/xml; charset=utf-8"});
    }
    ~ColleaguesLock() { release(); }
    ColleaguesLock(const ColleaguesLock&) = delete;
    ColleaguesLock& operator=(const ColleaguesLock&) = delete;

    long status() const { return status_; }
    // A 200 without a Lock-Token header still counts as not holding the lock.
    bool holds() const { return status_ == 200 && !token_.empty(); }
    // The token is cleared before UNLOCK is sent, so a second call, or the destructor after it,
    // sends nothing and returns 0. Otherwise returns the HTTP code, 0 if the request failed to
    // complete.
    long release() {
        if (token_.empty()) {
            return 0;
        }
        const std::string header = "Lock-Token: " + token_;
        token_.clear();
        return request("UNLOCK", "", {header});
    }

  private:
    long request(const char* method, const std::string& body,
                 std::initializer_list<std::string> headers) {
        // Each request uses a fresh handle; the handle and header list are freed by their
        // unique_ptrs on every return path.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        curl_slist* list = nullptr;
        for (const auto& header : headers) {
            list = curl_slist_append(list, header.c_str());
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list,
                                                                          curl_slist_free_all);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials_.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        // The size is given explicitly, so UNLOCK's empty body goes out as zero bytes.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &ColleaguesLock::on_header);
        // on_header receives this object, so the token lands in the lock that sent the LOCK.
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &ColleaguesLock::discard);
        long code = 0;
        if (curl_easy_perform(curl.get()) == CURLE_OK) {
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
        }
        return code;
    }
    // curl hands each response header line separately. The first 11 bytes are compared
    // case-insensitively with "lock-token:", and the rest, trimmed of blanks and the trailing CR
    // LF, is kept verbatim, angle brackets included, to be sent back in UNLOCK. Returning the full
    // size tells curl the line was consumed; anything else aborts the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        const std::string line(data, size * count);
        constexpr std::string_view kName = "lock-token:";
        std::string lower = line.substr(0, kName.size());
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == kName) {
            std::string value = line.substr(kName.size());
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\r\n") + 1);
            static_cast<ColleaguesLock*>(self)->token_ = value;
        }
        return size * count;
    }
    // Swallows the response body, which curl would otherwise write to stdout.
    static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    }

    std::string url_;
    std::string credentials_;
    std::string token_;
    long status_ = 0;
};

using LockedItem = OneItem;

// Deleted here while a colleague holds it locked: the server keeps it for as long as the
// lock lasts, every pass meanwhile sends what else there is and says what waits, and the
// deletion goes out once the lock is given back.
TEST_P(LockedItem, ADeletionOfALockedFileWaitsWhileTheRestGoesOut) {
    bench().put_server({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
    // Converging first gives A a row for a.txt, so its local removal is seen as a deletion to
    // send.
    bench().converge();
    ColleaguesLock lock(bench().server(), "/Mon%20Drive/a.txt");
    ASSERT_TRUE(lock.holds()) << "LOCK answered " << lock.status();

    fs::remove(bench().local_root() / "a.txt");
    write_file(bench().local_root() / "new.txt", "november");
    // Two passes show that the waiting deletion is retried every pass and reported each time,
    // while new.txt still goes out.
    for (int pass = 0; pass < 2; ++pass) {
        auto outcome = bench().pass();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_TRUE(left_for(*outcome, "a.txt")) << outcome_text(*outcome);
        EXPECT_EQ(outcome->left_out.size(), 1u) << outcome_text(*outcome);
        EXPECT_NE(sync::summary(*outcome).find(outcome->left_out.front()), std::string::npos);
        EXPECT_EQ(bench().server_tree(),
                  (Tree{{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"new.txt", "november"}}));
        // The row stays, so the deletion is still pending on the next pass.
        EXPECT_TRUE(bench().rows().contains("/Mon Drive/a.txt"));
    }

    // 204 No Content is the expected answer to a successful UNLOCK.
    ASSERT_EQ(lock.release(), 204);
    bench().converge();
    EXPECT_EQ(bench().server_tree(), (Tree{{"b.txt", "bravo"}, {"new.txt", "november"}}));
    EXPECT_EQ(bench().local_tree(), bench().server_tree());
}

// Only Apache runs the lock test.
INSTANTIATE_TEST_SUITE_P(Servers, LockedItem, ::testing::Values(LocalDavServer::Kind::Apache),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
}  // namespace vantorel::test
