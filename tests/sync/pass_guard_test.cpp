// A side that looks empty or broken must never be taken for a wish to delete
// everything on the other side. The real run and pass, real servers, a real
// mount for the unmounted volume; a proxy in front of the server for the
// answers no real server gives on demand.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/run.hpp"
#include "log/log.hpp"
#include "state/state_db.hpp"
#include "support/app_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/sync_dav_server.hpp"
#include "support/sync_tree.hpp"
#include "support/temp_dir.hpp"
#include "webdav/client.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using sync::SyncPhase;

constexpr const char* kZonePath = "/Mon Drive";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto at = line.find(needle); at != std::string::npos) {
            found.push_back(line.substr(at));
        }
    }
    return found;
}

// The sync root as the mount point of a volume: a folder of a tmpfs bound
// onto it, so that the volume can go and come back with its files.
class MountedRoot {
  public:
    explicit MountedRoot(fs::path root) : root_(std::move(root)) {
        fs::create_directories(volume_);
        if (::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=32m") != 0) {
            why_ = std::strerror(errno);
            return;
        }
        volume_mounted_ = true;
        fs::create_directories(volume_ / "data");
        if (!mount()) {
            why_ = std::strerror(errno);
        }
    }
    ~MountedRoot() {
        unmount();
        if (volume_mounted_) {
            ::umount2(volume_.c_str(), MNT_DETACH);
        }
    }
    MountedRoot(const MountedRoot&) = delete;
    MountedRoot& operator=(const MountedRoot&) = delete;

    // Empty when the mount works here; else the system's reason.
    const std::string& why_not() const { return why_; }
    bool mount() {
        bound_ = ::mount((volume_ / "data").c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        return bound_;
    }
    void unmount() {
        if (bound_ && ::umount2(root_.c_str(), 0) == 0) {
            bound_ = false;
        }
    }

  private:
    fs::path root_;
    TempDir store_;
    fs::path volume_ = store_.path() / "volume";
    bool volume_mounted_ = false;
    bool bound_ = false;
    std::string why_;
};

const Tree kFiles = {{"a.txt", "alpha"},         {"b.txt", "bravo"},      {"docs", kFolder},
                     {"docs/c.txt", "charlie"},  {"docs/d.txt", "delta"}, {"docs/deep", kFolder},
                     {"docs/deep/e.txt", "echo"}};

// One application synchronising one zone of a real server, through a proxy.
class GuardBench {
  public:
    explicit GuardBench(LocalDavServer::Kind kind) : server_(LocalDavServer::start(kind)) {
        if (!server_) {
            return;
        }
        fs::create_directories(server_zone());
        server_->share();
        fs::create_directories(root());
        proxy_ = std::make_unique<FaultProxy>(server_->base_url());
        auto settings = config::Settings::defaults();
        settings.webdav_url = proxy_->url();
        settings.username = server_->user();
        settings.sync_root = root();
        settings.sync_zone = kZonePath;
        settings.device_name = "poste";
        settings.notifications = true;
        fixture_ = std::make_unique<AppFixture>(settings);
        auto client =
            webdav::WebDavClient::create(proxy_->url(), server_->user(), server_->password());
        EXPECT_TRUE(client.has_value());
        EXPECT_TRUE(state().client_slot().with([&](auto& slot) { slot = *client; }));
        EXPECT_TRUE(log::init({.to_stdout = false, .file = log_file(), .max_file_bytes = 1 << 24}));
    }
    ~GuardBench() { (void)log::init({}); }

    bool ready() const { return server_ != nullptr; }
    fs::path root() const { return local_.path() / "Drive"; }
    fs::path server_zone() const { return server_->root() / "Mon Drive"; }
    LocalDavServer& server() { return *server_; }
    FaultProxy& proxy() { return *proxy_; }
    app::AppState& state() { return fixture_->state(); }
    AppFixture& fixture() { return *fixture_; }
    fs::path aside() const { return local_.path() / "aside"; }

    sync::SyncStatus run() {
        app::run_sync(fixture_->app());
        server_->share();
        return app::current_status(state()).value();
    }
    // Runs until a pass has nothing left to do.
    void converge() {
        for (int i = 0; i < 4; ++i) {
            const auto status = run();
            ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
            if (status.message == "À jour") {
                return;
            }
        }
        FAIL() << "no convergence";
    }
    std::size_t rows() { return state().db()->load_all()->size(); }
    std::string log() const { return read_text(log_file()); }

