// What real servers will not do on demand: answers cut short, folders that
// vanish between two listings, listings that loop, paths that cannot be
// files, refused renames. A scripted server answers; the local side and the
// record are real.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/state_db.hpp"
#include "support/log_capture.hpp"
#include "support/multistatus.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "sync/guard.hpp"
#include "sync/pass.hpp"
#include "sync/recording_events.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using sync::PassOutcome;

ScriptedReply status(int code, std::string_view reason) {
    return ScriptedReply::respond(code, reason);
}

// Answers by "METHOD target"; anything unscripted is a 500 the test will see.
class Script {
  public:
    void on(const std::string& key, ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        replies_[key] = std::move(reply);
    }
    // Runs as each request arrives, before its answer is sent.
    void before_answer(std::function<void(const HttpRequest&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    ScriptedReply answer(const HttpRequest& request) {
        std::lock_guard lock(mutex_);
        if (hook_) {
            hook_(request);
        }
        const auto it = replies_.find(request.method + " " + request.target);
        if (it == replies_.end()) {
            return status(500, "Unscripted");
        }
        return it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, ScriptedReply> replies_;
    std::function<void(const HttpRequest&)> hook_;
};

class ScriptedPass : public ::testing::Test {
  protected:
    ScriptedPass()
        : server_([this](const HttpRequest& r) { return script_.answer(r); }),
          root_(local_dir_.path() / "Drive") {
        fs::create_directories(root_);
        auto client = webdav::WebDavClient::create(server_.url(), "u", "p");
        auto db = state::StateDb::open(db_dir_.path() / "state.db");
        EXPECT_TRUE(client && db);
        ctx_.client = std::make_shared<webdav::WebDavClient>(*client);
        ctx_.sync_root = root_;
        ctx_.zone = "/Z";
        ctx_.device_name = "Poste";
        ctx_.db = *db;
        ctx_.events = events_;
        ctx_.generation = (*db)->generation();
    }

    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : server_.requests()) {
            lines.push_back(r.method + " " + r.target);
        }
        return lines;
    }
    std::optional<state::StateEntry> row(const std::string& path) {
        auto all = ctx_.db->load_all();
        for (auto& r : *all) {
            if (r.path == path) {
                return r;
            }
        }
        return std::nullopt;
    }

    Script script_;
    ScriptedHttpServer server_;
    TempDir local_dir_;
    TempDir db_dir_;
    fs::path root_;
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    sync::SyncContext ctx_;
};

TEST_F(ScriptedPass, DownloadCutShortLeavesTheOldFileAndTheRowAsTheyWere) {
    write_file(root_ / "rapport.pdf", "old content");
    const state::StateEntry before{"/Z/rapport.pdf", false, 11, 1, 11, 2};
    ASSERT_TRUE(ctx_.db->upsert(before));
    script_.on("GET /Z/rapport.pdf",
               ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                  std::string(300, 'x')));

    const webdav::RemoteEntry entry{"/Z/rapport.pdf", "rapport.pdf", false, 1000, 5};
    const auto got = sync::sync_download(ctx_, entry, root_ / "rapport.pdf", {},
                                         [](const fs::path&) { return Result<std::string>("x"); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), error::ErrorKind::Network);
    EXPECT_EQ(read_tree(root_), (Tree{{"rapport.pdf", "old content"}}));
    EXPECT_EQ(row("/Z/rapport.pdf"), before);
    const auto progress = events_->progress_events();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].done, 300u);
    EXPECT_EQ(progress[0].total, std::optional<std::uint64_t>(1000));
}

