#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "localfs/localfs.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

// The same round trips against each real server the drive may sit behind. Where the servers
// answer differently, the table below says how; the client must cope with every column.
// Differences seen and absorbed without a column of their own:
// - hrefs are server-absolute paths; apache writes lower-case escapes (%c3%a9), the others
//   upper-case; collections end in "/" everywhere (both go through the same decoding);
// - only rclone and nginx send a displayname (the name is otherwise the last segment of the
//   href);
// - lighttpd reports a getcontentlength of 4096 on folders (folders never carry a size);
// - an overwriting PUT answers 204, except rclone (201);
// - MOVE with Overwrite F onto an existing item answers 412 on all four;
// - nginx refuses a folder's MKCOL, DELETE or MOVE without the final "/" (409, 400), apache
//   (with mod_dir) redirects it and rclone redirects a folder's listing: the client always
//   names folders with it.
namespace vantorel::webdav {
namespace {

using test::read_bytes;
using test::WebDavServer;
using test::write_bytes;
using Kind = WebDavServer::Kind;

struct Differences {
    // none when the server creates the missing folders itself
    std::optional<AppError> put_into_missing_folder;
    // MKCOL of a folder that exists: an error, or success when the server shrugs it off
    std::optional<AppError> mkcol_existing;
    // whether the Allow answer for a folder lists PUT (what the interface reads as writable)
    bool folder_allows_put;
    // whether If-Match and If-None-Match hold back a PUT or DELETE that they do not admit
    bool honours_conditions;
    // whether the answer to a PUT names the new content's entity tag
    bool put_answers_etag;
    // whether its listings give files an entity tag at all
    bool lists_etags = true;
};

Differences differences(Kind kind) {
    switch (kind) {
        case Kind::Apache:
            return {AppError::missing_parent(), AppError::already_exists(), false, true, false};
        case Kind::Lighttpd:
            return {AppError::missing_parent(), AppError::already_exists(), true, true, true};
        case Kind::Rclone:
            return {AppError::not_found(), std::nullopt, false, false, true};
        case Kind::Nginx:
            return {std::nullopt, AppError::already_exists(), true, false, false, false};
    }
    return {AppError::missing_parent(), AppError::already_exists(), false, true, false};
}

class RealServer : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        server_ =
            std::make_unique<WebDavServer>(GetParam(), served_.path(), "alice", "jeton secret");
        auto client = WebDavClient::create(server_->url(), "alice", "jeton secret");
        ASSERT_TRUE(client);
        client_ = std::make_unique<WebDavClient>(*client);
    }

    // Uploads `content` from a local file to the drive path.
    Status put(std::string_view path, std::string_view content) {
        const auto local = local_.path() / "upload";
        write_bytes(local, content);
        return client_->upload_from(local, path, {});
    }

    std::string get(std::string_view path) {
        auto response = client_->get(path);
        EXPECT_TRUE(response) << path;
        if (!response) {
            return {};
        }
        auto body = response->read_all();
        EXPECT_TRUE(body);
        return body ? *body : std::string();
    }

    test::TempDir served_;
    test::TempDir local_;
    std::unique_ptr<WebDavServer> server_;
    std::unique_ptr<WebDavClient> client_;
};

const std::vector<std::string> kAwkwardNames = {
    "a b.txt",   "Été à l'œil.txt", "100%.txt",    "#hash.txt",
    "what?.txt", "plus+sign.txt",   "and&amp.txt", "quote'.txt",
};

TEST_P(RealServer, FilesWithAwkwardNamesGoRoundTrip) {
    ASSERT_TRUE(client_->mkcol("/Mon Drive"));
    for (const auto& name : kAwkwardNames) {
        const std::string path = "/Mon Drive/" + name;
        ASSERT_TRUE(put(path, "contenu de " + name)) << name;
    }
    auto entries = client_->propfind("/Mon Drive", 1);
    ASSERT_TRUE(entries) << entries.error().message();
    std::set<std::string> names;
    for (const auto& entry : *entries) {
        EXPECT_EQ(entry.path, "/Mon Drive/" + entry.name);
        EXPECT_FALSE(entry.is_dir) << entry.name;
        EXPECT_EQ(entry.size, ("contenu de " + entry.name).size()) << entry.name;
        EXPECT_TRUE(entry.last_modified) << entry.name;
        names.insert(entry.name);
    }
    EXPECT_EQ(names, std::set<std::string>(kAwkwardNames.begin(), kAwkwardNames.end()));

    for (const auto& name : kAwkwardNames) {
        const std::string path = "/Mon Drive/" + name;
        auto stat = client_->stat(path);
        ASSERT_TRUE(stat) << name << ": " << stat.error().message();
        ASSERT_TRUE(*stat) << name;
        EXPECT_EQ((*stat)->path, path);
        EXPECT_EQ((*stat)->name, name);
        EXPECT_EQ(get(path), "contenu de " + name);
        const auto local = local_.path() / "down" / name;
        std::optional<std::uint64_t> total;
        auto written = client_->download_to(path, local, [&](auto, auto t) { total = t; });
        ASSERT_TRUE(written) << name;
        EXPECT_EQ(read_bytes(local), "contenu de " + name);
        EXPECT_EQ(total, *written);
    }
}

