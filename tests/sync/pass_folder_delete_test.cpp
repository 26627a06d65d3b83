// A folder deleted here is deleted on the server only once the server has
// shown that it holds nothing the pass did not see. A real server behind a
// proxy that alters the listing read just before the folder's DELETE, holds
// that DELETE while a file arrives, or lists some names the way servers met in
// the wild do (an empty href).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_proxy.hpp"
#include "support/sync_pass_bench.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderListing = "/Mon%20Drive/d/";

bool is_listing_of(const HttpRequest& request, std::string_view target) {
    return request.method == "PROPFIND" && request.target == target;
}

// One real server seen through a proxy by the pass.
class Rig {
  public:
    explicit Rig(LocalDavServer::Kind kind) : bench_(std::make_unique<PassBench>(kind)) {
        if (!bench_->ready()) {
            return;
        }
        proxy_ = std::make_unique<FaultProxy>(bench_->server().base_url());
        EXPECT_TRUE(bench_->reach_through(proxy_->url()));
        // Neither side is ever empty: an empty side pauses the passes.
        server_write("always.txt", "always here");
    }
    ~Rig() {
        if (proxy_) {
            proxy_->set_before({});
            proxy_->clear_fault();
        }
    }

    bool ready() const { return bench_->ready(); }
    PassBench& bench() { return *bench_; }
    FaultProxy& proxy() { return *proxy_; }
    fs::path zone() const { return bench_->server_zone(); }
    fs::path root() const { return bench_->local_root(); }

    void server_write(const std::string& rel, const std::string& content) {
        write_file(zone() / rel, content);
        bench_->server().share();
    }
    // Passes until one does nothing, the proxy letting everything through.
    void converge() {
        proxy_->set_before({});
        proxy_->clear_fault();
        bench_->converge();
    }
    bool has_row(const std::string& path) { return bench_->rows().contains(path); }

  private:
    std::unique_ptr<PassBench> bench_;
    std::unique_ptr<FaultProxy> proxy_;
};

std::string read_file(const fs::path& file) {
    const Tree one = read_tree(file.parent_path());
    const auto it = one.find(file.filename().string());
    return it != one.end() && it->second ? *it->second : std::string();
}

// The answer's body as a listing the client reads, framed anew (the connection closes after
// it, so that a cut body ends cleanly).
ScriptedReply listing_reply(const std::string& body) {
    return ScriptedReply::raw(
        "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
        "Connection: close\r\n\r\n" +
        body);
}

// The whole href element whose text ends with `tail`, replaced by `written(tag name)`.
std::string with_href(std::string body, std::string_view tail,
                      const std::function<std::string(std::string_view)>& written) {
    const std::size_t at = body.find(std::string(tail) + "</");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no href ends with " << tail << " in " << body;
        return body;
    }
    const std::size_t open_end = body.rfind('>', at);
    const std::size_t open = body.rfind('<', open_end);
    const std::size_t close_end = body.find('>', at);
    const std::string tag = body.substr(open + 1, open_end - open - 1);
    body.replace(open, close_end + 1 - open, written(tag));
    return body;
}

struct UnseenCase {
    const char* name;
    // The listing read before the folder's DELETE, as the client gets it.
    std::function<ScriptedReply(const std::string& body)> answer;
};

const std::vector<UnseenCase>& unseen_cases() {
    static const std::vector<UnseenCase> all = {
        {"cut after the folder's own entry",
         [](const std::string& body) {
             const std::string close = "</D:response>";
             return listing_reply(body.substr(0, body.find(close) + close.size()));
         }},
        {"cut inside the entry of the new file",
         [](const std::string& body) {
             const std::size_t second = body.find("new.txt");
             return listing_reply(body.substr(0, body.rfind('>', second) + 1));
         }},
        {"the new file's href empty",
         [](const std::string& body) {
             return listing_reply(with_href(
                 body, "/d/new.txt", [](std::string_view t) { return fmt::format("<{}/>", t); }));
         }},
        {"the new file's href with an encoded slash",
         [](const std::string& body) {
             return listing_reply(with_href(body, "/d/new.txt", [](std::string_view t) {
                 return fmt::format("<{0}>/Mon%20Drive/d/new%2Ftxt</{0}>", t);
             }));
         }},
    };
    return all;
}

class UnseenInTheListing : public ::testing::TestWithParam<std::size_t> {};

