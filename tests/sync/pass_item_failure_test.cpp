// What one item's trouble does to a pass, and what the pass says it left: a
// scripted server gives the exact answers, the local side and the record are real.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/state_db.hpp"
#include "support/log_capture.hpp"
#include "support/multistatus.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "sync/pass.hpp"
#include "sync/recording_events.hpp"
#include "sync/status.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kListedTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

ScriptedReply status(int code, std::string_view reason) {
    return ScriptedReply::respond(code, reason);
}

// One pass's world: a scripted server answering by "METHOD target", a sync root, a record.
class Bench {
  public:
    Bench()
        : server_([this](const HttpRequest& r) { return answer(r); }),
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

    void on(const std::string& key, ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        replies_[key] = std::move(reply);
    }
    // Runs as the request `key` arrives, before it is answered.
    void when(const std::string& key, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hooks_[key] = std::move(hook);
    }

    const fs::path& root() const { return root_; }
    sync::SyncContext& ctx() { return ctx_; }
    std::optional<state::StateEntry> row(const std::string& path) {
        auto all = ctx_.db->load_all();
        for (auto& r : *all) {
            if (r.path == path) {
                return r;
            }
        }
        return std::nullopt;
    }
    // A row for a file in agreement on both sides, as a pass leaves it.
    void record_synced(const std::string& name, std::uint64_t size) {
        struct stat st {};
        std::int64_t local_mtime = 1;
        if (::stat((root_ / name).c_str(), &st) == 0) {
            local_mtime = st.st_mtim.tv_sec;
        }
        const auto length = static_cast<std::int64_t>(size);
        ASSERT_TRUE(
            ctx_.db->upsert({"/Z/" + name, false, length, kListedTime, length, local_mtime}));
    }
    std::vector<std::string> requests_of(std::string_view method) const {
        std::vector<std::string> lines;
        for (const auto& r : server_.requests()) {
            if (r.method == method) {
                lines.push_back(r.target);
            }
        }
        return lines;
    }

  private:
    ScriptedReply answer(const HttpRequest& request) {
        const std::string key = request.method + " " + request.target;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (auto it = hooks_.find(key); it != hooks_.end()) {
                hook = std::move(it->second);
                hooks_.erase(it);
            }
        }
        if (hook) {
            hook();
        }
        std::lock_guard lock(mutex_);
        const auto it = replies_.find(key);
        return it == replies_.end() ? status(500, "Unscripted") : it->second;
    }

    std::mutex mutex_;
    std::map<std::string, ScriptedReply> replies_;
    std::map<std::string, std::function<void()>> hooks_;
    ScriptedHttpServer server_;
    TempDir local_dir_;
    TempDir db_dir_;
    fs::path root_;
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    sync::SyncContext ctx_;
};

std::string left(std::string_view path, std::string_view why) {
    return fmt::format("{} laissé de côté jusqu'à la prochaine passe : {}.", path, why);
}

// A file in agreement on both sides, so that the local folder is not one emptied by accident.
void keep_in_agreement(Bench& b) {
    write_file(b.root() / "c.txt", "cc");
    b.record_synced("c.txt", 2);
}

// Each case: a failure that belongs to one item "a", met before "b.txt" is fetched.
struct ItemCase {
    std::string name;
    std::function<void(Bench&)> arrange;  // the listing of /Z/ holds "b.txt" and `listed`
    std::vector<DavItem> listed;
    std::function<std::string(Bench&)> sentence;
    std::function<void(Bench&)> check;  // what stays of item "a"
};