// A server that alters documents as it serves them, or lists stale sizes, serves another
// length than it lists, at every pass. The file arrives once and its row holds the listed
// size, so that the next listing matches it; an answer that ends before its own length, or
// without one before the listed size, was cut short and is no download at all.
TEST_F(ScriptedPass, AServedSizeOtherThanTheListedOneIsFetchedOnceUnlessTheAnswerIsCut) {
    struct Row {
        std::string name;
        std::string reply;                   // the whole answer to the GET
        std::optional<std::string> arrived;  // none: the download fails
    };
    const std::string body(200, 'b');
    const std::vector<Row> rows = {
        {"shorter, with its own length", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + body,
         body},
        {"longer, with its own length",
         "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + body + body, body + body},
        {"shorter, without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body,
         std::nullopt},
        {"shorter than its own length", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body,
         std::nullopt},
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(ctx_.db->remove("/Z/doc.odt"));
        LogCapture log;
        script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/doc.odt", false, 300}}));
        script_.on("GET /Z/doc.odt", ScriptedReply::raw(c.reply));
        const auto gets_before = std::ranges::count(request_lines(), "GET /Z/doc.odt");

        auto first = sync::sync_pass(ctx_);
        if (!c.arrived) {
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error().kind(), error::ErrorKind::Network);
            EXPECT_TRUE(read_tree(root_).empty());
            EXPECT_FALSE(row("/Z/doc.odt"));
            continue;
        }
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(first->downloaded, 1u);
        EXPECT_EQ(read_tree(root_), (Tree{{"doc.odt", *c.arrived}}));
        const auto recorded = row("/Z/doc.odt");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->remote_size, 300);
        EXPECT_EQ(recorded->local_size, static_cast<std::int64_t>(c.arrived->size()));

        auto second = sync::sync_pass(ctx_);
        ASSERT_TRUE(second.has_value()) << second.error().message();
        EXPECT_EQ(*second, PassOutcome{});
        EXPECT_EQ(std::ranges::count(request_lines(), "GET /Z/doc.odt"), gets_before + 1);
        const std::string sizes = fmt::format(
            "/Z/doc.odt : le serveur annonce 300 octets et en a servi {}", c.arrived->size());
        EXPECT_EQ(log.lines_with(sizes), 1u) << log.text();
    }
}

// Downloads into one folder wait for one flush of its names before their rows are
// written; a download that fails ends the pass only once every file before it is recorded.
TEST_F(ScriptedPass, AFailedDownloadEndsThePassWithEveryFileBeforeItRecorded) {
    constexpr int kFiles = 40;
    for (const int failing : {0, 5, 35}) {
        SCOPED_TRACE(failing);
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto rows = ctx_.db->load_all();
        ASSERT_TRUE(rows);
        for (const auto& r : *rows) {
            ASSERT_TRUE(ctx_.db->remove(r.path));
        }
        std::vector<DavItem> listing{{"/Z/sub/", true}};
        Tree expected{{"sub", kFolder}};
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = fmt::format("f{:02}.txt", i);
            listing.push_back({"/Z/sub/" + name, false, 2});
            script_.on("GET /Z/sub/" + name,
                       i == failing ? status(500, "Internal Server Error")
                                    : ScriptedReply::respond(200, "OK", {}, name.substr(1, 2)));
            if (i < failing) {
                expected["sub/" + name] = name.substr(1, 2);
            }
        }
        script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/sub/", true}}));
        script_.on("PROPFIND /Z/sub/", multistatus(listing));

        const auto outcome = sync::sync_pass(ctx_);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(read_tree(root_), expected);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = fmt::format("/Z/sub/f{:02}.txt", i);
            EXPECT_EQ(row(path).has_value(), i < failing) << path;
        }
    }
}

TEST_F(ScriptedPass, DownloadAnswered404LeavesNothingBehind) {
    script_.on("GET /Z/new/deep/a.txt", status(404, "Not Found"));
    const webdav::RemoteEntry entry{"/Z/new/deep/a.txt", "a.txt", false, 3, 5};
    const auto got = sync::sync_download(ctx_, entry, root_ / "new" / "deep" / "a.txt", {},
                                         [](const fs::path&) { return Result<std::string>("x"); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), error::ErrorKind::NotFound);
    EXPECT_TRUE(read_tree(root_).empty());
    EXPECT_FALSE(row("/Z/new/deep/a.txt"));
}