// A file arrives in the folder after the walk; the listing before the DELETE cannot show it
// in full. The folder stays on the server with the file, its row stays, and the next passes
// bring the file here.
TEST_P(UnseenInTheListing, KeepsTheFolderAndWhatArrivedInIt) {
    const UnseenCase& c = unseen_cases()[GetParam()];
    Rig rig(LocalDavServer::Kind::Apache);
    if (!rig.ready()) {
        GTEST_SKIP() << "apache cannot be started here";
    }
    rig.server_write("d/a.txt", "a file in d");
    rig.converge();
    ASSERT_TRUE(rig.has_row("/Mon Drive/d"));
    fs::remove_all(rig.root() / "d");

    // The walk lists d first; the listing after it is the one before the folder's DELETE.
    auto listings = std::make_shared<int>(0);
    rig.proxy().set_before([&rig, listings](const HttpRequest& r) {
        if (is_listing_of(r, kFolderListing) && ++*listings == 2) {
            rig.server_write("d/new.txt", "arrived after the walk");
        }
    });
    rig.proxy().set_fault([&c, listings](const HttpRequest& r,
                                         const UpstreamAnswer& a) -> std::optional<ScriptedReply> {
        if (is_listing_of(r, kFolderListing) && *listings == 2) {
            return c.answer(a.body);
        }
        return std::nullopt;
    });
    const auto outcome = rig.bench().pass();
    ASSERT_EQ(*listings, 2) << "the folder was not listed before its DELETE";
    ASSERT_TRUE(outcome.has_value() || outcome.error().kind() == error::ErrorKind::Protocol)
        << outcome.error().message();
    EXPECT_EQ(read_file(rig.zone() / "d" / "new.txt"), "arrived after the walk");
    EXPECT_TRUE(rig.has_row("/Mon Drive/d"));
    if (outcome) {
        EXPECT_FALSE(outcome->left_out.empty()) << "the status would say « À jour »";
    }

    rig.converge();
    EXPECT_EQ(read_tree(rig.root()), read_tree(rig.zone()));
    EXPECT_EQ(read_file(rig.root() / "d" / "new.txt"), "arrived after the walk");
}