const std::vector<ItemCase>& item_cases() {
    static const std::vector<ItemCase> all = {
        {"a file deleted on the server since the listing: its GET answers 404",
         [](Bench& b) { b.on("GET /Z/a.txt", status(404, "Not Found")); },
         {{"/Z/a.txt", false, 2}},
         [](Bench&) { return left("/Z/a.txt", "le serveur a répondu 404 Not Found"); },
         [](Bench& b) {
             EXPECT_FALSE(fs::exists(b.root() / "a.txt"));
             EXPECT_FALSE(b.row("/Z/a.txt"));
         }},
        {"a folder whose parent went on the server: its MKCOL answers 409",
         [](Bench& b) {
             fs::create_directories(b.root() / "a");
             b.on("MKCOL /Z/a/", status(409, "Conflict"));
         },
         {},
         [](Bench&) { return left("/Z/a", "le serveur a répondu 409 Conflict"); },
         [](Bench& b) { EXPECT_FALSE(b.row("/Z/a")); }},
        {"a folder under a colleague's lock: its MKCOL answers 423",
         [](Bench& b) {
             fs::create_directories(b.root() / "a");
             b.on("MKCOL /Z/a/", status(423, "Locked"));
         },
         {},
         [](Bench&) { return left("/Z/a", "le serveur a répondu 423 Locked"); },
         [](Bench& b) { EXPECT_FALSE(b.row("/Z/a")); }},
        {"a file deleted here whose server copy is locked: its DELETE answers 423",
         [](Bench& b) {
             keep_in_agreement(b);
             b.record_synced("a.txt", 2);
             b.on("DELETE /Z/a.txt", status(423, "Locked"));
         },
         {{"/Z/a.txt", false, 2}, {"/Z/c.txt", false, 2}},
         [](Bench&) { return left("/Z/a.txt", "le serveur a répondu 423 Locked"); },
         // kept, so that the next pass deletes it once the lock is gone
         [](Bench& b) { EXPECT_TRUE(b.row("/Z/a.txt")); }},
        {"a file deleted here and on the server since the listing: its DELETE answers 404",
         [](Bench& b) {
             keep_in_agreement(b);
             b.record_synced("a.txt", 2);
             b.on("DELETE /Z/a.txt", status(404, "Not Found"));
         },
         {{"/Z/a.txt", false, 2}, {"/Z/c.txt", false, 2}},
         [](Bench&) { return left("/Z/a.txt", "le serveur a répondu 404 Not Found"); },
         [](Bench& b) { EXPECT_TRUE(b.row("/Z/a.txt")); }},
        {"a new local file removed during the pass",
         [](Bench& b) {
             write_tree(b.root(), {{"a", kFolder}, {"a/new.txt", "new"}});
             b.on("MKCOL /Z/a/", status(201, "Created"));
             b.when("MKCOL /Z/a/", [&b] { fs::remove(b.root() / "a/new.txt"); });
         },
         {},
         [](Bench& b) {
             return left("/Z/a/new.txt", fmt::format("lecture de {} : No such file or directory",
                                                     (b.root() / "a/new.txt").string()));
         },
         [](Bench& b) {
             EXPECT_TRUE(b.requests_of("PUT").empty());
             EXPECT_FALSE(b.row("/Z/a/new.txt"));
             EXPECT_TRUE(b.row("/Z/a"));
         }},
        {"a new local folder removed during the pass, with its file",
         [](Bench& b) {
             write_tree(b.root(), {{"a", kFolder}, {"a/new.txt", "new"}});
             b.on("MKCOL /Z/a/", status(201, "Created"));
             b.when("MKCOL /Z/a/", [&b] { fs::remove_all(b.root() / "a"); });
         },
         {},
         [](Bench& b) {
             return left("/Z/a/new.txt",
                         fmt::format("lecture de {} : lecture de {} : No such file or directory",
                                     (b.root() / "a/new.txt").string(), (b.root() / "a").string()));
         },
         [](Bench& b) {
             EXPECT_TRUE(b.requests_of("PUT").empty());
             EXPECT_FALSE(b.row("/Z/a/new.txt"));
         }},
    };
    return all;
}