// Listed by its parent, then not found: no proof that what lies below it is
// gone, so nothing there is deleted, its rows stay, and the pass says so.
TEST_F(ScriptedPass, SubFolderThatAnswersNotFoundIsLeftOutForThePass) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/sub/", true}}));
    script_.on("PROPFIND /Z/sub/", status(404, "Not Found"));
    write_tree(root_, {{"sub", kFolder}, {"sub/x.txt", "xx"}});
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "sub/x.txt").c_str(), &st), 0);
    ASSERT_TRUE(ctx_.db->upsert({"/Z/sub", true, {}, {}, {}, {}}));
    ASSERT_TRUE(ctx_.db->upsert({"/Z/sub/x.txt", false, 2, 784111777, 2, st.st_mtim.tv_sec}));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->removed, 0u);
    EXPECT_EQ(outcome->left_out,
              std::vector<std::string>{"Dossier du drive non listé, laissé de côté : /Z/sub. Rien "
                                       "n'y est supprimé ; il sera repris à la prochaine passe."});
    EXPECT_EQ(read_tree(root_), (Tree{{"sub", kFolder}, {"sub/x.txt", "xx"}}));
    EXPECT_TRUE(row("/Z/sub"));
    EXPECT_TRUE(row("/Z/sub/x.txt"));
    EXPECT_TRUE(events_->activity_lines().empty());
}

TEST_F(ScriptedPass, ZoneThatAnswersNotFoundIsAnErrorThatNamesIt) {
    script_.on("PROPFIND /Z/", status(404, "Not Found"));
    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message().starts_with("Zone introuvable sur le drive : /Z."))
        << outcome.error().message();
    EXPECT_EQ(request_lines(), std::vector<std::string>{"PROPFIND /Z/"});
}

TEST_F(ScriptedPass, AFolderNamedAgainBelowItselfIsListedOnce) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/a/", true}}));
    script_.on("PROPFIND /Z/a/", multistatus({{"/Z/a/", true}, {"/Z/a/b/", true}}));
    // the deepest folder names its parent, the zone and the server root as children
    script_.on("PROPFIND /Z/a/b/",
               multistatus({{"/Z/a/b/", true}, {"/Z/a/", true}, {"/Z/", true}, {"/", true}}));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"PROPFIND /Z/", "PROPFIND /Z/a/", "PROPFIND /Z/a/b/"}));
    EXPECT_EQ(read_tree(root_), (Tree{{"a", kFolder}, {"a/b", kFolder}}));
    EXPECT_EQ(events_->activity_lines(),
              (std::vector<std::string>{"folder /Z/a", "folder /Z/a/b"}));
}

// The local side knows an item by its own name only: a server's display name
// must not decide on its own whether the item is synchronised, or an item
// hidden locally would look deleted there and be deleted on the server.
TEST_F(ScriptedPass, TheIgnoreRuleReadsEachServerItemsOwnNameNotItsDisplayName) {
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true},
                                            {"/Z/~%24budget.xlsx", false, 3, date, "budget.xlsx"},
                                            {"/Z/._cache/", true, 0, date, "cache"},
                                            {"/Z/notes.txt", false, 5, date, ".DS_Store"},
                                            {"/Z/lisez-moi.txt", false, 2, date}}));
    script_.on("GET /Z/notes.txt", ScriptedReply::respond(200, "OK", {}, "notes"));
    script_.on("GET /Z/lisez-moi.txt", ScriptedReply::respond(200, "OK", {}, "lu"));
    // What a pass reading the display names would go on to ask.
    script_.on("PROPFIND /Z/._cache/", multistatus({{"/Z/._cache/", true}}));
    script_.on("GET /Z/~$budget.xlsx", ScriptedReply::respond(200, "OK", {}, "xls"));
    script_.on("DELETE /Z/~$budget.xlsx", status(204, "No Content"));
    for (int pass = 0; pass < 2; ++pass) {
        const auto outcome = sync::sync_pass(ctx_);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->pushed, 0u) << pass;
    }
    // Neither the office lock file nor the folder is fetched, listed or
    // deleted; the files of ordinary names are fetched once, whatever the
    // server displays for them.
    auto requests = request_lines();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /Z/lisez-moi.txt", "GET /Z/notes.txt",
                                                  "PROPFIND /Z/", "PROPFIND /Z/"}));
    EXPECT_EQ(read_tree(root_), (Tree{{"lisez-moi.txt", "lu"}, {"notes.txt", "notes"}}));
    EXPECT_FALSE(row("/Z/~$budget.xlsx"));
    EXPECT_TRUE(row("/Z/notes.txt"));
}

