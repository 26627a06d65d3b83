/*
 * Tests the drive commands against a scripted HTTP server, a fault proxy in front of a real WebDAV
 * server, and real WebDAV servers serving folders of the test. The tests cover the need for a
 * connection, remote path checks that refuse before any request, listing order and duplicates, how
 * downloads and previews are named and placed, and upload, rename, delete and folder creation.
 * They also cover how `list_zones` decides each zone's writability and how `sync_now` relates to a
 * running pass. `connect` puts a client into the harness state. `LogCapture` sends the log to a
 * file so a test can read the lines written. The `RealDrive` fixture starts its server only when
 * the first harness is asked for.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/commands_support.hpp"
#include "log/log.hpp"
#include "support/fault_proxy.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace vantorel::commands {
namespace {

namespace fs = std::filesystem;
using test::CommandsHarness;
using test::error_json;
using test::FaultProxy;
using test::HttpRequest;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using test::TempDir;
using test::WebDavServer;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Creates the parent folders first, so nested paths in a fresh temporary folder can be written in
// one call.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sends the log to a file for the life of the value, so that a test can read
// the lines a command wrote.
class LogCapture {
  public:
    // Relies on `dir_` being declared before `file_`, so the folder exists before the path into it
    // is built.
    LogCapture() : file_(dir_.path() / "log.txt") {
        EXPECT_TRUE(log::init(log::Config{.to_stdout = false, .file = file_}));
    }
    // Restores the default log configuration, so later tests do not write into a removed folder.
    ~LogCapture() { (void)log::init(log::Config{}); }
    // The messages of the lines written with that target and level, in order.
    std::vector<std::string> messages(std::string_view level) const {
        std::vector<std::string> out;
        std::istringstream in(read(file_));
        // A captured line holds "[LEVEL][commands target] " somewhere; only the text after that
        // tag is kept.
        const std::string tag = fmt::format("[{}][{}] ", level, log::kCommands);
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find(tag); at != std::string::npos) {
                out.push_back(line.substr(at + tag.size()));
            }
        }
        return out;
    }

  private:
    TempDir dir_;
    fs::path file_;
};

// Every client uses the same account and token as the test servers; a failed `ASSERT` returns from
// this helper, not from the test.
void connect(CommandsHarness& h, const std::string& url) {
    auto client = webdav::WebDavClient::create(url, "alice", "jeton secret");
    ASSERT_TRUE(client);
    ASSERT_TRUE(h.state().client_slot().with([&](auto& slot) { slot = *client; }));
}

TEST(DriveCommands, EveryServerCommandNeedsAConnection) {
    auto s = config::Settings::defaults();
    TempDir root;
    write(root.path() / "a.pdf", "synced");
    s.sync_root = root.path();
    s.sync_zone = "/Equipe";
    // The sync root holds a copy of a.pdf for zone "/Equipe", so `open_file` could have used it
    // without the server.
    CommandsHarness h(s);
    const std::pair<std::string, nlohmann::json> calls[] = {
        {"list_zones", nlohmann::json::object()},
        {"list_dir", {{"path", "/Equipe"}}},
        {"open_file", {{"path", "/Equipe/a.pdf"}}},  // even with a synced copy
        {"download_file", {{"path", "/Equipe/a.pdf"}}},
        {"upload_file", {{"folder", "/Equipe"}, {"localPath", "/tmp/x.txt"}}},
        {"rename_entry", {{"from", "/Equipe/a"}, {"to", "/Equipe/b"}}},
        {"delete_entry", {{"path", "/Equipe/a"}}},
        {"create_folder", {{"path", "/Equipe/a"}}},
    };
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(h.answer(name, args),
                  R"(ERR {"code":"not_connected","message":"Aucun compte connecté."})")
            << name;
    }
    // No command reached the opener, not even `open_file` with its local copy.
    EXPECT_TRUE(h.opener().paths().empty());
    // An unusable local path is reported before the connection is looked at.
    EXPECT_EQ(h.answer("upload_file", {{"folder", "/"}, {"localPath", "/tmp/x/.."}}),
              error_json(AppError::other("Chemin de fichier invalide : /tmp/x/..")));
}

TEST(DriveCommands, PathsOutsideAZoneAreRefusedBeforeAnyRequest) {
    // Answers 204 to everything, so any request that leaves is recorded and succeeds.
    ScriptedHttpServer server(
        [](const HttpRequest&) { return ScriptedReply::respond(204, "No Content"); });
    CommandsHarness h;
    connect(h, server.url());
    // 1 + 200 + 4 + 200 = 405 characters; its quoted form is the first 120 characters ("/" and 119
    // 'z') followed by "…".
    const std::string long_path = "/" + std::string(200, 'z') + "/../" + std::string(200, 'z');
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string shown;
    };
    // `shown` is the argument as the text must quote it. For `rename_entry`, the refused side is
    // quoted: the zone itself as `from`, or "/b" outside any zone as `to`.
    const Case cases[] = {
        // The drive's root, a zone itself, a relative path.
        {"delete_entry", {{"path", ""}}, ""},
        {"delete_entry", {{"path", "/"}}, "/"},
        {"delete_entry", {{"path", "//"}}, "//"},
        {"delete_entry", {{"path", "/Equipe"}}, "/Equipe"},
        {"delete_entry", {{"path", "/Equipe/"}}, "/Equipe/"},
        {"delete_entry", {{"path", "Equipe/a"}}, "Equipe/a"},
        // Segments a server may read as another place.
        {"delete_entry", {{"path", "/Equipe/.."}}, "/Equipe/.."},
        {"delete_entry", {{"path", "/Equipe/../Autre/a"}}, "/Equipe/../Autre/a"},
        {"delete_entry", {{"path", "/./Equipe/a"}}, "/./Equipe/a"},
        {"delete_entry", {{"path", "/Equipe//a"}}, "/Equipe//a"},
        {"create_folder", {{"path", "/Nouvelle"}}, "/Nouvelle"},
        {"create_folder", {{"path", "/Equipe/a/./b"}}, "/Equipe/a/./b"},
        {"open_file", {{"path", "/Equipe/../x.pdf"}}, "/Equipe/../x.pdf"},
        {"download_file", {{"path", "/x.pdf"}}, "/x.pdf"},
        {"rename_entry", {{"from", "/Equipe"}, {"to", "/Equipe/a"}}, "/Equipe"},
        {"rename_entry", {{"from", "/Equipe/a"}, {"to", "/b"}}, "/b"},
        // The folder as sent is named; "/" would put the file beside the zones.
        {"upload_file", {{"folder", "/"}, {"localPath", "/tmp/x.txt"}}, "/"},
        {"upload_file", {{"folder", "/Equipe/.."}, {"localPath", "/tmp/x.txt"}}, "/Equipe/.."},
        // A path of any length is quoted shortened.
        {"delete_entry", {{"path", long_path}}, "/" + std::string(119, 'z') + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.answer(c.command, c.args),
                  error_json(AppError::other("chemin distant invalide : " + c.shown)))
            << c.command << " " << c.args.dump();
    }
    // Every case was refused locally, before any request.
    EXPECT_TRUE(server.requests().empty());

    // Below a zone, with or without a trailing "/", the request goes out.
    EXPECT_EQ(h.answer("delete_entry", {{"path", "/Equipe/a"}}), "null");
    EXPECT_EQ(h.answer("delete_entry", {{"path", "/Equipe/a b/c/"}}), "null");
    // Both deletes went out, one with a space and a trailing "/"; the second recorded request is a
    // DELETE.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].method, "DELETE");
}

// What a faulty or hostile page may send that a server would read as another
// place, or that no server or file system holds: refused with a French text
// before any request, and the drive comes out unchanged.
TEST(DriveCommands, PathsThatServersReadAsAnotherPlaceOrCannotHoldNeverLeave) {
    TempDir served, local;
    // The drive holds one file to keep and one file in another zone, so a path that escaped its
    // zone would change the tree checked below.
    const test::Tree drive{{"Mon Drive", test::kFolder},
                           {"Mon Drive/garder.txt", "à garder"},
                           {"Autre", test::kFolder},
                           {"Autre/c.txt", "c"}};
    test::write_tree(served.path(), drive);
    WebDavServer server(WebDavServer::Kind::Apache, served.path(), "alice", "jeton secret");
    // The proxy records each request's method and the first 80 characters of its target, to prove
    // none left.
    FaultProxy proxy(server.url());
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    proxy.set_before([&](const HttpRequest& request) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(request.method + " " + request.target.substr(0, 80));
    });
    CommandsHarness h;
    connect(h, proxy.url());
    // A local file whose name holds a "\": fine on this disk, not on the drive.
    const auto odd_local = local.path() / "..\\Autre\\c.txt";
    write(odd_local, "écrase");

    const auto invalid = [](const std::string& shown) {
        return AppError::other("chemin distant invalide : " + shown);
    };
    const auto too_long = [](std::size_t bytes, const std::string& shown) {
        return AppError::other(fmt::format(
            "chemin distant trop long ({} octets pour 4096 au plus) : {}", bytes, shown));
    };
    const auto name_too_long = [](std::size_t bytes, const std::string& shown) {
        return AppError::other(
            fmt::format("nom trop long dans le chemin distant ({} octets pour 255 au plus) : {}",
                        bytes, shown));
    };
    // "/Mon Drive/" is 11 characters, so "/Mon Drive/" + `cut.substr(11)` is the path's first 120
    // characters, while a name alone is cut to all 120 of `cut`.
    const std::string cut(120, 'n');
    // 11 + 1 << 20 bytes, far over the 4096-byte bound, to show the refusal stays short.
    const std::string huge = "/Mon Drive/" + std::string(1 << 20, 'n');
    struct Case {
        std::string command;
        nlohmann::json args;
        AppError refusal;
    };
    // Expected sizes follow from the prefix: 9000 'n' give 11 + 9000 = 9011 bytes. 256 'n' make a
    // 267-byte path, within the path bound, but one 256-byte name, over the name bound.
    const Case cases[] = {
        // A "\" that some servers read as "/".
        {"delete_entry",
         {{"path", "/Mon Drive/..\\Autre\\c.txt"}},
         invalid("/Mon Drive/..\\Autre\\c.txt")},
        {"list_dir", {{"path", "/Mon Drive\\..\\Autre"}}, invalid("/Mon Drive\\..\\Autre")},
        {"upload_file",
         {{"folder", "/Mon Drive"}, {"localPath", odd_local.string()}},
         invalid("/Mon Drive/..\\Autre\\c.txt")},
        // Names whose compatibility form is "." or "..", or holds a "/".
        {"delete_entry",
         {{"path", "/Mon Drive/\u2025/Autre/c.txt"}},
         invalid("/Mon Drive/\u2025/Autre/c.txt")},
        {"rename_entry",
         {{"from", "/Mon Drive/garder.txt"}, {"to", "/Mon Drive/\uFF0E\uFF0E/x"}},
         invalid("/Mon Drive/\uFF0E\uFF0E/x")},
        {"create_folder", {{"path", "/Mon Drive/\uFF0E"}}, invalid("/Mon Drive/\uFF0E")},
        {"open_file", {{"path", "/Mon Drive/..\uFF0Fc.txt"}}, invalid("/Mon Drive/..\uFF0Fc.txt")},
        {"download_file", {{"path", "/Mon Drive/\u2025"}}, invalid("/Mon Drive/\u2025")},
        {"list_dir", {{"path", "/\u2025"}}, invalid("/\u2025")},
        // The drive's root and what is not a path are no folder to list.
        {"list_dir", {{"path", "/"}}, invalid("/")},
        {"list_dir", {{"path", ""}}, invalid("")},
        {"list_dir", {{"path", "/Mon Drive/../Autre"}}, invalid("/Mon Drive/../Autre")},
        // Bounds of the whole path and of one name, in bytes; quoted cut.
        {"list_dir", {{"path", huge}}, too_long(huge.size(), "/Mon Drive/" + cut.substr(11) + "…")},
        {"delete_entry",
         {{"path", "/Mon Drive/" + std::string(9000, 'n')}},
         too_long(9011, "/Mon Drive/" + cut.substr(11) + "…")},
        {"create_folder",
         {{"path", "/Mon Drive/" + std::string(70000, 'n')}},
         too_long(70011, "/Mon Drive/" + cut.substr(11) + "…")},
        {"create_folder",
         {{"path", "/Mon Drive/" + std::string(5000, 'n')}},
         too_long(5011, "/Mon Drive/" + cut.substr(11) + "…")},
        {"create_folder",
         {{"path", "/Mon Drive/" + std::string(256, 'n')}},
         name_too_long(256, cut + "…")},
        // Bytes, not characters: 255 characters of which one takes two bytes.
        {"rename_entry",
         {{"from", "/Mon Drive/garder.txt"}, {"to", "/Mon Drive/" + std::string(254, 'n') + "é"}},
         name_too_long(256, cut + "…")},
        {"upload_file",
         {{"folder", "/Mon Drive/" + std::string(300, 'n')}, {"localPath", odd_local.string()}},
         name_too_long(300, cut + "…")},
    };
    for (const auto& c : cases) {
        auto reply = h.call(c.command, c.args);
        ASSERT_TRUE(reply) << c.command;
        EXPECT_FALSE(reply->ok) << c.command;
        EXPECT_EQ(reply->value, c.refusal.to_json())
            << c.command << " " << c.args.dump().substr(0, 200);
        // Even for the 1 MiB path, the whole reply stays under 400 bytes because the path is
        // quoted cut.
        EXPECT_LT(reply->value.dump().size(), 400u) << c.command;
    }
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_TRUE(seen.empty()) << seen.front();
    }
    // The served folder is byte for byte as written, so no refused command touched it.
    EXPECT_EQ(test::read_tree(served.path()), drive);

    // A name of 255 bytes and a path up to the bound are the drive's to take.
    const std::string longest = "/Mon Drive/" + std::string(253, 'n') + "é";
    EXPECT_EQ(h.answer("create_folder", {{"path", longest}}), "null");
    EXPECT_EQ(h.answer("list_dir", {{"path", longest}}), "[]");
}

// A drive served by a real WebDAV server from a folder of this test. The
// server starts with the first harness, once the test has filled the folder:
// as root the server takes the folder over for its own user.
class RealDrive : public ::testing::Test {
  protected:
    // The server is created on the first call only, after the test has filled `served_`. Each
    // harness gets its own settings with the server's URL and a connected client.
    std::unique_ptr<CommandsHarness> harness(config::Settings s = config::Settings::defaults()) {
        if (!server_) {
            server_ = std::make_unique<WebDavServer>(WebDavServer::Kind::Apache, served_.path(),
                                                     "alice", "jeton secret");
        }
        s.webdav_url = server_->url();
        auto h = std::make_unique<CommandsHarness>(s);
        connect(*h, server_->url());
        return h;
    }

    TempDir served_;
    std::unique_ptr<WebDavServer> server_;
};

TEST_F(RealDrive, ListDirPutsFoldersFirstThenNamesByLowerCase) {
    write(served_.path() / "D" / "b", "bb");
    write(served_.path() / "D" / "A", "A");
    write(served_.path() / "D" / "a", "a");
    fs::create_directories(served_.path() / "D" / "Z");
    // A file with this suffix is still listed like any other.
    write(served_.path() / "D" / "x.vantorel-part", "listed all the same");
    auto h = harness();
    auto reply = h->call("list_dir", {{"path", "/D"}});
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    std::vector<std::string> names;
    for (const auto& e : reply->value) {
        names.push_back(e["path"]);
    }
    // The folder "Z" comes first. "A" and "a" are equal in lower case and come out with "A" first.
    EXPECT_EQ(names,
              (std::vector<std::string>{"/D/Z", "/D/A", "/D/a", "/D/b", "/D/x.vantorel-part"}));
    // Entry 3 is "/D/b", two bytes long.
    const auto& b = reply->value[3];
    EXPECT_EQ(b["name"], "b");
    EXPECT_EQ(b["isDir"], false);
    EXPECT_EQ(b["size"], 2);
    EXPECT_TRUE(b["lastModified"].is_number_integer());
    // A folder has a null size.
    EXPECT_TRUE(reply->value[0]["size"].is_null());
    // Keys keep their order, with "path" first in every entry object.
    EXPECT_EQ(std::string(reply->value[0].begin().key()), "path");

    fs::create_directories(served_.path() / "Empty");
    EXPECT_EQ(h->answer("list_dir", {{"path", "/Empty"}}), "[]");
    // A missing folder answers not_found rather than an empty list.
    EXPECT_EQ(h->answer("list_dir", {{"path", "/Missing"}}), error_json(AppError::not_found()));
}

TEST_F(RealDrive, DownloadNeverReplacesAndLandsAtTheTopOfTheSyncRoot) {
    write(served_.path() / "Autre" / "Sous" / "rapport.pdf", "from the drive");
    TempDir root;
    write(root.path() / "rapport.pdf", "local work");
    auto s = config::Settings::defaults();
    s.sync_root = root.path();
    auto h = harness(s);

    // The remote file sits two folders deep, but it lands at the top of the sync root. There the
    // name is taken by local work, so it gets the next free name " (1)".
    EXPECT_EQ(h->answer("download_file", {{"path", "/Autre/Sous/rapport.pdf"}}),
              nlohmann::json((root.path() / "rapport (1).pdf").string()).dump());
    EXPECT_EQ(read(root.path() / "rapport.pdf"), "local work");
    EXPECT_EQ(read(root.path() / "rapport (1).pdf"), "from the drive");
    // The same bytes under a name already taken: that file is the answer and
    // nothing is written, so the next pass has no new copy to send.
    struct stat first {};
    ASSERT_EQ(::stat((root.path() / "rapport (1).pdf").c_str(), &first), 0);
    EXPECT_EQ(h->answer("download_file", {{"path", "/Autre/Sous/rapport.pdf"}}),
              nlohmann::json((root.path() / "rapport (1).pdf").string()).dump());
    struct stat again {};
    ASSERT_EQ(::stat((root.path() / "rapport (1).pdf").c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    // Only the local file and the first copy exist.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
    // Different bytes still get the next free name.
    write(served_.path() / "Autre" / "Sous" / "rapport.pdf", "from the drive, second version");
    // Changed remote bytes no longer match " (1)", so the next free name " (2)" is used.
    EXPECT_EQ(h->answer("download_file", {{"path", "/Autre/Sous/rapport.pdf"}}),
              nlohmann::json((root.path() / "rapport (2).pdf").string()).dump());
    EXPECT_EQ(read(root.path() / "rapport (2).pdf"), "from the drive, second version");

    // A refused GET leaves nothing behind, not even a temporary file.
    EXPECT_EQ(h->answer("download_file", {{"path", "/Autre/absent.pdf"}}),
              error_json(AppError::not_found()));
    // The failed GET left the folder at three entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3);

    // A name that is no file name is refused before anything is written.
    for (const char* bad : {"/Autre/", "/Autre/..", "/Autre/."}) {
        auto reply = h->call("download_file", {{"path", bad}});
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok) << bad;
        EXPECT_EQ(reply->value["code"], "other");
    }
    // Still three entries after the refused names.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3);
}

TEST_F(RealDrive, DownloadWithoutSyncRootGoesToTheDownloadFolder) {
    write(served_.path() / "Z" / "a.txt", "abc");
    auto h = harness();
    // With no sync root, downloads go to the application's download folder.
    const auto downloads = h->context().app.dirs.downloads;
    EXPECT_EQ(h->answer("download_file", {{"path", "/Z/a.txt"}}),
              nlohmann::json((downloads / "a.txt").string()).dump());
    EXPECT_EQ(read(downloads / "a.txt"), "abc");
    EXPECT_EQ(h->answer("download_file", {{"path", "/Z/a.txt"}}),
              nlohmann::json((downloads / "a.txt").string()).dump());
    // The second download of the same bytes returned the existing file and wrote no second copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

TEST_F(RealDrive, OpenUsesTheSyncedCopyElseAPreview) {
    write(served_.path() / "Equipe" / "Docs" / "a.pdf", "remote a");
    write(served_.path() / "EquipeB" / "a.pdf", "remote b");
    write(served_.path() / "Equipe" / "Dir" / "x", "");
    TempDir root;
    write(root.path() / "Docs" / "a.pdf", "synced a");
    // "B" does not mirror any path under the zone, so this copy is never the synced one.
    write(root.path() / "B" / "a.pdf", "not the same zone");
    fs::create_directories(root.path() / "Dir");
    auto s = config::Settings::defaults();
    s.sync_root = root.path();
    s.sync_zone = "/Equipe";
    auto h = harness(s);
    // Previews are kept under the cache folder, in "apercu", by file name only.
    const auto preview = h->context().app.dirs.cache / "apercu" / "a.pdf";

    EXPECT_EQ(h->answer("open_file", {{"path", "/Equipe/Docs/a.pdf"}}),
              nlohmann::json((root.path() / "Docs" / "a.pdf").string()).dump());
    // The synced copy was used without fetching, so no preview exists.
    EXPECT_FALSE(fs::exists(preview));

    // "/EquipeB" only shares a prefix with the zone "/Equipe", so it has no synced copy and is
    // fetched as a preview.
    EXPECT_EQ(h->answer("open_file", {{"path", "/EquipeB/a.pdf"}}),
              nlohmann::json(preview.string()).dump());
    EXPECT_EQ(read(preview), "remote b");
    // Two drive files of one name share the preview; the second rewrites it.
    fs::remove(root.path() / "Docs" / "a.pdf");
    EXPECT_EQ(h->answer("open_file", {{"path", "/Equipe/Docs/a.pdf"}}),
              nlohmann::json(preview.string()).dump());
    EXPECT_EQ(read(preview), "remote a");
    // Three files were opened so far: the synced copy and two previews.
    EXPECT_EQ(h->opener().paths().size(), 3u);

    // A folder in place of the synced file: fetched as a preview (here a 404).
    EXPECT_EQ(h->answer("open_file", {{"path", "/Equipe/Dir"}}), error_json(AppError::not_found()));
    // A drive path that would name the preview folder itself is refused.
    EXPECT_EQ(h->answer("open_file", {{"path", "/Equipe/Docs/"}}),
              error_json(AppError::other("Nom de fichier inutilisable : « /Equipe/Docs/ » ne "
                                         "désigne pas un fichier.")));
    // Neither failure reached the opener.
    EXPECT_EQ(h->opener().paths().size(), 3u);

    h->opener().failure = AppError::other("no application");
    // The opener's failure text is wrapped in a French text that names the file.
    EXPECT_EQ(
        h->answer("open_file", {{"path", "/EquipeB/a.pdf"}}),
        error_json(AppError::other("Aucune application n'a pu ouvrir « a.pdf » : no application")));
}

TEST_F(RealDrive, UploadRenameDeleteAndCreateFolder) {
    fs::create_directories(served_.path() / "Equipe");
    fs::create_directories(served_.path() / "Autre");
    TempDir local;
    write(local.path() / "x" / "rapport.txt", "contenu");
    write(local.path() / "vide.txt", "");
    auto h = harness();

    // The trailing "/" on the folder is accepted, and the remote name is the local file's base
    // name.
    EXPECT_EQ(h->answer("upload_file", {{"folder", "/Equipe/"},
                                        {"localPath", (local.path() / "x/rapport.txt").string()}}),
              R"("/Equipe/rapport.txt")");
    EXPECT_EQ(read(served_.path() / "Equipe" / "rapport.txt"), "contenu");
    // An empty local file uploads as an empty remote file.
    EXPECT_EQ(h->answer("upload_file", {{"folder", "/Autre"},
                                        {"localPath", (local.path() / "vide.txt").string()}}),
              R"("/Autre/vide.txt")");
    EXPECT_TRUE(fs::exists(served_.path() / "Autre" / "vide.txt"));
    EXPECT_EQ(fs::file_size(served_.path() / "Autre" / "vide.txt"), 0u);
    auto missing =
        h->call("upload_file", {{"folder", "/Autre"}, {"localPath", "/nonexistent/f.txt"}});
    ASSERT_TRUE(missing);
    // An unreadable local file fails with a text that begins "lecture de ".
    EXPECT_TRUE(missing->value["message"].get<std::string>().starts_with("lecture de "));

    // A rename onto an existing name is refused as already_exists, and the source stays in place.
    EXPECT_EQ(
        h->answer("rename_entry", {{"from", "/Autre/vide.txt"}, {"to", "/Equipe/rapport.txt"}}),
        error_json(AppError::already_exists()));
    EXPECT_TRUE(fs::exists(served_.path() / "Autre" / "vide.txt"));
    EXPECT_EQ(h->answer("rename_entry", {{"from", "/Autre/vide.txt"}, {"to", "/Equipe/vide.txt"}}),
              "null");
    EXPECT_TRUE(fs::exists(served_.path() / "Equipe" / "vide.txt"));

    EXPECT_EQ(h->answer("create_folder", {{"path", "/Equipe/Neuf"}}), "null");
    EXPECT_TRUE(fs::is_directory(served_.path() / "Equipe" / "Neuf"));
    EXPECT_EQ(h->answer("create_folder", {{"path", "/Equipe/Neuf"}}),
              error_json(AppError::already_exists()));
    // A folder cannot be created inside a missing parent.
    EXPECT_EQ(h->answer("create_folder", {{"path", "/Absent/Neuf"}}),
              error_json(AppError::missing_parent()));

    // A folder goes with everything in it; the page names it with its final "/".
    EXPECT_EQ(h->answer("rename_entry", {{"from", "/Equipe/vide.txt"}, {"to", "/Equipe/Neuf/v"}}),
              "null");
    // Deleting the folder by its path with a final "/" also removes "v" inside it, and leaves its
    // sibling "rapport.txt".
    EXPECT_EQ(h->answer("delete_entry", {{"path", "/Equipe/Neuf/"}}), "null");
    EXPECT_FALSE(fs::exists(served_.path() / "Equipe" / "Neuf"));
    EXPECT_TRUE(fs::exists(served_.path() / "Equipe" / "rapport.txt"));
    // A second delete of the same folder answers not_found.
    EXPECT_EQ(h->answer("delete_entry", {{"path", "/Equipe/Neuf/"}}),
              error_json(AppError::not_found()));
}

// A server whose answers the test writes, for what real servers do not send.
std::string multistatus(const std::vector<std::string>& responses) {
    // Wraps the given `<d:response>` elements in one multistatus body in the "DAV:" namespace.
    std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
    for (const auto& r : responses) {
        body += r;
    }
    return body + "</d:multistatus>";
}
// A response that marks `href` as a collection.
std::string folder_response(const std::string& href) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
           "</d:prop></d:propstat></d:response>";
}
// A file response that always reports a length of 3 bytes, with a last-modified date only when one
// is given.
std::string file_response(const std::string& href, std::optional<std::string> modified = {}) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:getcontentlength>3</d:getcontentlength>" +
           (modified ? "<d:getlastmodified>" + *modified + "</d:getlastmodified>" : "") +
           "</d:prop></d:propstat></d:response>";
}
// A 207 reply with an XML content type, as a PROPFIND answer.
ScriptedReply multistatus_reply(const std::vector<std::string>& responses) {
    return ScriptedReply::respond(207, "Multi-Status",
                                  {{"Content-Type", "application/xml; charset=utf-8"}},
                                  multistatus(responses));
}

TEST(ListZones, AllowAnswersAndForcedListsDecideEachZone) {
    ScriptedHttpServer server([](const HttpRequest& req) {
        if (req.method == "PROPFIND") {
            // The listing holds "/" itself and a loose file besides seven folders; neither "/" nor
            // the file becomes a zone.
            return multistatus_reply({folder_response("/"), folder_response("/Put/"),
                                      file_response("/loose.txt"), folder_response("/Puts/"),
                                      folder_response("/Empty/"), folder_response("/Refused/"),
                                      folder_response("/Accent/"), folder_response("/Forced/"),
                                      folder_response("/None/")});
        }
        // The OPTIONS answer for each folder, looked up by its exact target with the final "/";
        // any other target gets a 500.
        const std::map<std::string, ScriptedReply> answers{
            {"/Put/", ScriptedReply::respond(200, "OK", {{"Allow", "GET, put , PROPFIND"}})},
            {"/Puts/", ScriptedReply::respond(200, "OK", {{"Allow", "PUTS, POST"}})},
            {"/Empty/", ScriptedReply::respond(200, "OK", {{"Allow", ""}})},
            {"/Refused/", ScriptedReply::respond(403, "Forbidden")},
            {"/Accent/", ScriptedReply::respond(200, "OK", {{"Allow", "GET, PUT, \xC3\xA9"}})},
            {"/Forced/", ScriptedReply::respond(405, "Method Not Allowed")},
            {"/None/", ScriptedReply::respond(200, "OK", {{"Allow", "GET"}, {"Allow", "PUT"}})},
        };
        auto found = answers.find(req.target);
        return found != answers.end() ? found->second : ScriptedReply::respond(500, "Oops");
    });
    auto s = config::Settings::defaults();
    // "/Forced" is in both lists. The read-only "/put" differs in case from "/Put", and the
    // expected result shows it does not match.
    s.forced_writable = {"/Forced", "/Puts"};
    s.forced_readonly = {"/Forced", "/put"};
    CommandsHarness h(s);
    connect(h, server.url());
    LogCapture log;
    auto reply = h.call("list_zones");
    ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
    // "Put" matches Allow tokens without regard to case or spaces, while "PUTS" is no PUT. An
    // empty Allow means read-only. A 403, a 405 or an Allow holding non-ASCII bytes gives a null
    // allow but counts as server-writable. For "/Forced", read-only wins over writable. With two
    // Allow headers only "GET" is read.
    const std::string expected =
        R"([{"path":"/Put","name":"Put","writable":true,"serverWritable":true,"forced":false,"allow":"GET, put , PROPFIND"},)"
        R"({"path":"/Puts","name":"Puts","writable":true,"serverWritable":false,"forced":true,"allow":"PUTS, POST"},)"
        R"({"path":"/Empty","name":"Empty","writable":false,"serverWritable":false,"forced":false,"allow":""},)"
        R"({"path":"/Refused","name":"Refused","writable":true,"serverWritable":true,"forced":false,"allow":null},)"
        R"({"path":"/Accent","name":"Accent","writable":true,"serverWritable":true,"forced":false,"allow":null},)"
        R"({"path":"/Forced","name":"Forced","writable":false,"serverWritable":true,"forced":true,"allow":null},)"
        R"({"path":"/None","name":"None","writable":false,"serverWritable":false,"forced":false,"allow":"GET"}])";
    EXPECT_EQ(reply->value.dump(), expected);
    // One PROPFIND of "/", then one OPTIONS per folder in the answer's order, each named as
    // a folder.
    std::vector<std::string> sent;
    for (const auto& r : server.requests()) {
        sent.push_back(r.method + " " + r.target);
    }
    EXPECT_EQ(sent,
              (std::vector<std::string>{"PROPFIND /", "OPTIONS /Put/", "OPTIONS /Puts/",
                                        "OPTIONS /Empty/", "OPTIONS /Refused/", "OPTIONS /Accent/",
                                        "OPTIONS /Forced/", "OPTIONS /None/"}));
}

TEST(ListZones, ARootOfFilesHasNoZonesAndAFailedListingIsTheError) {
    ScriptedHttpServer files([](const HttpRequest&) {
        return multistatus_reply({folder_response("/"), file_response("/a.txt")});
    });
    CommandsHarness h;
    connect(h, files.url());
    // A root holding only files gives no zones, and no OPTIONS request follows the listing.
    EXPECT_EQ(h.answer("list_zones"), "[]");
    EXPECT_EQ(files.requests().size(), 1u);

    ScriptedHttpServer refusing(
        [](const HttpRequest&) { return ScriptedReply::respond(401, "Unauthorized"); });
    // `connect` replaces the client, so the harness now talks to the refusing server.
    connect(h, refusing.url());
    // The PROPFIND failure itself is the answer: 401 becomes unauthorized.
    EXPECT_EQ(h.answer("list_zones"), error_json(AppError::unauthorized()));
}

TEST(ListDir, DuplicatePathsKeepTheNewestEntry) {
    ScriptedHttpServer server([](const HttpRequest&) {
        // "/A/x" comes with dates of 100 s and 200 s, and "/A/y" with no date and 5 s. The later
        // date wins each time, and a dated entry beats an undated one.
        return multistatus_reply(
            {folder_response("/A/"), file_response("/A/x", "Thu, 01 Jan 1970 00:01:40 GMT"),
             file_response("/A/y"), file_response("/A/x", "Thu, 01 Jan 1970 00:03:20 GMT"),
             file_response("/A/y", "Thu, 01 Jan 1970 00:00:05 GMT")});
    });
    CommandsHarness h;
    connect(h, server.url());
    LogCapture log;
    // The listed folder "/A/" is not among its own entries.
    EXPECT_EQ(h.answer("list_dir", {{"path", "/A/"}}),
              R"([{"path":"/A/x","name":"x","isDir":false,"size":3,"lastModified":200},)"
              R"({"path":"/A/y","name":"y","isDir":false,"size":3,"lastModified":5}])");
    // One warning counts both dropped duplicates.
    EXPECT_EQ(log.messages("WARN"),
              std::vector<std::string>{"/A/ : 2 entrées en double renvoyées par le serveur "
                                       "(même chemin) — ignorées"});
}

TEST(SyncNow, AnswersAtOnceDuringARunAndAfterDisabledWithoutARoot) {
    CommandsHarness h;
    // Another run holds the flag, so this call must not start a pass nor clear the flag.
    h.state().sync_running().store(true);
    EXPECT_EQ(h.answer("sync_now"), "null");
    EXPECT_TRUE(h.state().sync_running().load());  // the other run still holds it
    // Without a client or a root the run publishes "disabled" before answering.
    EXPECT_EQ(h.fixture().timeline().phases(), std::vector<std::string>{"disabled"});
    // With the flag free, the run still finds no client or root and publishes "disabled" again.
    h.state().sync_running().store(false);
    EXPECT_EQ(h.answer("sync_now"), "null");
    EXPECT_EQ(h.fixture().timeline().phases(), (std::vector<std::string>{"disabled", "disabled"}));
}

TEST_F(RealDrive, SyncNowWaitsForThePassWhenOneCanRun) {
    fs::create_directories(served_.path() / "Zone");
    TempDir root;
    auto s = config::Settings::defaults();
    s.sync_root = root.path();
    s.sync_zone = "/Zone";
    auto h = harness(s);
    // Answered only once the pass is over.
    EXPECT_EQ(h->answer("sync_now"), "null");
    // Answered only once the pass is over: its final status is already out.
    const auto phases = h->fixture().timeline().phases();
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0], "syncing");
    EXPECT_TRUE(phases[1] == "idle" || phases[1] == "error") << phases[1];
    // The pass released the running flag before the answer.
    EXPECT_FALSE(h->state().sync_running().load());
}

// A setter that empties the record while a pass runs (here a new zone): that
// pass stops as a failure rather than ending as a success with part of its
// work, and the pass the setter asked for runs as soon as it ends.
TEST_F(RealDrive, ASetterDuringAPassStopsItAndThePassItAskedForFollows) {
    write(served_.path() / "Zone" / "a.txt", "alpha");
    write(served_.path() / "Zone" / "b.txt", "bravo");
    write(served_.path() / "Autre" / "c.txt", "charlie");
    // A separate server on the fixture's folder; `harness()` is not called, so the fixture starts
    // none.
    WebDavServer server(WebDavServer::Kind::Apache, served_.path(), "alice", "jeton secret");
    // The setter runs while the pass waits for its second file, from the proxy
    // that holds that request: inside the pass whatever the machine's pace.
    FaultProxy proxy(server.url());
    TempDir root;
    auto s = config::Settings::defaults();
    s.sync_root = root.path();
    s.sync_zone = "/Zone";
    // The settings and the client both go through the proxy, so the pass's GETs pass its hook.
    s.webdav_url = proxy.url();
    CommandsHarness h(s);
    connect(h, proxy.url());
    auto& timeline = h.fixture().timeline();
    std::atomic<bool> changed{false};
    proxy.set_before([&](const HttpRequest& request) {
        // `exchange` makes the setter run once, on the first GET of the second file, even if the
        // request is retried.
        if (request.method == "GET" && request.target == "/Zone/b.txt" && !changed.exchange(true)) {
            // The setter, called from the proxy's thread while the pass waits, must not answer
            // with an error.
            EXPECT_EQ(h.answer("set_sync_zone", {{"path", "/Autre"}}).rfind("ERR", 0),
                      std::string::npos);
        }
    });
    EXPECT_EQ(h.answer("sync_now"), "null");
    // Four statuses: the interrupted pass's "syncing" and "error", then the follow-up's "syncing"
    // and "idle".
    const auto four_statuses = [](const std::vector<test::Sent>& sent) {
        return std::count_if(sent.begin(), sent.end(),
                             [](const auto& x) { return x.name == "sync:status"; }) >= 4;
    };
    // Waits up to 120 s for the follow-up pass to finish; on timeout the phases seen are printed.
    ASSERT_TRUE(timeline.wait_until(four_statuses, std::chrono::seconds(120)))
        << ::testing::PrintToString(timeline.phases());
    EXPECT_TRUE(changed.load());
    EXPECT_EQ(timeline.phases(), (std::vector<std::string>{"syncing", "error", "syncing", "idle"}));
    const auto statuses = timeline.payloads("sync:status");
    EXPECT_EQ(statuses[1].at("message"),
              "Réglages changés pendant la synchronisation : cette passe s'arrête sans rien "
              "conclure, la suivante repart des nouveaux réglages.");
    // The follow-up pass used the new zone "/Autre" and brought its file down.
    EXPECT_EQ(read(root.path() / "c.txt"), "charlie");
    EXPECT_FALSE(h.state().sync_running().load());
}

}  // namespace
}  // namespace vantorel::commands