TEST(PassItemFailure, AFailureOfOneItemLeavesItForTheNextPassAndTheRestGoesOn) {
    for (const ItemCase& c : item_cases()) {
        SCOPED_TRACE(c.name);
        Bench b;
        std::vector<DavItem> listing{{"/Z/", true}, {"/Z/b.txt", false, 2}};
        listing.insert(listing.end(), c.listed.begin(), c.listed.end());
        b.on("PROPFIND /Z/", multistatus(listing));
        b.on("GET /Z/b.txt", ScriptedReply::respond(200, "OK", {}, "bb"));
        c.arrange(b);
        LogCapture log;

        const auto outcome = sync::sync_pass(b.ctx());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        const std::string sentence = c.sentence(b);
        EXPECT_EQ(outcome->left_out, std::vector<std::string>{sentence});
        EXPECT_EQ(log.lines_with("[WARN][vantorel_drive_lib::sync] " + sentence), 1u) << log.text();
        // the item after it was still fetched, and recorded
        EXPECT_EQ(outcome->downloaded, 1u);
        EXPECT_EQ(read_tree(b.root()).at("b.txt"), std::optional<std::string>("bb"));
        EXPECT_TRUE(b.row("/Z/b.txt"));
        c.check(b);
        // and the status does not say that all is in order
        EXPECT_EQ(sync::summary(*outcome), "1 fichier reçu · " + sentence);
    }
}

// What the pass's other steps would meet too still ends it, at the failing item.
TEST(PassItemFailure, AFailureOfTheWholePassStillEndsIt) {
    struct Case {
        std::string name;
        ScriptedReply reply;  // to the GET of a.txt
        error::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"the server fails", status(500, "Internal Server Error"), error::ErrorKind::Http},
        {"the token is refused", status(401, "Unauthorized"), error::ErrorKind::Unauthorized},
        {"the account is full", status(507, "Insufficient Storage"),
         error::ErrorKind::QuotaExceeded},
        {"the connection is cut",
         ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na"),
         error::ErrorKind::Network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.on("PROPFIND /Z/",
             multistatus({{"/Z/", true}, {"/Z/a.txt", false, 2}, {"/Z/b.txt", false, 2}}));
        b.on("GET /Z/a.txt", c.reply);
        b.on("GET /Z/b.txt", ScriptedReply::respond(200, "OK", {}, "bb"));
        const auto outcome = sync::sync_pass(b.ctx());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), c.kind);
        EXPECT_EQ(b.requests_of("GET"), std::vector<std::string>{"/Z/a.txt"});
        EXPECT_TRUE(read_tree(b.root()).empty());
    }
}

// Downloads into one folder are renamed beside the next request and recorded once their
// folder is flushed: a file gone from the server among them leaves only itself behind.
TEST(PassItemFailure, AFileGoneAmongDownloadsInFlightLeavesEveryOtherOneRecorded) {
    constexpr int kFiles = 40;
    for (const int gone : {0, 5, 35}) {
        SCOPED_TRACE(gone);
        Bench b;
        std::vector<DavItem> listing{{"/Z/sub/", true}};
        Tree expected{{"sub", kFolder}};
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = fmt::format("f{:02}.txt", i);
            listing.push_back({"/Z/sub/" + name, false, 2});
            b.on("GET /Z/sub/" + name,
                 i == gone ? status(404, "Not Found")
                           : ScriptedReply::respond(200, "OK", {}, name.substr(1, 2)));
            if (i != gone) {
                expected["sub/" + name] = name.substr(1, 2);
            }
        }
        b.on("PROPFIND /Z/", multistatus({{"/Z/", true}, {"/Z/sub/", true}}));
        b.on("PROPFIND /Z/sub/", multistatus(listing));

        const auto outcome = sync::sync_pass(b.ctx());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->downloaded, static_cast<std::uint64_t>(kFiles - 1));
        EXPECT_EQ(outcome->left_out,
                  std::vector<std::string>{left(fmt::format("/Z/sub/f{:02}.txt", gone),
                                                "le serveur a répondu 404 Not Found")});
        EXPECT_EQ(read_tree(b.root()), expected);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = fmt::format("/Z/sub/f{:02}.txt", i);
            EXPECT_EQ(b.row(path).has_value(), i != gone) << path;
        }
    }
}