TEST_F(ScriptedPass, APathWithANulByteIsRefusedBeforeAnythingIsWritten) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/a%00b.txt", false, 3}}));
    script_.on("GET /Z/a%00b.txt", ScriptedReply::respond(200, "OK", {}, "abc"));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), error::ErrorKind::Protocol);
    EXPECT_EQ(outcome.error().text(), std::string("chemin distant invalide : /Z/a\0b.txt", 36));
    EXPECT_TRUE(read_tree(root_).empty());
}

// The local folder and the record are read while the server is listed. Whatever fails
// meanwhile, the pass stops on the first failure in the order of its steps (the server's
// listings, the local folder, the record), after the same listings and with nothing
// changed on either side nor in the record. Without a failure the same tree deletes a
// file here, which a pass that misses a failure would do.
TEST_F(ScriptedPass, AFailureMetWhileTheServerIsListedStopsThePassInTheOrderOfItsSteps) {
    struct Case {
        const char* name;
        bool root_gone;
        bool listing_fails;
        bool record_emptied;  // while the server lists the last folder
    };
    const Case cases[] = {
        {"nothing fails", false, false, false},
        {"the local folder is gone", true, false, false},
        {"the local folder is gone and a listing fails", true, true, false},
        {"the record is emptied", false, false, true},
    };
    const fs::path gone = local_dir_.path() / "absent";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        ASSERT_TRUE(ctx_.db->clear());
        ctx_.generation = ctx_.db->generation();
        ctx_.sync_root = c.root_gone ? gone : root_;
        const std::size_t requests_before = request_lines().size();
        const std::size_t activities_before = events_->activities().size();
        // a.txt is gone from the server: without a failure the pass deletes it here
        write_tree(root_,
                   {{"a.txt", "aa"}, {"b.txt", "bb"}, {"sub", kFolder}, {"sub/c.txt", "cc"}});
        for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
            struct stat st {};
            ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
            ASSERT_TRUE(ctx_.db->upsert(
                {std::string("/Z/") + name, false, 2, 784111777, 2, st.st_mtim.tv_sec}));
        }
        ASSERT_TRUE(ctx_.db->upsert({"/Z/sub", true, {}, {}, {}, {}}));
        // the root's device and inode already known, so that the pass would write nothing
        // before acting
        const auto identity = sync::identity_of(root_);
        ASSERT_TRUE(identity);
        ASSERT_TRUE(ctx_.db->set_root_device(identity->device, ctx_.generation, identity->inode));
        const auto rows_before = ctx_.db->load_all().value();
        script_.on("PROPFIND /Z/",
                   multistatus({{"/Z/", true}, {"/Z/b.txt", false, 2}, {"/Z/sub/", true}}));
        script_.on("PROPFIND /Z/sub/",
                   c.listing_fails ? status(500, "Internal Server Error")
                                   : multistatus({{"/Z/sub/", true}, {"/Z/sub/c.txt", false, 2}}));
        script_.before_answer([&](const HttpRequest& r) {
            if (c.record_emptied && r.target == "/Z/sub/") {
                ASSERT_TRUE(ctx_.db->clear());
            }
        });

        const auto outcome = sync::sync_pass(ctx_);
        script_.before_answer(nullptr);
        const auto lines = request_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + requests_before, lines.end()),
                  (std::vector<std::string>{"PROPFIND /Z/", "PROPFIND /Z/sub/"}));
        const Tree synced{{"b.txt", "bb"}, {"sub", kFolder}, {"sub/c.txt", "cc"}};
        if (!c.root_gone && !c.listing_fails && !c.record_emptied) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            EXPECT_EQ(outcome->removed, 1u);
            EXPECT_EQ(read_tree(root_), synced);
            continue;
        }
        ASSERT_FALSE(outcome.has_value());
        if (c.listing_fails) {
            // the server's answer, not the local folder's absence
            EXPECT_EQ(outcome.error().kind(), error::ErrorKind::Http) << outcome.error().text();
        } else if (c.root_gone) {
            EXPECT_EQ(outcome.error().text(),
                      fmt::format("Dossier local introuvable : {}. La synchronisation est en "
                                  "pause tant qu'il n'est pas de retour.",
                                  gone.string()));
        } else {
            EXPECT_EQ(outcome.error().message(), sync::record_reset_during_pass().message());
        }
        Tree local = synced;
        local["a.txt"] = "aa";
        EXPECT_EQ(read_tree(root_), local);
        if (c.record_emptied) {
            EXPECT_TRUE(ctx_.db->load_all().value().empty());
        } else {
            EXPECT_EQ(ctx_.db->load_all().value(), rows_before);
        }
        EXPECT_EQ(events_->activities().size(), activities_before);
    }
}