INSTANTIATE_TEST_SUITE_P(
    Apache, UnseenInTheListing, ::testing::Range(std::size_t{0}, unseen_cases().size()),
    [](const auto& info) {
        std::string name = unseen_cases()[info.param].name;
        std::replace_if(
            name.begin(), name.end(),
            [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

// Another client puts a file into the folder while its DELETE is on its way: a server that
// lists a strong tag for the folder and honours If-Match on its DELETE refuses it, and the
// folder, the file and the row stay. The folder was last changed long before, or by this very
// pass, which deleted the file it held a moment before its listing.
TEST(HeldFolderDelete, AFilePutMeanwhileIsKeptWhereTheServerComparesTheFolderTag) {
    struct Case {
        const char* name;
        bool holds_a_file;
    };
    for (const auto kind : {LocalDavServer::Kind::Apache, LocalDavServer::Kind::Lighttpd}) {
        for (const Case& c : {Case{"empty for long", false}, Case{"emptied by the pass", true}}) {
            SCOPED_TRACE(kind_name(kind) + ", " + c.name);
            Rig rig(kind);
            if (!rig.ready()) {
                GTEST_SKIP() << kind_name(kind) << " cannot be started here";
            }
            fs::create_directories(rig.zone() / "d");
            if (c.holds_a_file) {
                rig.server_write("d/a.txt", "deleted here");
            }
            rig.bench().server().share();
            rig.converge();
            ASSERT_TRUE(rig.has_row("/Mon Drive/d"));
            fs::last_write_time(rig.zone() / "d",
                                fs::last_write_time(rig.zone() / "d") - std::chrono::hours(1));
            fs::remove_all(rig.root() / "d");

            rig.proxy().set_before([&rig](const HttpRequest& r) {
                if (r.method == "DELETE" && r.target == kFolderListing) {
                    rig.server_write("d/nouveau.txt", "put by another client");
                }
            });
            const auto outcome = rig.bench().pass();
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(read_file(rig.zone() / "d" / "nouveau.txt"), "put by another client");
            EXPECT_FALSE(fs::exists(rig.zone() / "d" / "a.txt"));
            EXPECT_TRUE(rig.has_row("/Mon Drive/d"));
            EXPECT_EQ(outcome->left_out,
                      std::vector<std::string>{
                          "Dossier du drive gardé : /Mon Drive/d a changé sur le serveur depuis "
                          "sa liste. Il est repris à la prochaine passe."});

            rig.converge();
            EXPECT_EQ(read_file(rig.root() / "d" / "nouveau.txt"), "put by another client");
            EXPECT_EQ(read_tree(rig.root()), read_tree(rig.zone()));
        }
    }
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The listing as a server that cannot write a path for a name holding "%" or "&" writes it: an
// empty href, the name given as the display name only.
std::string without_paths_for_odd_names(std::string body) {
    const std::string open = "<D:href>";
    const std::string close = "</D:href>";
    std::size_t at = 0;
    while ((at = body.find(open, at)) != std::string::npos) {
        const std::size_t end = body.find(close, at);
        std::string_view href(body.data() + at + open.size(), end - at - open.size());
        while (href.ends_with('/')) {
            href.remove_suffix(1);
        }
        const std::string name = percent_decoded(href.substr(href.rfind('/') + 1));
        if (name.find_first_of("%&") == std::string::npos) {
            at = end;
            continue;
        }
        body.replace(at, end + close.size() - at, "<D:href/>");
        const std::size_t prop = body.find("<D:prop>", at);
        body.insert(prop + 8, "<D:displayname>" + name + "</D:displayname>");
        at += 9;
    }
    return body;
}

class OddNames : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_ = std::make_unique<Rig>(LocalDavServer::Kind::Apache);
        if (!rig_->ready()) {
            GTEST_SKIP() << "apache cannot be started here";
        }
        rig_->proxy().set_fault(
            [](const HttpRequest& r, const UpstreamAnswer& a) -> std::optional<ScriptedReply> {
                if (r.method != "PROPFIND" || a.status != 207) {
                    return std::nullopt;
                }
                UpstreamAnswer changed = a;
                changed.body = without_paths_for_odd_names(a.body);
                return changed.reply();
            });
    }
    Rig& rig() { return *rig_; }
    sync::PassOutcome pass() {
        auto outcome = rig_->bench().pass();
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        return outcome.value_or(sync::PassOutcome{});
    }

    std::unique_ptr<Rig> rig_;
};

// Beside an entry without a path, a folder renamed here is neither deleted on the server nor
// sent under its new name: both wait, and the status says why. A file whose entry maps is
// sent as usual.
TEST_F(OddNames, AFolderRenamedBesideAnEntryWithoutAPathDeletesNothing) {
    rig().server_write("docs/50%.txt", "fifty");
    rig().server_write("docs/old/x.txt", "x in old");
    rig().server_write("docs/z.txt", "zulu");
    pass();
    pass();
    ASSERT_EQ(read_file(rig().root() / "docs" / "old" / "x.txt"), "x in old");
    ASSERT_EQ(read_file(rig().root() / "docs" / "z.txt"), "zulu");

    fs::rename(rig().root() / "docs" / "old", rig().root() / "docs" / "new");
    write_file(rig().root() / "docs" / "z.txt", "zulu, edited here");
    const auto outcome = pass();
    EXPECT_EQ(read_file(rig().zone() / "docs" / "old" / "x.txt"), "x in old");
    EXPECT_EQ(read_file(rig().zone() / "docs" / "50%.txt"), "fifty");
    EXPECT_EQ(read_file(rig().zone() / "docs" / "z.txt"), "zulu, edited here");
    EXPECT_FALSE(fs::exists(rig().zone() / "docs" / "new"));
    EXPECT_EQ(read_file(rig().root() / "docs" / "new" / "x.txt"), "x in old");
    EXPECT_EQ(outcome.left_out,
              std::vector<std::string>{
                  "Élément du drive sans chemin laissé de côté dans /Mon Drive/docs. Rien n'y est "
                  "supprimé, et les nouveaux éléments de ce dossier attendent aussi."});

    // Deleted here: still nothing goes on the server.
    fs::remove_all(rig().root() / "docs" / "new");
    fs::remove(rig().root() / "docs" / "z.txt");
    pass();
    EXPECT_EQ(read_file(rig().zone() / "docs" / "old" / "x.txt"), "x in old");
    EXPECT_EQ(read_file(rig().zone() / "docs" / "z.txt"), "zulu, edited here");
}

// A folder whose own entry has no path, but whose items have theirs, is created here by the
// name the server gives it and filled.
TEST_F(OddNames, AFolderWhoseOwnEntryHasNoPathIsCreatedAndFilled) {
    rig().server_write("A&B/c.txt", "charlie");
    rig().server_write("A&B/sous/d.txt", "delta");
    pass();
    EXPECT_EQ(read_file(rig().root() / "A&B" / "c.txt"), "charlie");
    EXPECT_EQ(read_file(rig().root() / "A&B" / "sous" / "d.txt"), "delta");
    const auto again = pass();
    EXPECT_EQ(again.downloaded + again.uploaded + again.pushed + again.removed, 0u);
    EXPECT_EQ(read_tree(rig().root()), read_tree(rig().zone()));
}

}  // namespace
}  // namespace vantorel::test