// A write refused because the server's item changed since the listing waits for the next
// pass: until then the two sides differ, and the status says so.
TEST(PassItemFailure, AWriteAnswered412IsSaidAmongWhatWasLeftOut) {
    Bench b;
    write_file(b.root() / "edited.txt", "mine");
    b.record_synced("gone.txt", 4);
    // "edited.txt" was listed, recorded and edited here; "gone.txt" deleted here
    ASSERT_TRUE(b.ctx().db->upsert({"/Z/edited.txt", false, 4, kListedTime, 4, 1}));
    b.on("PROPFIND /Z/", multistatus({{"/Z/", true},
                                      {.href = "/Z/edited.txt", .size = 4, .etag = "\"e1\""},
                                      {.href = "/Z/gone.txt", .size = 4, .etag = "\"g1\""}}));
    b.on("PUT /Z/edited.txt", status(412, "Precondition Failed"));
    b.on("DELETE /Z/gone.txt", status(412, "Precondition Failed"));

    const auto outcome = sync::sync_pass(b.ctx());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(b.requests_of("PUT"), std::vector<std::string>{"/Z/edited.txt"});
    EXPECT_EQ(b.requests_of("DELETE"), std::vector<std::string>{"/Z/gone.txt"});
    EXPECT_EQ(outcome->left_out,
              (std::vector<std::string>{
                  "/Z/edited.txt a changé sur le serveur depuis la liste : repris à la prochaine "
                  "passe",
                  "/Z/gone.txt a changé sur le serveur depuis la liste : gardé, repris à la "
                  "prochaine passe"}));
    EXPECT_EQ(sync::summary(*outcome), "2 éléments laissés de côté");
    EXPECT_TRUE(b.row("/Z/gone.txt"));
}

// Items of the local folder that the pass never sends: present here, absent from the drive.
TEST(PassItemFailure, LocalItemsLeftOutAreSaidSoTheStatusIsNotInOrder) {
    Bench b;
    b.on("PROPFIND /Z/", multistatus({{"/Z/", true}}));
    ASSERT_EQ(::mkfifo((b.root() / "tube").c_str(), 0600), 0);
    const fs::path unnamed = b.root() / std::string("caf\xe9.txt");
    write_file(unnamed, "latin-1");

    const auto outcome = sync::sync_pass(b.ctx());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(b.requests_of("PUT").empty());
    EXPECT_EQ(outcome->left_out,
              (std::vector<std::string>{
                  "Nom local illisible en UTF-8, laissé de côté : " + unnamed.string() +
                      ". Renommez-le pour qu'il soit synchronisé.",
                  "Lien ou fichier spécial laissé de côté : " + (b.root() / "tube").string() +
                      ". Il reste sur cette machine, non synchronisé."}));
    EXPECT_EQ(sync::summary(*outcome), "2 éléments laissés de côté");
}

// A wrong address or zone on a first sync: nothing recorded, local files waiting. Taken as
// an empty zone, the pass would say "À jour" and send every file where the drive has no
// such zone.
TEST(PassItemFailure, AZoneThatAnswers404IsAnErrorEvenWithNothingRecorded) {
    enum class Local { Empty, NewFiles, EmptiedWithRowsLeft };
    for (const Local local : {Local::Empty, Local::NewFiles, Local::EmptiedWithRowsLeft}) {
        SCOPED_TRACE(static_cast<int>(local));
        Bench b;
        if (local == Local::NewFiles) {
            write_tree(b.root(), {{"notes.txt", "à envoyer"}, {"dossier", kFolder}});
        }
        // both sides look empty: nothing for the guard to protect, yet the zone is not there
        if (local == Local::EmptiedWithRowsLeft) {
            b.record_synced("ancien.txt", 3);
        }
        b.on("PROPFIND /Z/", status(404, "Not Found"));
        b.on("PUT /Z/notes.txt", status(201, "Created"));
        b.on("MKCOL /Z/dossier/", status(201, "Created"));

        const auto outcome = sync::sync_pass(b.ctx());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(),
                  AppError::other("Zone introuvable sur le drive : /Z. Rien n'est envoyé ni "
                                  "supprimé tant qu'elle n'est pas trouvée ; vérifiez l'adresse "
                                  "du serveur et la zone choisie."));
        EXPECT_TRUE(b.requests_of("PUT").empty());
        EXPECT_TRUE(b.requests_of("MKCOL").empty());
        EXPECT_EQ(b.ctx().db->load_all()->size(), local == Local::EmptiedWithRowsLeft ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vantorel::test