TEST_F(ScriptedPass, ServerDeletionAnsweredNotFoundLeavesTheRowForTheNextPass) {
    script_.on("PROPFIND /Z/",
               multistatus({{"/Z/", true}, {"/Z/gone.txt", false, 4}, {"/Z/same.txt", false, 4}}));
    script_.on("DELETE /Z/gone.txt", status(404, "Not Found"));
    const state::StateEntry known{"/Z/gone.txt", false, 4, 784111777, 4, 100};
    ASSERT_TRUE(ctx_.db->upsert(known));
    // an unchanged file beside it: the folder is not one emptied by accident
    write_file(root_ / "same.txt", "same");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "same.txt").c_str(), &st), 0);
    ASSERT_TRUE(ctx_.db->upsert({"/Z/same.txt", false, 4, 784111777, 4, st.st_mtim.tv_sec}));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->left_out,
              std::vector<std::string>{"/Z/gone.txt laissé de côté jusqu'à la prochaine passe : "
                                       "le serveur a répondu 404 Not Found."});
    EXPECT_EQ(outcome->pushed, 0u);
    EXPECT_EQ(row("/Z/gone.txt"), known);
    EXPECT_TRUE(events_->activities().empty());
}

TEST_F(ScriptedPass, RefusedMoveFallsBackToAFullUploadAndCountsAsOne) {
    write_file(root_ / "new.txt", "hello");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "new.txt").c_str(), &st), 0);
    ASSERT_TRUE(ctx_.db->upsert({"/Z/old.txt", false, 5, 784111777, 5, st.st_mtim.tv_sec}));
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/old.txt", false, 5}}));
    script_.on("MOVE /Z/old.txt", status(403, "Forbidden"));
    script_.on("PUT /Z/new.txt", status(201, "Created"));
    script_.on("PROPFIND /Z/new.txt", multistatus({{"/Z/new.txt", false, 5}}));
    script_.on("DELETE /Z/old.txt", status(404, "Not Found"));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->uploaded, 1u);
    EXPECT_EQ(outcome->moved, 0u);
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"PROPFIND /Z/", "MOVE /Z/old.txt", "PUT /Z/new.txt",
                                        "PROPFIND /Z/new.txt", "DELETE /Z/old.txt"}));
    EXPECT_EQ(server_.requests()[1].header("Overwrite"), std::optional<std::string>("F"));
    EXPECT_EQ(events_->activity_lines(), std::vector<std::string>{"uploaded /Z/new.txt"});
    EXPECT_FALSE(row("/Z/old.txt"));
    const auto now = row("/Z/new.txt");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->remote_size, 5);
    EXPECT_EQ(now->local_mtime, st.st_mtim.tv_sec);
}