  private:
    fs::path log_file() const { return logs_.path() / "sync.log"; }

    std::unique_ptr<LocalDavServer> server_;
    TempDir local_;
    TempDir logs_;
    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<AppFixture> fixture_;
};

// Moves every item of `from` into `to` (created), as a user emptying a folder would.
void move_contents(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& item : fs::directory_iterator(from)) {
        fs::rename(item.path(), to / item.path().filename());
    }
}

bool is_zone_listing(const HttpRequest& request) {
    return request.method == "PROPFIND" && request.target.starts_with("/Mon%20Drive") &&
           request.target.find_first_not_of('/', std::string_view("/Mon%20Drive").size()) ==
               std::string::npos;
}

struct Fault {
    const char* name;
    bool needs_mount;
    bool transient;  // gone by itself after one listing
    // Breaks one side; the message the status then shows (its paths filled in).
    std::function<void(GuardBench&, MountedRoot*)> apply;
    std::function<std::string(GuardBench&)> message;
    // Brings the side back.
    std::function<void(GuardBench&, MountedRoot*)> undo;
};

std::string local_empty(GuardBench& b) {
    return fmt::format(
        "Dossier local vide : {}. Rien n'est supprimé sur le drive ; la synchronisation est en "
        "pause tant que son contenu n'est pas de retour.",
        b.root().string());
}
std::string zone_text(std::string_view what) {
    return fmt::format(
        "{} : /Mon Drive. Rien n'est supprimé sur cette machine ; la synchronisation est en "
        "pause tant que son contenu n'est pas de retour.",
        what);
}

std::string replaced_root(GuardBench& b) {
    return fmt::format(
        "Dossier local remplacé : {}. Aucun des éléments suivis n'y est plus ; rien n'est "
        "supprimé sur le drive et la synchronisation est en pause. Pour repartir de ce dossier, "
        "déconnectez-vous puis reconnectez-vous : les deux côtés seront comparés sans rien "
        "supprimer.",
        b.root().string());
}
std::string replaced_zone() {
    return "Zone remplacée sur le drive : /Mon Drive. Aucun des éléments suivis n'y est plus ; "
           "rien n'est supprimé sur cette machine et la synchronisation est en pause. Pour "
           "repartir de cette zone, déconnectez-vous puis reconnectez-vous : les deux côtés "
           "seront comparés sans rien supprimer.";
}