TEST_P(RealServer, ListingsShowFoldersWithoutSizeAndLeaveTheFolderOut) {
    ASSERT_TRUE(client_->mkcol("/Mon Drive"));
    ASSERT_TRUE(client_->mkcol("/Mon Drive/Sous-dossier"));
    ASSERT_TRUE(put("/Mon Drive/f.txt", "12345"));
    for (std::string_view folder : {"/Mon Drive", "/Mon Drive/"}) {
        auto entries = client_->propfind(folder, 1);
        ASSERT_TRUE(entries) << entries.error().message();
        ASSERT_EQ(entries->size(), 2u) << folder;
        std::sort(entries->begin(), entries->end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        EXPECT_EQ((*entries)[0].path, "/Mon Drive/Sous-dossier");
        EXPECT_TRUE((*entries)[0].is_dir);
        EXPECT_EQ((*entries)[0].size, std::nullopt);
        EXPECT_EQ((*entries)[1].path, "/Mon Drive/f.txt");
        EXPECT_EQ((*entries)[1].size, 5u);
    }
    auto root = client_->propfind("/", 1);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0].name, "Mon Drive");
    EXPECT_TRUE((*root)[0].is_dir);
    auto self = client_->stat("/Mon Drive");
    ASSERT_TRUE(self);
    ASSERT_TRUE(*self);
    EXPECT_TRUE((*self)->is_dir);
    EXPECT_EQ((*self)->path, "/Mon Drive");
}

TEST_P(RealServer, PutOverwritesAndNeedsItsFolder) {
    ASSERT_TRUE(put("/f.txt", "premier"));
    ASSERT_TRUE(put("/f.txt", "second, plus long"));
    EXPECT_EQ(get("/f.txt"), "second, plus long");
    auto stat = client_->stat("/f.txt");
    ASSERT_TRUE(stat && *stat);
    EXPECT_EQ((*stat)->size, 17u);

    auto missing = put("/absent/f.txt", "x");
    if (auto expected = differences(GetParam()).put_into_missing_folder) {
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), *expected);
    } else {
        ASSERT_TRUE(missing) << missing.error().message();
        EXPECT_EQ(get("/absent/f.txt"), "x");
    }
}

TEST_P(RealServer, MkcolNewExistingAndWithoutParent) {
    ASSERT_TRUE(client_->mkcol("/Nouveau"));
    EXPECT_TRUE(std::filesystem::is_directory(served_.path() / "Nouveau"));
    auto again = client_->mkcol("/Nouveau");
    if (auto expected = differences(GetParam()).mkcol_existing) {
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), *expected);
    } else {
        EXPECT_TRUE(again);
    }
    auto orphan = client_->mkcol("/absent/enfant");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), AppError::missing_parent());
}

TEST_P(RealServer, MoveHonoursTheOverwriteFlag) {
    ASSERT_TRUE(put("/a.txt", "A"));
    ASSERT_TRUE(put("/b.txt", "B"));
    auto refused = client_->move_entry("/a.txt", "/b.txt", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::already_exists());
    EXPECT_EQ(get("/a.txt"), "A");
    EXPECT_EQ(get("/b.txt"), "B");

    ASSERT_TRUE(client_->move_entry("/a.txt", "/c d#?.txt", false));
    EXPECT_EQ(client_->stat("/a.txt").error(), AppError::not_found());
    EXPECT_EQ(get("/c d#?.txt"), "A");

    ASSERT_TRUE(client_->move_entry("/c d#?.txt", "/b.txt", true));
    EXPECT_EQ(get("/b.txt"), "A");
}

TEST_P(RealServer, DeleteRemovesFilesAndFolders) {
    ASSERT_TRUE(client_->mkcol("/dossier"));
    ASSERT_TRUE(put("/dossier/f.txt", "x"));
    ASSERT_TRUE(put("/g.txt", "y"));
    ASSERT_TRUE(client_->remove("/g.txt"));
    ASSERT_TRUE(client_->remove(folder_path("/dossier")));
    EXPECT_EQ(client_->stat("/g.txt").error(), AppError::not_found());
    EXPECT_EQ(client_->stat("/dossier").error(), AppError::not_found());
    EXPECT_EQ(client_->remove("/g.txt").error(), AppError::not_found());
    EXPECT_FALSE(std::filesystem::exists(served_.path() / "dossier"));
}