TEST_F(ScriptedPass, FolderCreationAnsweredAlreadyExistsCountsAsCreated) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}}));
    script_.on("MKCOL /Z/docs/", status(405, "Method Not Allowed"));
    fs::create_directories(root_ / "docs");

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(events_->activity_lines(), std::vector<std::string>{"folder /Z/docs"});
    EXPECT_EQ(row("/Z/docs"), (state::StateEntry{"/Z/docs", true, {}, {}, {}, {}}));
}

TEST_F(ScriptedPass, AZoneWrittenWithATrailingSlashNamesTheSameItems) {
    ctx_.zone = "/Z/";
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/a.txt", false, 3}}));
    script_.on("GET /Z/a.txt", ScriptedReply::respond(200, "OK", {}, "abc"));
    write_file(root_ / "mine.txt", "m");
    script_.on("PUT /Z/mine.txt", status(201, "Created"));
    script_.on("PROPFIND /Z/mine.txt", multistatus({{"/Z/mine.txt", false, 1}}));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->downloaded, 1u);
    EXPECT_EQ(outcome->uploaded, 1u);
    EXPECT_TRUE(outcome->conflicts.empty());
    EXPECT_EQ(read_tree(root_), (Tree{{"a.txt", "abc"}, {"mine.txt", "m"}}));
    EXPECT_TRUE(row("/Z/a.txt"));
    EXPECT_TRUE(row("/Z/mine.txt"));
}

TEST_F(ScriptedPass, AServerThatRefusesTheTokenStopsThePassBeforeAnything) {
    script_.on("PROPFIND /Z/", status(401, "Unauthorized"));
    write_file(root_ / "mine.txt", "m");
    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), error::ErrorKind::Unauthorized);
    EXPECT_EQ(request_lines().size(), 1u);
    EXPECT_TRUE(ctx_.db->load_all()->empty());
}

TEST_F(ScriptedPass, AnAmpersandLeftRawInAnHrefIsTheCharacterItself) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/R&D; notes.txt", false, 3}}));
    script_.on("GET /Z/R&D;%20notes.txt", ScriptedReply::respond(200, "OK", {}, "r&d"));
    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->downloaded, 1u);
    EXPECT_EQ(read_tree(root_), (Tree{{"R&D; notes.txt", "r&d"}}));
}

// The zone and every folder above were listed: a refusal says which folder and what the
// server answered, rather than blaming a parent folder, and the folder waits for the next pass.
TEST_F(ScriptedPass, AFolderTheServerWillNotCreateIsNamedWithItsAnswer) {
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}}));
    script_.on("MKCOL /Z/%C3%89t%C3%A9/", status(409, "Conflict"));
    fs::create_directories(root_ / "Été");
    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->left_out,
              std::vector<std::string>{"/Z/Été laissé de côté jusqu'à la prochaine passe : le "
                                       "serveur a répondu 409 Conflict."});
    EXPECT_FALSE(row("/Z/Été"));
}

// A server whose folders never end (or a zone of absurd size) must not take all memory: past
// its bound the walk stops and the pass fails before anything is written.
TEST_F(ScriptedPass, AWalkPastItsBoundFailsBeforeAnythingIsWritten) {
    // three folders in each folder, three levels down: 39 entries in all
    std::vector<std::string> folders{"/Z"};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::vector<DavItem> items{{folders[i] + "/", true}};
        if (std::ranges::count(folders[i], '/') < 4) {
            for (const char* name : {"a", "b", "c"}) {
                folders.push_back(folders[i] + "/" + name);
                items.push_back({folders.back() + "/", true});
            }
        }
        script_.on("PROPFIND " + folders[i] + "/", multistatus(items));
    }
    ctx_.limits.remote_entries = 20;
    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              AppError::other("La zone /Z compte plus de 20 éléments sur le serveur : la "
                              "synchronisation s'arrête avant de les avoir tous lus. Choisissez "
                              "une zone plus petite."));
    EXPECT_LT(request_lines().size(), folders.size());  // not every folder was listed
    EXPECT_TRUE(read_tree(root_).empty());
    EXPECT_TRUE(ctx_.db->load_all()->empty());

    ctx_.limits.remote_entries = 39;
    const auto whole = sync::sync_pass(ctx_);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(read_tree(root_).size(), 39u);
}