const std::vector<Fault>& faults() {
    static const std::vector<Fault> all = {
        {"UnmountedRoot", true, false, [](GuardBench&, MountedRoot* m) { m->unmount(); },
         local_empty, [](GuardBench&, MountedRoot* m) { ASSERT_TRUE(m->mount()); }},
        {"UnmountedRootWithOtherFilesAtTheMountPoint", true, false,
         [](GuardBench& b, MountedRoot* m) {
             m->unmount();
             write_tree(b.root(), {{"stray.txt", "left under the mount point"}});
         },
         [](GuardBench& b) {
             return fmt::format(
                 "Dossier local sur un autre volume : {}. Rien n'est supprimé sur le drive ; la "
                 "synchronisation est en pause tant que son volume n'est pas de retour.",
                 b.root().string());
         },
         [](GuardBench& b, MountedRoot* m) {
             fs::remove(b.root() / "stray.txt");
             ASSERT_TRUE(m->mount());
         }},
        {"EmptiedRoot", false, false,
         [](GuardBench& b, MountedRoot*) { move_contents(b.root(), b.aside()); }, local_empty,
         [](GuardBench& b, MountedRoot*) { move_contents(b.aside(), b.root()); }},
        {"EmptiedZone", false, false,
         [](GuardBench& b, MountedRoot*) { move_contents(b.server_zone(), b.aside()); },
         [](GuardBench&) { return zone_text("Zone vide sur le drive"); },
         [](GuardBench& b, MountedRoot*) {
             move_contents(b.aside(), b.server_zone());
             b.server().share();
         }},
        {"ZoneRenamedOnTheServer", false, false,
         [](GuardBench& b, MountedRoot*) { fs::rename(b.server_zone(), b.aside()); },
         [](GuardBench&) { return zone_text("Zone introuvable sur le drive"); },
         [](GuardBench& b, MountedRoot*) { fs::rename(b.aside(), b.server_zone()); }},
        {"ZoneAnswersNotFoundOnce", false, true,
         [](GuardBench& b, MountedRoot*) {
             auto once = std::make_shared<bool>(true);
             b.proxy().set_fault([once](const HttpRequest& r,
                                        const UpstreamAnswer&) -> std::optional<ScriptedReply> {
                 if (is_zone_listing(r) && *once) {
                     *once = false;
                     return ScriptedReply::respond(404, "Not Found");
                 }
                 return std::nullopt;
             });
         },
         [](GuardBench&) { return zone_text("Zone introuvable sur le drive"); },
         [](GuardBench&, MountedRoot*) {}},
        {"ListingCutAfterItsFirstEntry", false, false,
         [](GuardBench& b, MountedRoot*) {
             b.proxy().set_fault(
                 [](const HttpRequest& r, const UpstreamAnswer& a) -> std::optional<ScriptedReply> {
                     if (!is_zone_listing(r)) {
                         return std::nullopt;
                     }
                     // the connection ends cleanly, right after the first entry
                     const std::size_t end = a.body.find("response>", a.body.find("response>") + 9);
                     std::string head =
                         "HTTP/1.1 207 Multi-Status\r\nContent-Type: "
                         "application/xml; charset=utf-8\r\nConnection: close\r\n\r\n";
                     return ScriptedReply::raw(head + a.body.substr(0, end + 9));
                 });
         },
         [](GuardBench&) {
             return std::string(
                 "Réponse WebDAV illisible : liste de /Mon Drive : réponse coupée : l'élément "
                 "racine n'est jamais fermé");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
        {"HrefWithoutEnd", false, false,
         [](GuardBench& b, MountedRoot*) {
             b.proxy().set_fault(
                 [](const HttpRequest& r, const UpstreamAnswer&) -> std::optional<ScriptedReply> {
                     if (!is_zone_listing(r)) {
                         return std::nullopt;
                     }
                     return ScriptedReply::stream(
                         "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n\r\n"
                         "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Mon%20Drive/",
                         [sent = std::size_t{0}]() mutable -> std::optional<std::string> {
                             if (sent > (64u << 20)) {
                                 return std::nullopt;
                             }
                             sent += 65536;
                             return std::string(65536, 'x');
                         });
                 });
         },
         [](GuardBench&) {
             return std::string(
                 "Réponse WebDAV illisible : liste de /Mon Drive : balisage trop long : plus de "
                 "1048576 octets");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
        {"ReplacedRootWithOneNewFile", false, false,
         [](GuardBench& b, MountedRoot*) {
             fs::create_directories(b.aside());
             fs::rename(b.root(), b.aside() / "Drive.old");
             write_tree(b.root(), {{"new.txt", "one stray file"}});
         },
         [](GuardBench& b) { return replaced_root(b); },
         [](GuardBench& b, MountedRoot*) {
             fs::remove_all(b.root());
             fs::rename(b.aside() / "Drive.old", b.root());
         }},
        // A folder name alone proves nothing: any new folder may hold one.
        {"ReplacedRootHoldingOnlyARecordedFolderName", false, false,
         [](GuardBench& b, MountedRoot*) {
             fs::create_directories(b.aside());
             fs::rename(b.root(), b.aside() / "Drive.old");
             write_tree(b.root(), {{"docs", kFolder}});
         },
         [](GuardBench& b) { return replaced_root(b); },
         [](GuardBench& b, MountedRoot*) {
             fs::remove_all(b.root());
             fs::rename(b.aside() / "Drive.old", b.root());
         }},
        // Nor does a recorded file name in another folder put in the root's place.
        {"ReplacedRootHoldingARecordedFileNameWithOtherContent", false, false,
         [](GuardBench& b, MountedRoot*) {
             fs::create_directories(b.aside());
             fs::rename(b.root(), b.aside() / "Drive.old");
             write_tree(b.root(), {{"a.txt", "another alpha"}});
         },
         [](GuardBench& b) { return replaced_root(b); },
         [](GuardBench& b, MountedRoot*) {
             fs::remove_all(b.root());
             fs::rename(b.aside() / "Drive.old", b.root());
         }},
        {"ReplacedZoneWithOneNewFile", false, false,
         [](GuardBench& b, MountedRoot*) {
             fs::create_directories(b.aside());
             fs::rename(b.server_zone(), b.aside() / "zone.old");
             write_tree(b.server_zone(), {{"new.txt", "one stray file"}});
             b.server().share();
         },
         [](GuardBench&) { return replaced_zone(); },
         [](GuardBench& b, MountedRoot*) {
             fs::remove_all(b.server_zone());
             fs::rename(b.aside() / "zone.old", b.server_zone());
             b.server().share();
         }},
        // On the drive's side too, a folder name alone proves nothing.
        {"ReplacedZoneHoldingOnlyARecordedFolderName", false, false,
         [](GuardBench& b, MountedRoot*) {
             fs::create_directories(b.aside());
             fs::rename(b.server_zone(), b.aside() / "zone.old");
             write_tree(b.server_zone(), {{"docs", kFolder}});
             b.server().share();
         },
         [](GuardBench&) { return replaced_zone(); },
         [](GuardBench& b, MountedRoot*) {
             fs::remove_all(b.server_zone());
             fs::rename(b.aside() / "zone.old", b.server_zone());
             b.server().share();
         }},
    };
    return all;
}

class SideGuard : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, std::size_t>> {};

// After each fault: the pass stops before any action, says why in the status
// and the log, notifies as any failing pass does, and once the side is back
// everything converges with nothing lost.
TEST_P(SideGuard, AFaultStopsThePassUntilTheSideIsBackAndNothingIsLost) {
    const auto [kind, index] = GetParam();
    const Fault& fault = faults()[index];
    GuardBench bench(kind);
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(kind) << " cannot be started here";
    }
    std::unique_ptr<MountedRoot> mount;
    if (fault.needs_mount) {
        mount = std::make_unique<MountedRoot>(bench.root());
        if (!mount->why_not().empty()) {
            GTEST_SKIP() << "mounting a tmpfs on the sync root is not allowed here ("
                         << mount->why_not() << "): the unmounted-volume cases need root";
        }
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    ASSERT_EQ(read_tree(bench.server_zone()), read_tree(bench.root()));
    const std::size_t rows = bench.rows();
    ASSERT_EQ(rows, kFiles.size());

    fault.apply(bench, mount.get());
    const Tree server_before = read_tree(bench.server_zone());
    const Tree local_before = read_tree(bench.root());

    bench.fixture().set_now(1'000);
    const auto stopped = bench.run();
    const std::string message = fault.message(bench);
    EXPECT_EQ(stopped.phase, SyncPhase::Error);
    EXPECT_EQ(stopped.message, message);
    EXPECT_EQ(read_tree(bench.server_zone()), server_before) << "server side touched";
    EXPECT_EQ(read_tree(bench.root()), local_before) << "local side touched";
    EXPECT_EQ(bench.rows(), rows);
    EXPECT_EQ(lines_with(bench.log(), "passe de synchronisation en échec"),
              std::vector<std::string>{"passe de synchronisation en échec : " + message});

    if (!fault.transient) {
        // Still broken five minutes on: the failure is notified like any other.
        bench.fixture().set_now(1'300);
        EXPECT_EQ(bench.run().message, message);
        EXPECT_EQ(read_tree(bench.server_zone()), server_before);
        EXPECT_EQ(read_tree(bench.root()), local_before);
        const auto notified = bench.fixture().timeline().notifications();
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0].first, "La synchronisation ne passe plus");
        EXPECT_EQ(notified[0].second,
                  message + "\nVos fichiers restent sur cette machine ; rien n'est perdu.");
    }

    fault.undo(bench, mount.get());
    bench.converge();
    EXPECT_EQ(read_tree(bench.server_zone()), kFiles);
    EXPECT_EQ(read_tree(bench.root()), kFiles);
    EXPECT_TRUE(lines_with(bench.log(), "supprimé ici").empty());
    const auto notified = bench.fixture().timeline().notifications();
    if (fault.transient) {
        // A hiccup shorter than the notice's delay bothers nobody.
        EXPECT_TRUE(notified.empty());
    } else {
        ASSERT_FALSE(notified.empty());
        EXPECT_EQ(notified.back().first, "La synchronisation a repris");
    }
}

std::string fault_name(
    const ::testing::TestParamInfo<std::tuple<LocalDavServer::Kind, std::size_t>>& info) {
    return kind_name(std::get<0>(info.param)) + "_" + faults()[std::get<1>(info.param)].name;
}

std::vector<std::size_t> fault_indices() {
    std::vector<std::size_t> out(faults().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Servers, SideGuard,
                         ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                                              LocalDavServer::Kind::Rclone),
                                            ::testing::ValuesIn(fault_indices())),
                         fault_name);

// Takes from this thread, while it lives, what lets root read any folder: the
// pass then meets permissions as a user's program does.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;
    bool active() const { return active_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

bool is_listing_of(const HttpRequest& request, std::string_view folder) {
    return request.method == "PROPFIND" && request.target.starts_with(folder) &&
           request.target.find_first_not_of('/', folder.size()) == std::string::npos;
}

// The answer with the href that ends with `tail` written as `written` instead
// (the whole href element, e.g. "<D:href/>").
ScriptedReply with_href(const UpstreamAnswer& answer, std::string_view tail,
                        const std::function<std::string(std::string_view tag)>& written) {
    UpstreamAnswer changed = answer;
    std::string& body = changed.body;
    const std::size_t at = body.find(std::string(tail) + "</");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no href ends with " << tail << " in " << body;
        return changed.reply();
    }
    const std::size_t open_end = body.rfind('>', at);
    const std::size_t open = body.rfind('<', open_end);
    const std::size_t close_end = body.find('>', at);
    const std::string tag = body.substr(open + 1, open_end - open - 1);
    body.replace(open, close_end + 1 - open, written(tag));
    return changed.reply();
}

constexpr std::string_view kDocsListing = "/Mon%20Drive/docs";

void fault_on_docs(GuardBench& b, std::function<ScriptedReply(const UpstreamAnswer&)> change) {
    b.proxy().set_fault(
        [change = std::move(change)](const HttpRequest& r,
                                     const UpstreamAnswer& a) -> std::optional<ScriptedReply> {
            if (!is_listing_of(r, kDocsListing)) {
                return std::nullopt;
            }
            return change(a);
        });
}

std::string local_in(GuardBench& b, std::string_view relative) {
    return (b.root() / relative).string();
}

// Something the pass cannot see, below the root or on the server, while the
// rest of the zone is in order.
struct Blind {
    const char* name;
    bool needs_mount;  // docs/deep is a volume of its own
    bool as_a_user;    // the pass runs without root's right to read any folder
    bool transient;    // gone by itself after one pass
    std::function<void(GuardBench&, MountedRoot*)> apply;
    std::function<std::string(GuardBench&)> shown;  // what the status adds
    std::function<void(GuardBench&, MountedRoot*)> undo;
};

const std::vector<Blind>& blinds() {
    static const std::vector<Blind> all = {
        {"FolderWithoutSearchPermission", false, true, false,
         [](GuardBench& b, MountedRoot*) { fs::permissions(b.root() / "docs", fs::perms(0644)); },
         [](GuardBench&) { return std::string("3 éléments laissés de côté"); },
         [](GuardBench& b, MountedRoot*) { fs::permissions(b.root() / "docs", fs::perms(0755)); }},
        {"ItemThatCannotBeExamined", false, true, false,
         [](GuardBench& b, MountedRoot*) {
             fs::permissions(b.root() / "docs" / "deep", fs::perms(0644));
         },
         [](GuardBench& b) {
             return fmt::format(
                 "Élément illisible laissé de côté : {}. Rien n'y est supprimé ; il reprend dès "
                 "qu'il est de nouveau lisible.",
                 local_in(b, "docs/deep/e.txt"));
         },
         [](GuardBench& b, MountedRoot*) {
             fs::permissions(b.root() / "docs" / "deep", fs::perms(0755));
         }},
        {"FolderThatCannotBeListed", false, true, false,
         [](GuardBench& b, MountedRoot*) {
             fs::permissions(b.root() / "docs" / "deep", fs::perms(0));
         },
         [](GuardBench& b) {
             return fmt::format(
                 "Élément illisible laissé de côté : {}. Rien n'y est supprimé ; il reprend dès "
                 "qu'il est de nouveau lisible.",
                 local_in(b, "docs/deep"));
         },
         [](GuardBench& b, MountedRoot*) {
             fs::permissions(b.root() / "docs" / "deep", fs::perms(0755));
         }},
        {"UnmountedSubFolder", true, false, false,
         [](GuardBench&, MountedRoot* m) { m->unmount(); },
         [](GuardBench& b) {
             return fmt::format(
                 "Dossier local sur un autre volume : {}. Rien n'y est supprimé ; ce dossier est "
                 "en pause tant que son volume n'est pas de retour.",
                 local_in(b, "docs/deep"));
         },
         [](GuardBench&, MountedRoot* m) { ASSERT_TRUE(m->mount()); }},
        {"SubFolderListingNotFoundOnce", false, false, true,
         [](GuardBench& b, MountedRoot*) {
             auto once = std::make_shared<bool>(true);
             b.proxy().set_fault([once](const HttpRequest& r,
                                        const UpstreamAnswer&) -> std::optional<ScriptedReply> {
                 if (is_listing_of(r, kDocsListing) && *once) {
                     *once = false;
                     return ScriptedReply::respond(404, "Not Found");
                 }
                 return std::nullopt;
             });
         },
         [](GuardBench&) {
             return std::string(
                 "Dossier du drive non listé, laissé de côté : /Mon Drive/docs. Rien n'y est "
                 "supprimé ; il sera repris à la prochaine passe.");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
        {"EmptyHref", false, false, false,
         [](GuardBench& b, MountedRoot*) {
             fault_on_docs(b, [](const UpstreamAnswer& a) {
                 return with_href(a, "/docs/c.txt",
                                  [](std::string_view tag) { return fmt::format("<{}/>", tag); });
             });
         },
         [](GuardBench&) {
             return std::string(
                 "Élément du drive sans chemin laissé de côté dans /Mon Drive/docs. Rien n'y est "
                 "supprimé, et les nouveaux éléments de ce dossier attendent aussi.");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
        {"EncodedSlashInAName", false, false, false,
         [](GuardBench& b, MountedRoot*) {
             fault_on_docs(b, [](const UpstreamAnswer& a) {
                 return with_href(a, "/docs/c.txt", [](std::string_view tag) {
                     return fmt::format("<{0}>/Mon%20Drive/docs/c%2Ftxt</{0}>", tag);
                 });
             });
         },
         [](GuardBench&) {
             return std::string(
                 "Élément du drive illisible laissé de côté dans /Mon Drive/docs : "
                 "/Mon Drive/docs/c%2Ftxt. Rien n'y est supprimé, et les nouveaux éléments de ce "
                 "dossier attendent aussi.");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
        {"EntryOutsideTheZone", false, false, false,
         [](GuardBench& b, MountedRoot*) {
             fault_on_docs(b, [](const UpstreamAnswer& a) {
                 return with_href(a, "/docs/c.txt", [](std::string_view tag) {
                     return fmt::format("<{0}>/Ailleurs/c.txt</{0}>", tag);
                 });
             });
         },
         [](GuardBench&) {
             return std::string(
                 "Élément hors de la zone laissé de côté dans /Mon Drive/docs : /Ailleurs/c.txt. "
                 "Rien n'y est supprimé, et les nouveaux éléments de ce dossier attendent aussi.");
         },
         [](GuardBench& b, MountedRoot*) { b.proxy().clear_fault(); }},
    };
    return all;
}

class LeftOut : public ::testing::TestWithParam<std::tuple<LocalDavServer::Kind, std::size_t>> {};

// The pass goes on without what it could not see: nothing there or below it
// is deleted on either side, its rows stay, the rest of the zone syncs, the
// status says what was left out, and once it can be seen again all converges.
TEST_P(LeftOut, WhatCannotBeSeenIsLeftOutWhileTheRestSyncs) {
    const auto [kind, index] = GetParam();
    const Blind& blind = blinds()[index];
    GuardBench bench(kind);
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(kind) << " cannot be started here";
    }
    std::unique_ptr<MountedRoot> mount;
    if (blind.needs_mount) {
        fs::create_directories(bench.root() / "docs" / "deep");
        mount = std::make_unique<MountedRoot>(bench.root() / "docs" / "deep");
        if (!mount->why_not().empty()) {
            GTEST_SKIP() << "mounting a tmpfs below the sync root is not allowed here ("
                         << mount->why_not() << ")";
        }
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    ASSERT_EQ(read_tree(bench.server_zone()), read_tree(bench.root()));
    const std::size_t rows = bench.rows();

    blind.apply(bench, mount.get());
    write_tree(bench.root(), {{"new.txt", "november"}});
    Tree server_after = read_tree(bench.server_zone());
    server_after["new.txt"] = "november";
    const Tree local_before = read_tree(bench.root());

    const auto once = [&] {
        if (!blind.as_a_user) {
            return bench.run();
        }
        {
            const WithoutFileOverride user;
            if (!user.active()) {
                ADD_FAILURE() << "cannot drop the right to read any folder";
            }
            app::run_sync(bench.fixture().app());
        }
        bench.server().share();
        return app::current_status(bench.state()).value();
    };
    const auto status = once();
    const std::string shown = blind.shown(bench);
    EXPECT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(status.message, "1 fichier envoyé · " + shown);
    EXPECT_EQ(read_tree(bench.server_zone()), server_after) << "server side touched";
    EXPECT_EQ(read_tree(bench.root()), local_before) << "local side touched";
    EXPECT_EQ(bench.rows(), rows + 1);
    if (shown.find("laissés de côté") == std::string::npos) {
        EXPECT_FALSE(lines_with(bench.log(), shown).empty()) << bench.log();
    }
    if (!blind.transient) {
        // Still unseen at the next pass: still nothing deleted, still said.
        const auto again = once();
        EXPECT_EQ(again.message, shown);
        EXPECT_EQ(read_tree(bench.server_zone()), server_after);
        EXPECT_EQ(read_tree(bench.root()), local_before);
    }

    blind.undo(bench, mount.get());
    bench.converge();
    Tree everything = kFiles;
    everything["new.txt"] = "november";
    EXPECT_EQ(read_tree(bench.server_zone()), everything);
    EXPECT_EQ(read_tree(bench.root()), everything);
    EXPECT_TRUE(lines_with(bench.log(), "supprimé ici").empty());
}

std::string blind_name(
    const ::testing::TestParamInfo<std::tuple<LocalDavServer::Kind, std::size_t>>& info) {
    return kind_name(std::get<0>(info.param)) + "_" + blinds()[std::get<1>(info.param)].name;
}

std::vector<std::size_t> blind_indices() {
    std::vector<std::size_t> out(blinds().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Servers, LeftOut,
                         ::testing::Combine(::testing::Values(LocalDavServer::Kind::Apache,
                                                              LocalDavServer::Kind::Rclone),
                                            ::testing::ValuesIn(blind_indices())),
                         blind_name);

class Deletions : public ::testing::TestWithParam<LocalDavServer::Kind> {};

// Deleting most files on purpose, on either side, goes through as it always
// did, and each file deleted here is named in the log.
TEST_P(Deletions, MostButNotAllFilesDeletedOnOneSideAreDeletedOnTheOther) {
    GuardBench bench(GetParam());
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    const Tree kept = {{"docs", kFolder}, {"docs/d.txt", "delta"}};

    // Here: all but one file, and a folder with them.
    for (const char* gone : {"a.txt", "b.txt", "docs/c.txt", "docs/deep"}) {
        fs::remove_all(bench.root() / gone);
    }
    auto status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(status.message, "5 suppressions");
    EXPECT_EQ(read_tree(bench.server_zone()), kept);
    EXPECT_TRUE(lines_with(bench.log(), "supprimé ici").empty());

    // On the server: what is left but one file, and the deletions here are logged one by one.
    write_tree(bench.server_zone(), {{"f.txt", "foxtrot"}, {"g.txt", "golf"}});
    bench.server().share();
    bench.converge();
    fs::remove(bench.server_zone() / "docs" / "d.txt");
    fs::remove(bench.server_zone() / "docs");
    fs::remove(bench.server_zone() / "f.txt");
    status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(status.message, "3 suppressions");
    EXPECT_EQ(read_tree(bench.root()), (Tree{{"g.txt", "golf"}}));
    auto deleted = lines_with(bench.log(), "supprimé ici");
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{
                           "supprimé ici : " + (bench.root() / "docs").string(),
                           "supprimé ici : " + (bench.root() / "docs" / "d.txt").string(),
                           "supprimé ici : " + (bench.root() / "f.txt").string()}));
}

// Emptying both sides is how a zone is emptied on purpose: nothing stops,
// nothing comes back, and the record lets go of its rows.
TEST_P(Deletions, BothSidesEmptiedStopNothing) {
    GuardBench bench(GetParam());
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    move_contents(bench.root(), bench.aside() / "local");
    move_contents(bench.server_zone(), bench.aside() / "server");
    const auto status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_TRUE(read_tree(bench.root()).empty());
    EXPECT_TRUE(read_tree(bench.server_zone()).empty());
    EXPECT_EQ(bench.rows(), 0u);

    // What comes next is a first pass again.
    write_tree(bench.root(), {{"new.txt", "november"}});
    bench.converge();
    EXPECT_EQ(read_tree(bench.server_zone()), (Tree{{"new.txt", "november"}}));
}

// Some file systems get a new device number at each mount: a root that still
// holds the files the record knows is the same root, and goes on.
TEST_P(Deletions, ARootWithANewDeviceNumberThatHoldsItsFilesGoesOn) {
    GuardBench bench(GetParam());
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    auto db = bench.state().db();
    const auto recorded = db->load_snapshot()->root_device;
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(db->set_root_device("0:0", db->generation()), state::WriteOutcome::Written);
    fs::remove(bench.root() / "a.txt");
    write_tree(bench.root(), {{"new.txt", "november"}});

    const auto status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(status.message, "1 fichier envoyé · 1 suppression");
    EXPECT_EQ(db->load_snapshot()->root_device, recorded);
    EXPECT_EQ(read_tree(bench.server_zone()), read_tree(bench.root()));
}

// The same folder, every file edited in place: none is found by its stamp, yet
// the root is the one the record was built on, and its edits go out.
TEST_P(Deletions, TheSameRootWithEveryFileEditedGoesOn) {
    GuardBench bench(GetParam());
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    Tree edited;
    for (const auto& [path, content] : kFiles) {
        edited[path] = content ? std::optional<std::string>(*content + ", edited") : kFolder;
    }
    write_tree(bench.root(), edited);

    const auto status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(status.message, "5 fichiers envoyés");
    EXPECT_EQ(read_tree(bench.server_zone()), edited);
}

// The same folder, every file renamed and then edited in place to the same
// length: none is at its path or keeps its time, yet each is still the file
// the record knows, and the root is not taken for another folder.
TEST_P(Deletions, TheSameRootWithEveryFileRenamedAndEditedGoesOn) {
    GuardBench bench(GetParam());
    if (!bench.ready()) {
        GTEST_SKIP() << kind_name(GetParam()) << " cannot be started here";
    }
    write_tree(bench.server_zone(), kFiles);
    bench.server().share();
    bench.converge();
    Tree renamed;
    for (const auto& [path, content] : kFiles) {
        if (!content) {
            renamed[path] = kFolder;
            continue;
        }
        const fs::path from = bench.root() / path;
        const fs::path to = from.parent_path() / ("x-" + from.filename().string());
        fs::rename(from, to);
        std::string edited = *content;
        std::transform(edited.begin(), edited.end(), edited.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        {
            std::fstream out(to, std::ios::in | std::ios::out | std::ios::binary);
            out << edited;
        }
        fs::last_write_time(to, fs::last_write_time(to) + std::chrono::seconds(100));
        renamed[fs::relative(to, bench.root()).string()] = edited;
    }
    ASSERT_EQ(read_tree(bench.root()), renamed);

    const auto status = bench.run();
    ASSERT_EQ(status.phase, SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(read_tree(bench.server_zone()), renamed);
}

INSTANTIATE_TEST_SUITE_P(Servers, Deletions,
                         ::testing::Values(LocalDavServer::Kind::Apache,
                                           LocalDavServer::Kind::Rclone),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
}  // namespace vantorel::test