TEST_P(RealServer, ConditionalWritesNameTheVersionTheyReplace) {
    ASSERT_TRUE(put("/f.txt", "premier"));
    // A file changed within the last second gets a weak tag from some servers.
    const auto served = served_.path() / "f.txt";
    std::filesystem::last_write_time(
        served, std::filesystem::last_write_time(served) - std::chrono::hours(1));
    auto listed = client_->stat("/f.txt");
    ASSERT_TRUE(listed && *listed);
    if (!differences(GetParam()).lists_etags) {
        // Writes to such a server go unconditioned; what matters is that it says so.
        EXPECT_FALSE((*listed)->etag);
        return;
    }
    ASSERT_TRUE((*listed)->etag) << "no entity tag listed";
    ASSERT_TRUE(is_strong_etag(*(*listed)->etag)) << *(*listed)->etag;
    const bool held = differences(GetParam()).honours_conditions;

    auto put_if = [&](std::string_view content, const WriteCondition& condition) {
        const auto local = local_.path() / "upload";
        write_bytes(local, content);
        return client_->put_file(localfs::UniqueFd(::open(local.c_str(), O_RDONLY | O_CLOEXEC)),
                                 local, "/f.txt", {}, condition);
    };
    struct Case {
        std::string name;
        WriteCondition condition;
        bool refused;
    };
    const std::vector<Case> refused = {
        {"another tag", {.if_match = "\"autre\""}, held},
        {"nothing there", {.if_absent = true}, held},
    };
    for (const auto& c : refused) {
        auto answer = put_if("refusé", c.condition);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
        EXPECT_EQ(answer->precondition_failed, c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(get("/f.txt"), "premier") << c.name;
        } else {
            ASSERT_TRUE(put("/f.txt", "premier"));
            std::filesystem::last_write_time(
                served, std::filesystem::last_write_time(served) - std::chrono::hours(1));
        }
    }
    auto current = client_->stat("/f.txt");
    ASSERT_TRUE(current && *current && (*current)->etag);
    auto written = put_if("second", {.if_match = *(*current)->etag});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(written->precondition_failed);
    EXPECT_EQ(get("/f.txt"), "second");
    if (differences(GetParam()).put_answers_etag) {
        auto after = client_->stat("/f.txt");
        ASSERT_TRUE(after && *after);
        EXPECT_EQ(written->etag, (*after)->etag);
    } else {
        EXPECT_FALSE(written->etag);
    }

    auto kept = client_->remove_if("/f.txt", {.if_match = "\"autre\""});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->precondition_failed, held);
    EXPECT_EQ(std::filesystem::exists(served), held);
    ASSERT_TRUE(put("/f.txt", "x"));
    auto gone = client_->remove_if("/f.txt", {});
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->precondition_failed);
    EXPECT_FALSE(std::filesystem::exists(served));
}

TEST_P(RealServer, OptionsAndCheck) {
    ASSERT_TRUE(client_->mkcol("/Zone"));
    auto allow = client_->options(folder_path("/Zone"));
    ASSERT_TRUE(allow) << allow.error().message();
    ASSERT_TRUE(*allow);
    EXPECT_NE((*allow)->find("PROPFIND"), std::string::npos) << **allow;
    EXPECT_EQ((*allow)->find("PUT") != std::string::npos, differences(GetParam()).folder_allows_put)
        << **allow;
    ASSERT_TRUE(put("/Zone/f.txt", "x"));
    auto file_allow = client_->options("/Zone/f.txt");
    ASSERT_TRUE(file_allow && *file_allow);
    EXPECT_NE((*file_allow)->find("PUT"), std::string::npos) << **file_allow;
    EXPECT_TRUE(client_->check());

    auto wrong = WebDavClient::create(server_->url(), "alice", "mauvais");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->check().error(), AppError::unauthorized());
    auto nobody = WebDavClient::create(server_->url(), "inconnu", "jeton secret");
    EXPECT_EQ(nobody->check().error(), AppError::unauthorized());
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values(Kind::Apache, Kind::Rclone, Kind::Lighttpd, Kind::Nginx),
                         [](const auto& info) {
                             return std::string(WebDavServer::name(info.param));
                         });

}  // namespace
}  // namespace vantorel::webdav