// Without a time, a server edit that keeps a file's size looks like no change at all.
TEST_F(ScriptedPass, AServerThatGivesNoFileTimeIsToldOncePerPass) {
    const std::string line =
        "le serveur ne donne l'heure de modification d'aucun fichier : une modification qui "
        "garde la taille d'un fichier n'y est pas visible";
    script_.on(
        "PROPFIND /Z/",
        multistatus({{"/Z/", true, 0, ""}, {"/Z/sub/", true, 0, ""}, {"/Z/a.txt", false, 1, ""}}));
    script_.on("PROPFIND /Z/sub/",
               multistatus({{"/Z/sub/", true, 0, ""}, {"/Z/sub/b.txt", false, 1, ""}}));
    script_.on("GET /Z/a.txt", ScriptedReply::respond(200, "OK", {}, "a"));
    script_.on("GET /Z/sub/b.txt", ScriptedReply::respond(200, "OK", {}, "b"));
    {
        LogCapture log;
        ASSERT_TRUE(sync::sync_pass(ctx_).has_value());
        ASSERT_TRUE(sync::sync_pass(ctx_).has_value());
        EXPECT_EQ(log.lines_with("[WARN][vantorel_drive_lib::sync] " + line), 2u) << log.text();
    }
    // one dated file is enough for the others to be compared by their time where they have one
    script_.on("PROPFIND /Z/sub/",
               multistatus({{"/Z/sub/", true, 0, ""}, {"/Z/sub/b.txt", false, 1}}));
    LogCapture log;
    ASSERT_TRUE(sync::sync_pass(ctx_).has_value());
    EXPECT_EQ(log.lines_with(line), 0u) << log.text();
}

// A server that holds a lock on a file (another client's, or a write to it still under way)
// answers 423 to the upload: that file waits for the next pass, the rest of the pass goes
// on, and the status says a file was left out until it is sent.
TEST_F(ScriptedPass, AnUploadAnsweredLockedWaitsForTheNextPassAndTheRestGoesOn) {
    write_file(root_ / "a.txt", "locked one");
    write_file(root_ / "b.txt", "free one");
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}}));
    script_.on("PUT /Z/a.txt", status(423, "Locked"));
    script_.on("PUT /Z/b.txt", status(201, "Created"));
    script_.on("PROPFIND /Z/b.txt", multistatus({{"/Z/b.txt", false, 8}}));

    // the mark of an earlier upload of a.txt, cut short: the locked one writes nothing,
    // so what the server may hold is still that upload's
    const state::UploadMark cut{40, 1700000000, 1700000100};
    ASSERT_TRUE(ctx_.db->mark_upload("/Z/a.txt", cut, ctx_.generation));

    const auto outcome = sync::sync_pass(ctx_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    const auto mark = ctx_.db->upload_mark("/Z/a.txt");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(*mark, std::optional<state::UploadMark>(cut));
    EXPECT_EQ(outcome->uploaded, 1u);
    EXPECT_EQ(outcome->left_out,
              std::vector<std::string>{
                  "/Z/a.txt est verrouillé sur le serveur : envoyé à la prochaine passe"});
    EXPECT_FALSE(row("/Z/a.txt"));
    EXPECT_TRUE(row("/Z/b.txt"));
    EXPECT_EQ(events_->activity_lines(), std::vector<std::string>{"uploaded /Z/b.txt"});

    // the lock is gone: the file is sent, and nothing is left out any more
    script_.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/b.txt", false, 8}}));
    script_.on("PUT /Z/a.txt", status(201, "Created"));
    script_.on("PROPFIND /Z/a.txt", multistatus({{"/Z/a.txt", false, 10}}));
    const auto next = sync::sync_pass(ctx_);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->uploaded, 1u);
    EXPECT_TRUE(next->left_out.empty());
    EXPECT_TRUE(row("/Z/a.txt"));
}

}  // namespace
}  // namespace vantorel::test
